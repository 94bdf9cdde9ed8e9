// orvane_engine.config: the configuration store as a module whose knobs read
// and write as attributes (config.YOLO_EPOCHS, config.YOLO_AMP = False). The
// store initialises at the first knob access or call, never at import.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/registry.h"
#include "common/convert.h"
#include "orvane_engine/config/config.h"

namespace orvane::py {
namespace {

namespace cfg = orvane::config;

pyb::object text_to_python(const std::string& s) {
  // File names may hold bytes that are not UTF-8: decode as the host does.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(o);
}

std::string text_from_python(const pyb::handle& o) {
  pyb::object enc =
      pyb::reinterpret_steal<pyb::object>(PyUnicode_AsEncodedString(o.ptr(), "utf-8", "surrogateescape"));
  if (!enc) throw pyb::error_already_set();
  return enc.cast<std::string>();
}

pyb::object to_python(const Value& v) {
  if (v.is_none()) return pyb::none();
  if (auto b = v.get_if<bool>()) return pyb::bool_(*b);
  if (auto i = v.get_if<int64_t>()) return pyb::int_(*i);
  if (auto d = v.get_if<double>()) return pyb::float_(*d);
  if (auto s = v.get_if<std::string>()) return text_to_python(*s);
  if (auto b = v.get_if<Bytes>()) return pyb::bytes(b->data);
  if (auto l = v.get_if<List>()) {
    pyb::list out;
    for (const Value& e : l->items) out.append(to_python(e));
    return out;
  }
  if (auto t = v.get_if<Tuple>()) {
    pyb::tuple out(t->items.size());
    for (size_t i = 0; i < t->items.size(); ++i) out[i] = to_python(t->items[i]);
    return out;
  }
  if (auto d = v.get_if<Dict>()) {
    pyb::dict out;
    for (const auto& [k, e] : d->items) out[to_python(k)] = to_python(e);
    return out;
  }
  throw TypeError(std::string("a config knob cannot hold a ") + v.type_name());
}

Value from_python(const pyb::handle& o) {
  if (o.is_none()) return Value();
  if (PyBool_Check(o.ptr())) return Value(o.cast<bool>());
  if (PyLong_Check(o.ptr())) return Value(o.cast<int64_t>());
  if (PyFloat_Check(o.ptr())) return Value(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) return Value(text_from_python(o));
  if (PyBytes_Check(o.ptr())) return Value(Bytes{o.cast<std::string>()});
  if (PyList_Check(o.ptr())) {
    List l;
    for (auto e : pyb::reinterpret_borrow<pyb::list>(o)) l.items.push_back(from_python(e));
    return Value(std::move(l));
  }
  if (PyTuple_Check(o.ptr())) {
    Tuple t;
    for (auto e : pyb::reinterpret_borrow<pyb::tuple>(o)) t.items.push_back(from_python(e));
    return Value(std::move(t));
  }
  if (PyDict_Check(o.ptr())) {
    Dict d;
    for (auto [k, e] : pyb::reinterpret_borrow<pyb::dict>(o)) d.set(from_python(k), from_python(e));
    return Value(std::move(d));
  }
  // A path object is kept as its text.
  if (pyb::hasattr(o, "__fspath__")) {
    pyb::object p = pyb::module_::import("os").attr("fspath")(o);
    if (PyUnicode_Check(p.ptr())) return Value(text_from_python(p));
  }
  throw TypeError("a config knob holds None, bool, int, float, str, bytes, list, tuple or dict, not " +
                  pyb::str(pyb::type::handle_of(o).attr("__name__")).cast<std::string>());
}

// A path argument: None, str or a path object.
std::optional<std::string> path_arg(const pyb::handle& o, const char* name) {
  if (o.is_none()) return std::nullopt;
  pyb::object p = pyb::reinterpret_borrow<pyb::object>(o);
  if (!PyUnicode_Check(p.ptr()) && pyb::hasattr(p, "__fspath__")) p = pyb::module_::import("os").attr("fspath")(p);
  if (!PyUnicode_Check(p.ptr())) {
    throw TypeError(std::string(name) + " must be a str or a path, not " +
                    pyb::str(pyb::type::handle_of(o).attr("__name__")).cast<std::string>());
  }
  return text_from_python(p);
}

void apply_overrides(const pyb::args& args, const pyb::kwargs& kwargs) {
  static const char* const kNames[] = {"dataset", "images", "save_dir"};
  if (args.size() > 3) {
    throw TypeError("apply_overrides() takes from 0 to 3 positional arguments but " +
                    std::to_string(args.size()) + " were given");
  }
  pyb::object given[3] = {pyb::none(), pyb::none(), pyb::none()};
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  cfg::Overrides overrides;
  for (auto [k, v] : kwargs) {
    const std::string key = text_from_python(k);
    bool named = false;
    for (size_t i = 0; i < 3; ++i) {
      if (key != kNames[i]) continue;
      if (i < args.size()) {
        throw TypeError(std::string("apply_overrides() got multiple values for argument '") + kNames[i] + "'");
      }
      given[i] = pyb::reinterpret_borrow<pyb::object>(v);
      named = true;
    }
    if (!named) overrides.emplace_back(key, from_python(v));
  }
  cfg::apply_overrides(path_arg(given[0], "dataset"), path_arg(given[1], "images"),
                       path_arg(given[2], "save_dir"), overrides);
}

// Knob attributes live in the store, not in the module's dict: a module class
// of its own forwards reads and writes of knob names.
const char* const kModuleClass = R"(
import types as _types

class ConfigModule(_types.ModuleType):
    def __getattr__(self, name):
        if _is_knob(name):
            return _get(name)
        raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")

