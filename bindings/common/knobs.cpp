/*
 * Converts Python values to knob Values and back, and reads path and number arguments. Knobs go
 * through value_from_python under one shared set of rules, whose fallback path_or_refuse takes
 * path objects as text and refuses the rest. Path arguments use the same fspath_text, so both
 * accept the same path objects.
 */
#include "knobs.h"

#include "common/errors.h"
#include "value_convert.h"

namespace orvane::py {
namespace {

// os.fspath(o) when it gives a str; nullopt otherwise.
std::optional<std::string> fspath_text(const pyb::handle& o) {
  if (!pyb::hasattr(o, "__fspath__")) return std::nullopt;
  pyb::object p = pyb::module_::import("os").attr("fspath")(o);
  // os.fspath() may also give bytes; such an object counts as no path, and the callers refuse it
  // with their own TypeError.
  if (!PyUnicode_Check(p.ptr())) return std::nullopt;
  return text_from_python(p);
}

Value path_or_refuse(const pyb::handle& o, const FromPython&) {
  if (auto text = fspath_text(o)) return Value(std::move(*text));
  throw TypeError("a config knob holds None, bool, int, float, str, bytes, list, tuple or dict, not " + type_name(o));
}

constexpr FromPython kKnobRules{.escaped_text = true,
                                 .byte_objects = FromPython::ByteObjects::bytes,
                                 .mappings = false,
                                 .other = &path_or_refuse,
                                 .subject = "a config knob",
                                 .numpy_scalars = true};

std::string refused_knob_value(const char* type) { return std::string("a config knob cannot hold a ") + type; }

}  // namespace

Value knob_from_python(const pyb::handle& o, std::string_view name) {
  // The shared rules are constant, so each call puts the name into its own copy.
  FromPython rules = kKnobRules;
  rules.subject = name;
  return value_from_python(o, rules);
}

Value knob_from_python(const pyb::handle& o, std::string_view name, const std::string& refused) {
  try {
    return knob_from_python(o, name);
  } catch (const TypeError&) {
    // Only the C++ TypeError is reworded; a Python error, such as one raised inside __fspath__, is
    // not caught here.
    if (refused.empty()) throw;
    // One line: a repr that runs over lines (a large array) is named by its type.
    std::string shown = pyb::repr(o).cast<std::string>();
    // size() counts UTF-8 bytes: a repr of 200 bytes is still shown, one of 201 is replaced by the
    // type.
    if (shown.find('\n') != std::string::npos || shown.size() > 200) shown = "a " + type_name(o);
    throw ValueError(refused + ", got " + shown);
  }
}

pyb::object knob_to_python(const Value& v) { return value_to_python(v, &refused_knob_value); }

std::optional<std::string> optional_path_arg(const pyb::handle& o, const char* name) {
  if (o.is_none()) return std::nullopt;
  // A plain str has no __fspath__, so without this test fspath_text would turn it away.
  if (PyUnicode_Check(o.ptr())) return text_from_python(o);
  if (auto text = fspath_text(o)) return text;
  throw TypeError(std::string(name) + " must be a str or a path, not " + type_name(o));
}

std::string path_arg(const pyb::handle& o, const char* name) {
  std::optional<std::string> text = optional_path_arg(o, name);
  // An empty result can only mean None here, as any other refused value has already thrown.
  if (!text) throw TypeError(std::string(name) + " must be a str or a path, not NoneType");
  return std::move(*text);
}

double number_arg(const pyb::handle& o, const char* name) {
  // An int or a bool has __float__, so True gives 1.0; an object with only __index__ is refused,
  // although float() would take it.
  if (PyUnicode_Check(o.ptr()) || !pyb::hasattr(o, "__float__")) {
    throw TypeError(std::string(name) + " must be a number, not " + type_name(o));
  }
  return pyb::float_(pyb::reinterpret_borrow<pyb::object>(o)).cast<double>();
}

}  // namespace orvane::py
