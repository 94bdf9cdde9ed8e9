// Conversions between Python objects and orvane::Value for the bundle and
// signing submodules: payloads as dicts, key arguments, path arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/value.h"
#include "common/value_convert.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::py::payload {

namespace pyb = pybind11;

// Payload values go both ways whole; any mapping is a dict (an OrderedDict
// stays one) and bytes-like objects are bytes.
inline std::string refused_payload_value(const char* type) {
  return std::string("a bundle payload holds no '") + type + "' values";
}

inline Value refuse_payload_object(const pyb::handle& o, const FromPython&) {
  throw TypeError(std::string("a bundle payload holds only dicts, lists, str, bytes, numbers, bools and None, not '") +
                  type_name(o) + "'");
}

inline constexpr FromPython kPayloadRules{true, FromPython::ByteObjects::bytes_like, true, &refuse_payload_object,
                                          "a bundle payload"};

inline pyb::object to_python(const Value& v) { return value_to_python(v, &refused_payload_value); }

inline Value from_python(const pyb::handle& o) { return value_from_python(o, kPayloadRules); }

inline Dict dict_from_python(const pyb::handle& o) {
  Value v = from_python(o);
  if (!v.is<Dict>()) throw TypeError(std::string("a bundle payload must be a dict, not '") + v.type_name() + "'");
  return std::move(v.as<Dict>());
}

// A path argument (str or os.PathLike) as text.
inline std::string path_text(const pyb::handle& o) {
  pyb::object p = pyb::module_::import("os").attr("fspath")(o);
  if (!PyUnicode_Check(p.ptr())) throw TypeError("expected a str path, not bytes");
  return p.cast<std::string>();
}

// A key argument: bytes-like objects are the key material, anything else a
// key file path.
inline signing::KeyArg key_arg(const pyb::handle& o) {
  if (is_bytes_like(o)) return signing::KeyArg::bytes(bytes_of(o));
  return signing::KeyArg::path(path_text(o));
}

inline std::optional<signing::KeyArg> optional_key(const pyb::handle& o) {
  if (o.is_none()) return std::nullopt;
  return key_arg(o);
}

}  // namespace orvane::py::payload
