// Conversions between Python objects and orvane::Value for the bundle and
// signing submodules: payloads as dicts, key arguments, path arguments.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/value.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::py::payload {

namespace pyb = pybind11;

inline pyb::object to_python(const Value& v);

inline pyb::object to_python(const Dict& d) {
  pyb::object out = d.ordered_dict ? pyb::module_::import("collections").attr("OrderedDict")() : pyb::dict();
  for (const auto& [k, val] : d.items) out[to_python(k)] = to_python(val);
  return out;
}

inline pyb::object to_python(const Value& v) {
  if (v.is_none()) return pyb::none();
  if (const auto* b = v.get_if<bool>()) return pyb::bool_(*b);
  if (const auto* i = v.get_if<int64_t>()) return pyb::int_(*i);
  if (const auto* f = v.get_if<double>()) return pyb::float_(*f);
  if (const auto* s = v.get_if<std::string>()) {
    PyObject* o = PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "surrogateescape");
    if (!o) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::object>(o);
  }
  if (const auto* b = v.get_if<Bytes>()) return pyb::bytes(b->data);
  if (const auto* l = v.get_if<List>()) {
    pyb::list out;
    for (const auto& item : l->items) out.append(to_python(item));
    return out;
  }
  if (const auto* t = v.get_if<Tuple>()) {
    pyb::tuple out(t->items.size());
    for (size_t i = 0; i < t->items.size(); ++i) out[i] = to_python(t->items[i]);
    return out;
  }
  if (const auto* d = v.get_if<Dict>()) return to_python(*d);
  throw TypeError(std::string("a bundle payload holds no '") + v.type_name() + "' values");
}

inline std::string bytes_of(const pyb::handle& o) {
  if (pyb::isinstance<pyb::bytes>(o)) return o.cast<std::string>();
  pyb::object b = pyb::reinterpret_steal<pyb::object>(PyBytes_FromObject(o.ptr()));
  if (!b) throw pyb::error_already_set();
  return b.cast<std::string>();
}

inline bool is_bytes_like(const pyb::handle& o) {
  return pyb::isinstance<pyb::bytes>(o) || pyb::isinstance<pyb::bytearray>(o) || PyMemoryView_Check(o.ptr());
}

inline Value from_python(const pyb::handle& o) {
  if (o.is_none()) return Value();
  if (PyBool_Check(o.ptr())) return Value(o.cast<bool>());
  if (PyLong_Check(o.ptr())) return Value(o.cast<int64_t>());
  if (PyFloat_Check(o.ptr())) return Value(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) {
    pyb::object enc = pyb::reinterpret_steal<pyb::object>(PyUnicode_AsEncodedString(o.ptr(), "utf-8", "surrogateescape"));
    if (!enc) throw pyb::error_already_set();
    return Value(enc.cast<std::string>());
  }
  if (is_bytes_like(o)) return Value(Bytes{bytes_of(o)});
  if (PyList_Check(o.ptr())) {
    List l;
    for (auto item : pyb::reinterpret_borrow<pyb::list>(o)) l.items.push_back(from_python(item));
    return Value(std::move(l));
  }
  if (PyTuple_Check(o.ptr())) {
    Tuple t;
    for (auto item : pyb::reinterpret_borrow<pyb::tuple>(o)) t.items.push_back(from_python(item));
    return Value(std::move(t));
  }
  if (PyDict_Check(o.ptr()) || pyb::isinstance(o, pyb::module_::import("collections.abc").attr("Mapping"))) {
    Dict d;
    d.ordered_dict = pyb::isinstance(o, pyb::module_::import("collections").attr("OrderedDict"));
    pyb::object items = o.attr("items")();
    for (auto kv : items) {
      auto pair = kv.cast<pyb::tuple>();
      d.items.emplace_back(from_python(pair[0]), from_python(pair[1]));
    }
    return Value(std::move(d));
  }
  throw TypeError(std::string("a bundle payload holds only dicts, lists, str, bytes, numbers, bools and None, not '") +
                  pyb::str(o.get_type().attr("__name__")).cast<std::string>() + "'");
}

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
