// Submodule registration for the two extension modules.
//
// Each binding file defines its Python submodule(s) with one line:
//
//   ORVANE_PY_SUBMODULE("bundle", 40, bind_bundle)
//
// where `bind_bundle(py::module_& m)` fills the submodule `m`. The module's
// init function creates every registered submodule in ascending `order`
// (lower layers first, so types a later submodule uses are registered before
// it), registers each in sys.modules under its full dotted name so that
// `import orvane_infer.bundle` and `from orvane_engine import config` work,
// and sets it as an attribute of its parent. A dotted name
// ("orvane_data.loaders") creates the parent packages on the way.
// The empty name "" binds into the top-level module itself.
#pragma once

#include <pybind11/pybind11.h>

#include "text_caster.h"

#include <string>
#include <vector>

namespace orvane::py {

namespace pyb = pybind11;

using BindFn = void (*)(pyb::module_&);

struct Registration {
  std::string name;
  int order;
  BindFn fn;
};

// One list per extension module (the modules are built with hidden
// visibility, so the two never share it).
inline std::vector<Registration>& registrations() {
  static std::vector<Registration> list;
  return list;
}

struct Registrar {
  Registrar(const char* name, int order, BindFn fn) {
    registrations().push_back({name, order, fn});
  }
};

// Creates (or returns) the submodule `dotted` below `root` and registers it
// in sys.modules.
pyb::module_ submodule(pyb::module_& root, const std::string& dotted);

}  // namespace orvane::py

#define ORVANE_PY_CONCAT2(a, b) a##b
#define ORVANE_PY_CONCAT(a, b) ORVANE_PY_CONCAT2(a, b)
#define ORVANE_PY_SUBMODULE(name, order, fn) \
  static ::orvane::py::Registrar ORVANE_PY_CONCAT(orvane_py_registrar_, __COUNTER__)(name, order, fn);