    def __setattr__(self, name, value):
        if _is_knob(name):
            _set(name, value)
        else:
            super().__setattr__(name, value)

    def __delattr__(self, name):
        if _is_knob(name):
            raise AttributeError(f"config knob {name!r} cannot be deleted")
        super().__delattr__(name)

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(_knob_names()))
)";

void bind_config(pyb::module_& m) {
  m.doc() = "The engine's configuration store: knobs as module attributes.";
  m.def("_is_knob", [](const std::string& name) { return cfg::is_knob(name); }, pyb::arg("name"));
  m.def("_knob_names", [] { return cfg::knob_names(); });
  m.def("_get", [](const std::string& name) { return to_python(cfg::get(name)); }, pyb::arg("name"));
  m.def("_set", [](const std::string& name, const pyb::object& value) { cfg::set(name, from_python(value)); },
        pyb::arg("name"), pyb::arg("value"));
  m.def(
      "listing",
      [] {
        pyb::list out;
        for (const auto& [name, value] : cfg::list()) out.append(pyb::make_tuple(name, to_python(value)));
        return out;
      },
      "Every knob with its value, as (name, value) pairs in ascending order of name.");
  m.def("apply_overrides", &apply_overrides,
        "apply_overrides(dataset=None, images=None, save_dir=None, **overrides): set the dataset path, "
        "the image folder, the output folder (and the run-folder paths derived from it) and any knobs "
        "(names in any letter case; None values are skipped, unknown names reported and ignored).");
  m.def("use_polygon_seg", [] { return without_gil([] { return cfg::use_polygon_seg(); }); },
        "True when the polygon head is trained by the segmentation network, False for YOLO.");
  m.def(
      "_env_bool", [](const std::string& key, const pyb::object& fallback) {
        Value v = cfg::env_bool(key, Value());
        return v.is_none() ? fallback : to_python(v);
      },
      pyb::arg("key"), pyb::arg("default"));
  m.def(
      "_env_int", [](const std::string& key, const pyb::object& fallback) {
        Value v = cfg::env_int(key, Value());
        return v.is_none() ? fallback : to_python(v);
      },
      pyb::arg("key"), pyb::arg("default"));
  m.def("_reset_for_testing", &cfg::reset_for_testing, "Drop the store; the next use initialises it again.");

  pyb::dict scope;
  scope["__builtins__"] = pyb::module_::import("builtins");
  scope["__name__"] = m.attr("__name__");
  for (const char* f : {"_is_knob", "_get", "_set", "_knob_names"}) scope[f] = m.attr(f);
  pyb::exec(kModuleClass, scope);
  m.attr("__class__") = scope["ConfigModule"];
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("config", 10, orvane::py::bind_config)
