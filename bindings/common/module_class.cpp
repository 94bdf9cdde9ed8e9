/*
 * Changes how a module object behaves by running embedded Python source in a scope dict made for
 * that one call. forward_attributes puts four C++ callbacks into the scope and swaps the module's
 * class, so attribute access reaches them; runnable_as_program replaces the module's __spec__ with
 * one whose loader supplies a small launcher.
 */
#include "module_class.h"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <memory>

namespace orvane::py {
namespace {

// The class body runs in a scope holding _has, _get, _set and _names.
const char* const kForwardingModule = R"py(
import types as _types

class ForwardingModule(_types.ModuleType):
    def __getattr__(self, name):
        if _has(name):
            return _get(name)
        raise AttributeError(f"module {self.__name__!r} has no attribute {name!r}")

    def __setattr__(self, name, value):
        if _has(name):
            _set(name, value)
        else:
            super().__setattr__(name, value)

    def __delattr__(self, name):
        if _has(name):
            raise AttributeError(f"{name!r} of module {self.__name__!r} cannot be deleted")
        super().__delattr__(name)

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(_names()))
)py";

// runpy asks the module's spec for a loader whose get_code gives the code
// to run as __main__; the module itself is already loaded.
const char* const kProgramLoader = R"py(
import importlib.machinery as _machinery

class ProgramLoader:
    def __init__(self, name, with_argv):
        self._name = name
        self._with_argv = with_argv

    def is_package(self, fullname):
        return False

    def get_source(self, fullname):
        return None

    def get_code(self, fullname):
        args = "sys.argv[1:]" if self._with_argv else ""
        text = ("import importlib, sys\n"
                f"raise SystemExit(importlib.import_module({self._name!r}).main({args}))\n")
        return compile(text, f"<{self._name}>", "exec")

class ProgramSpec(_machinery.ModuleSpec):
    # The package's file, which the host sets only once the package is
    # loaded (the host puts it in sys.argv[0] for the program).
    @property
    def origin(self):
        import sys
        return getattr(sys.modules.get(self.name.partition(".")[0]), "__file__", None)

    @origin.setter
    def origin(self, value):
        pass

def make_spec(name, with_argv):
    return ProgramSpec(name, ProgramLoader(name, with_argv))
)py";

// exec needs the builtins for the class statement, and __name__ becomes the __module__ of the
// classes defined. A new dict for each call keeps one module's _has and _get apart from another's.
pyb::dict fresh_scope(const pyb::module_& m) {
  pyb::dict scope;
  scope["__builtins__"] = pyb::module_::import("builtins");
  scope["__name__"] = m.attr("__name__");
  return scope;
}

}  // namespace

void forward_attributes(pyb::module_& m, ForwardedAttributes attrs) {
  // The four functions share one copy of the callbacks, which lives until the last of them is
  // released.
  auto shared = std::make_shared<ForwardedAttributes>(std::move(attrs));
  pyb::dict scope = fresh_scope(m);
  scope["_has"] = pyb::cpp_function([shared](const std::string& name) { return shared->has(name); });
  scope["_get"] = pyb::cpp_function([shared](const std::string& name) { return shared->get(name); });
  // set receives a borrowed handle, so a callback that stores the value must take its own
  // reference.
  scope["_set"] = pyb::cpp_function(
      [shared](const std::string& name, const pyb::object& value) { shared->set(name, value); });
  scope["_names"] = pyb::cpp_function([shared] { return shared->names(); });
  pyb::exec(kForwardingModule, scope);
  // Python calls __getattr__ only after the ordinary lookup fails. A forwarded name must therefore
  // not sit in the module's dict too: reads would find that entry while assignments still went to
  // set.
  m.attr("__class__") = scope["ForwardingModule"];
}

void runnable_as_program(pyb::module_& m, bool with_argv) {
  pyb::dict scope = fresh_scope(m);
  pyb::exec(kProgramLoader, scope);
  // For a module named a.b with with_argv, the launcher imports a.b and exits with
  // main(sys.argv[1:]). It looks main up only when run, so main may be defined after this call.
  m.attr("__spec__") = scope["make_spec"](m.attr("__name__"), with_argv);
}

}  // namespace orvane::py
