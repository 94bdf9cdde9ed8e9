// Conversions of detection records, images and colour maps between Python
// objects and the core's values, shared by the model, draw and export
// submodules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "../common/arrays.h"
#include "common/errors.h"
#include "common/value.h"
#include "common/value_convert.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/export/export.h"
#include "payload.h"

namespace orvane::py::records {

namespace pyb = pybind11;

// Record values beyond the plain ones: NumPy scalars and arrays become plain
// numbers and lists, other mappings keep their order, other iterables become
// lists, and anything else its str().
inline Value record_value_of_other(const pyb::handle& o, const FromPython& rules) {
  if (pyb::isinstance<pyb::array>(o) || pyb::hasattr(o, "tolist")) return value_from_python(o.attr("tolist")(), rules);
  if (pyb::hasattr(o, "__index__")) return Value(int64_of(pyb::int_(pyb::reinterpret_borrow<pyb::object>(o)), rules.subject));
  if (pyb::hasattr(o, "__float__")) return Value(pyb::float_(pyb::reinterpret_borrow<pyb::object>(o)).cast<double>());
  if (pyb::hasattr(o, "items")) {
    Dict d;
    for (auto kv : o.attr("items")()) {
      auto pair = kv.cast<pyb::tuple>();
      d.items.emplace_back(value_from_python(pair[0], rules), value_from_python(pair[1], rules));
    }
    return Value(std::move(d));
  }
  if (pyb::isinstance<pyb::iterable>(o)) {
    List l;
    for (auto item : o) l.items.push_back(value_from_python(item, rules));
    return Value(std::move(l));
  }
  return Value(pyb::str(o).cast<std::string>());
}

// Records take any text, by the rule every text crosses by (a label with a
// lone surrogate comes back from the core as it went in, and every writer
// carries it), and byte objects as iterables.
inline constexpr FromPython kRecordRules{true, FromPython::ByteObjects::none, false, &record_value_of_other,
                                         "a detection record"};

// A record value as the core reads it.
inline Value to_value(const pyb::handle& o) { return value_from_python(o, kRecordRules); }

inline std::vector<Value> records_of(const pyb::handle& list) {
  std::vector<Value> out;
  for (auto d : list) out.push_back(to_value(d));
  return out;
}

inline pyb::list records_to_python(const std::vector<Value>& dets) {
  pyb::list out;
  for (const Value& d : dets) out.append(payload::to_python(d));
  return out;
}

// int(v) of one colour component, within the int range drawing takes.
inline int colour_component(const pyb::handle& v) {
  int overflow = 0;
  const long long i = PyLong_AsLongLongAndOverflow(pyb::int_(pyb::reinterpret_borrow<pyb::object>(v)).ptr(), &overflow);
  if (overflow != 0 || i < INT_MIN || i > INT_MAX) {
    throw OverflowError("a colour takes integers from " + std::to_string(INT_MIN) + " to " + std::to_string(INT_MAX));
  }
  return static_cast<int>(i);
}

inline draw::Color color_of(const pyb::handle& c) {
  pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(c);
  if (pyb::len(s) != 3) throw ValueError("a colour is a (blue, green, red) triple");
  return {colour_component(s[0]), colour_component(s[1]), colour_component(s[2])};
}

inline draw::ColorMap color_map_of(const pyb::handle& m) {
  draw::ColorMap out;
  for (auto kv : m.attr("items")()) {
    auto pair = kv.cast<pyb::tuple>();
    out.set(pyb::str(pair[0]).cast<std::string>(), color_of(pair[1]));
  }
  return out;
}

inline pyb::dict color_map_to_python(const draw::ColorMap& m) {
  pyb::dict out;
  for (const auto& [label, c] : m.entries()) out[text_to_python(label)] = pyb::make_tuple(c[0], c[1], c[2]);
  return out;
}

inline exporter::ImagePreds preds_of(const pyb::handle& mapping) {
  exporter::ImagePreds out;
  for (auto kv : mapping.attr("items")()) {
    auto pair = kv.cast<pyb::tuple>();
    out.emplace_back(pyb::str(pair[0]).cast<std::string>(), records_of(pair[1]));
  }
  return out;
}

inline Dict meta_of(const pyb::handle& mapping) {
  Value v = to_value(mapping);
  if (!v.is<Dict>()) throw TypeError("images_meta must be a mapping");
  return std::move(v.as<Dict>());
}

inline std::vector<std::string> texts_of(const pyb::handle& list) {
  std::vector<std::string> out;
  for (auto x : list) out.push_back(pyb::str(x).cast<std::string>());
  return out;
}

}  // namespace orvane::py::records
