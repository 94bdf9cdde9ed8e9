// orvane_infer.cli: the orvane-infer command line, callable from Python.
#include <pybind11/pybind11.h>

#include "common/cli_main.h"
#include "common/registry.h"
#include "orvane_infer/cli/cli.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

void bind_cli(pyb::module_& m) {
  m.doc() = "The orvane-infer command line: predict, verify.";
  // None is handed to run_cli as it is and not as an empty list, as test_polyline_seg does, so a
  // bare main() takes the process's arguments. The status cli::main returns travels back through
  // run_cli.
  m.def(
      "main", [](const pyb::handle& argv) { return run_cli(argv, [](const auto& args) { return cli::main(args); }); },
      "argv"_a = pyb::none(),
      "Runs the command line on argv (None: the process's arguments). Returns 0; a refusal raises SystemExit with "
      "its message, option errors SystemExit(2).");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("cli", 70, orvane::py::bind_cli)
