// Module objects that do more than a plain extension submodule: attributes
// that live outside the module's dict, and running as the host's main module.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace orvane::py {

namespace pyb = pybind11;

// Attributes whose values live in C++ state rather than in the module's dict.
struct ForwardedAttributes {
  // Whether `name` is one of them (only these names reach get and set).
  std::function<bool(const std::string& name)> has;
  std::function<pyb::object(const std::string& name)> get;
  // Raises (AttributeError for a read-only name, TypeError for a value of
  // the wrong kind) to refuse the assignment.
  std::function<void(const std::string& name, const pyb::handle& value)> set;
  // Listed by dir(module).
  std::function<std::vector<std::string>()> names;
};

// Makes `m` an instance of a module class of its own: reading one of the
// forwarded names calls get, assigning calls set (so every later reader, in
// C++ or Python, sees the value), deleting is refused; any other name is an
// ordinary module attribute. Only a forwarded name calls get, so lookups the
// host makes on its own (import machinery, inspect) evaluate nothing.
void forward_attributes(pyb::module_& m, ForwardedAttributes attrs);

// Lets the host run `m` as a program (`python -m package.module ...`): the
// program calls m.main() (m.main(sys.argv[1:]) when `with_argv`, for a main
// whose None means no arguments) and exits with its result as status
// (None: 0).
void runnable_as_program(pyb::module_& m, bool with_argv = false);

}  // namespace orvane::py
