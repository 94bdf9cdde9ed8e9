// Configuration knob values and path arguments at the Python boundary, shared
// by every engine binding that takes knobs (config, api, master_train).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::py {

namespace pyb = pybind11;

// A knob value as the configuration store takes it: None, bool, int, float,
// str, bytes, list, tuple, dict (dict objects only), a NumPy scalar as the
// bool, int or float it holds (in lists too), and a path object as its text;
// anything else is a TypeError naming its type. `name` (the knob, or
// the argument that fills knobs) is named in the OverflowError of an integer
// beyond 64 bits.
Value knob_from_python(const pyb::handle& o, std::string_view name);

// The same for a value a call gives a knob, said to take what `refused`
// says: a value of no kind a knob holds (a Fraction, a Decimal, a NumPy
// array) is ValueError "<refused>, got <repr>", as the knob's own
// conversion refuses a value it does not take. An empty `refused` keeps the
// TypeError.
Value knob_from_python(const pyb::handle& o, std::string_view name, const std::string& refused);

// A knob value as its Python object.
pyb::object knob_to_python(const Value& v);

// A path argument, str or path object, as text byte for byte; None gives
// nullopt. Anything else: TypeError "<name> must be a str or a path, not <type>".
std::optional<std::string> optional_path_arg(const pyb::handle& o, const char* name);

// The same for a path that must be given: None is a TypeError too
// ("<name> must be a str or a path, not NoneType").
std::string path_arg(const pyb::handle& o, const char* name);

// A number, anything with __float__ but a str, as float(o); anything else:
// TypeError "<name> must be a number, not <type>".
double number_arg(const pyb::handle& o, const char* name);

}  // namespace orvane::py
