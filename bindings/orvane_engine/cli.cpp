// orvane_engine.cli: the `orvane` command line, callable from Python as
// main(argv=None). Refusals and option errors leave as SystemExit, as the
// host's argument parser raises them.
#include <pybind11/pybind11.h>

#include "common/cli_main.h"
#include "common/module_class.h"
#include "common/registry.h"
#include "orvane_engine/cli/cli.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

void bind_cli(pyb::module_& m) {
  m.doc() = "The orvane command line: train, predict, keys generate, sign, verify.";
  m.def(
      "main", [](const pyb::handle& argv) { return run_cli(argv, [](const auto& args) { return engine_cli::main(args); }); },
      "argv"_a = pyb::none(),
      "Runs the command line on argv (None: the process's arguments after the program name). Returns 0; a "
      "refusal raises SystemExit with its message, an option error SystemExit(2).");
  runnable_as_program(m);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("cli", 82, orvane::py::bind_cli)
