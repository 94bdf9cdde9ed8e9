// Conversions of detection records, images and colour maps between Python
// objects and the core's values, shared by the model, draw and export
// submodules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/errors.h"
#include "common/value.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/export/export.h"
#include "payload.h"

namespace orvane::py::records {

namespace pyb = pybind11;

using ByteArray = pyb::array_t<uint8_t, pyb::array::c_style | pyb::array::forcecast>;

inline std::string type_name(const pyb::handle& o) {
  return pyb::str(pyb::type::handle_of(o).attr("__name__")).cast<std::string>();
}

// A record value as the core reads it: NumPy scalars and arrays become plain
// numbers and lists; mappings keep their order.
inline Value to_value(const pyb::handle& o) {
  if (o.is_none()) return Value();
  if (PyBool_Check(o.ptr())) return Value(o.cast<bool>());
  if (PyLong_Check(o.ptr())) return Value(o.cast<int64_t>());
  if (PyFloat_Check(o.ptr())) return Value(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) return Value(o.cast<std::string>());
  if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
    std::vector<Value> items;
    for (auto item : o) items.push_back(to_value(item));
    if (PyTuple_Check(o.ptr())) return Value(Tuple{std::move(items)});
    return Value(List{std::move(items)});
  }
  if (PyDict_Check(o.ptr())) {
    Dict d;
    for (auto kv : pyb::reinterpret_borrow<pyb::dict>(o)) d.items.emplace_back(to_value(kv.first), to_value(kv.second));
    return Value(std::move(d));
  }
  if (pyb::isinstance<pyb::array>(o) || pyb::hasattr(o, "tolist")) return to_value(o.attr("tolist")());
  if (pyb::hasattr(o, "__index__")) return Value(pyb::int_(pyb::reinterpret_borrow<pyb::object>(o)).cast<int64_t>());
  if (pyb::hasattr(o, "__float__")) return Value(pyb::float_(pyb::reinterpret_borrow<pyb::object>(o)).cast<double>());
  if (pyb::hasattr(o, "items")) {
    Dict d;
    for (auto kv : o.attr("items")()) {
      auto pair = kv.cast<pyb::tuple>();
      d.items.emplace_back(to_value(pair[0]), to_value(pair[1]));
    }
    return Value(std::move(d));
  }
  if (pyb::isinstance<pyb::iterable>(o)) {
    List l;
    for (auto item : o) l.items.push_back(to_value(item));
    return Value(std::move(l));
  }
  return Value(pyb::str(o).cast<std::string>());
}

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

// An 8-bit (H, W, 3) array as a Mat viewing it; `keep` holds the array (a
// contiguous copy when it was not contiguous).
inline cv::Mat bgr_view(const pyb::handle& obj, ByteArray& keep, const char* what = "image") {
  pyb::array raw = pyb::array::ensure(obj);
  if (!raw || raw.ndim() != 3 || raw.shape(2) != 3 || !pyb::dtype::of<uint8_t>().is(raw.dtype())) {
    throw ValueError(std::string(what) + " must be an 8-bit BGR image array of shape (height, width, 3)");
  }
  keep = ByteArray::ensure(raw);
  return cv::Mat(static_cast<int>(keep.shape(0)), static_cast<int>(keep.shape(1)), CV_8UC3,
                 const_cast<uint8_t*>(keep.data()));
}

inline pyb::array_t<uint8_t> mat_to_numpy(const cv::Mat& m) {
  cv::Mat c = m.isContinuous() ? m : m.clone();
  pyb::array_t<uint8_t> out({c.rows, c.cols, c.channels()});
  std::memcpy(out.mutable_data(), c.data, c.total() * c.elemSize());
  return out;
}

inline draw::Color color_of(const pyb::handle& c) {
  pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(c);
  if (pyb::len(s) != 3) throw ValueError("a colour is a (blue, green, red) triple");
  return {pyb::int_(s[0]).cast<int>(), pyb::int_(s[1]).cast<int>(), pyb::int_(s[2]).cast<int>()};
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
  for (const auto& [label, c] : m.entries()) out[pyb::str(label)] = pyb::make_tuple(c[0], c[1], c[2]);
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
