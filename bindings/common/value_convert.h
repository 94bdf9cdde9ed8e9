// Conversions between Python objects and orvane::Value, shared by every
// binding file that hands host values to the core and back (bundle payloads,
// configuration knobs, detection records, record fields). What differs
// between callers (which text and byte objects are taken, whether any mapping
// counts as a dict, what becomes of anything else) is a rule the caller
// passes; the conversion itself is written once.
#pragma once

#include <pybind11/pybind11.h>

#include "text_caster.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::py {

namespace pyb = pybind11;

// type(o).__name__, as the host's messages name a type.
std::string type_name(const pyb::handle& o);

// Text as a Python str and back, byte for byte: bytes that are not UTF-8 (as
// file names may hold) become lone surrogates and come back as the same bytes.
pyb::object text_to_python(std::string_view s);
std::string text_from_python(const pyb::handle& str);

// True for bytes, bytearray and memoryview objects; bytes_of gives their content.
bool is_bytes_like(const pyb::handle& o);
std::string bytes_of(const pyb::handle& o);

// The TypeError text for a value of this type (Value::type_name) that has no
// Python form.
using RefusedValueText = std::string (*)(const char* type_name);

// A Value as the Python object it models: None, bool, int, float, str (via
// text_to_python), bytes, list, tuple, dict; a Dict marked ordered becomes a
// collections.OrderedDict. Tensors are refused with TypeError(refused(...)).
pyb::object value_to_python(const Value& v, RefusedValueText refused);

struct FromPython {
  enum class ByteObjects {
    none,        // bytes-like objects go to `other`
    bytes,       // bytes objects become Bytes
    bytes_like,  // bytes, bytearray and memoryview objects become Bytes
  };
  // str through text_from_python (true), or valid UTF-8 only (false: a str
  // with lone surrogates raises the host's UnicodeEncodeError).
  bool escaped_text = true;
  ByteObjects byte_objects = ByteObjects::bytes;
  // Any collections.abc.Mapping is a dict read through its items(), and a
  // collections.OrderedDict gives a Dict marked ordered (true); or only dict
  // objects are dicts, read directly and never marked (false).
  bool mappings = false;
  // Anything else: converted by the caller (which may recurse through
  // value_from_python with the same rules) or refused by throwing.
  Value (*other)(const pyb::handle& o, const FromPython& rules) = nullptr;
  // What the value is for, named in the error of an integer beyond 64 bits:
  // a knob or argument name, or the kind of value ("a bundle payload").
  std::string_view subject = "a value";
  // NumPy's scalars (numpy_scalar) as the bool, int or float they hold
  // (true), or left to `other` (false).
  bool numpy_scalars = false;
};

// A NumPy scalar as the Value of the Python number it stands for: a
// numpy.bool_ as a bool, any numpy.integer as an int (int_out_of_range
// beyond 64 bits), any numpy.floating as a float; nullopt for anything else,
// and always when NumPy was never imported (nothing else makes its scalars).
std::optional<Value> numpy_scalar(const pyb::handle& o, std::string_view subject);

// OverflowError "<subject> takes integers from -9223372036854775808 to
// 9223372036854775807", for an integer beyond what a Value holds.
[[noreturn]] void int_out_of_range(std::string_view subject);

// A Python int as int64_t; int_out_of_range(subject) beyond 64 bits.
int64_t int64_of(const pyb::handle& int_object, std::string_view subject);

// None, bool, int, float and str as a Value (str as FromPython::escaped_text
// says); nullopt for anything else. An int beyond 64 bits is
// int_out_of_range(subject).
std::optional<Value> scalar_from_python(const pyb::handle& o, bool escaped_text,
                                        std::string_view subject = "a value");

// A Python object as a Value: scalars, byte objects, lists, tuples and dicts
// as `rules` take them, the rest through rules.other.
Value value_from_python(const pyb::handle& o, const FromPython& rules);

}  // namespace orvane::py
