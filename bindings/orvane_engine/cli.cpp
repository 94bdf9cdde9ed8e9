// orvane_engine.cli: the `orvane` command line, callable from Python as
// main(argv=None). Refusals and option errors leave as SystemExit, as the
// host's argument parser raises them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/argparse.h"
#include "common/convert.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_infer/cli/cli.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

[[noreturn]] void raise_system_exit(const pyb::object& arg) {
  PyErr_SetObject(PyExc_SystemExit, arg.ptr());
  throw pyb::error_already_set();
}

int cli_main(const pyb::handle& argv) {
  pyb::module_ sys = pyb::module_::import("sys");
  try {
    sys.attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
  } catch (pyb::error_already_set& e) {
    pass_interrupts(e);  // a stream that cannot be reconfigured keeps its encoding
  }
  std::vector<std::string> args;
  if (argv.is_none()) {
    pyb::list full(sys.attr("argv"));
    for (size_t i = 1; i < pyb::len(full); ++i) args.push_back(text_from_python(full[i]));
  } else {
    for (auto a : argv) args.push_back(text_from_python(a));
  }
  try {
    return without_gil([&] { return engine_cli::main(args); });
  } catch (const ArgparseExit& e) {
    raise_system_exit(pyb::int_(e.status));
  } catch (const cli::SystemExit& e) {
    raise_system_exit(text_to_python(e.message));
  }
}

void bind_cli(pyb::module_& m) {
  m.doc() = "The orvane command line: train, predict, keys generate, sign, verify.";
  m.def("main", &cli_main, "argv"_a = pyb::none(),
        "Runs the command line on argv (None: the process's arguments after the program name). Returns 0; a "
        "refusal raises SystemExit with its message, an option error SystemExit(2).");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("cli", 82, orvane::py::bind_cli)
