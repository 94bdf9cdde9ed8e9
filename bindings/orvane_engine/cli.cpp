// orvane_engine.cli: the `orvane` command line, callable from Python as
// main(argv=None). It ends as the native `orvane` does: refusals and failures
// as SystemExit with their one line (status 1), option errors as the host's
// argument parser raises them (status 2).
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
      "main",
      [](const pyb::handle& argv) {
        return run_cli(argv, [](const auto& args) { return engine_cli::main(args); }, Failures::exit);
      },
      "argv"_a = pyb::none(),
      "Runs the command line on argv (None: the process's arguments after the program name). Returns 0; a "
      "refusal or a failure raises SystemExit with the one line the native orvane prints for it (a failure's "
      "error is its __cause__), an option error SystemExit(2).");
  runnable_as_program(m);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("cli", 82, orvane::py::bind_cli)
