// orvane_infer.cli: the orvane-infer command line, callable from Python.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../common/convert.h"
#include "../common/registry.h"
#include "../common/value_convert.h"
#include "common/argparse.h"
#include "orvane_infer/cli/cli.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;

void bind_cli(pyb::module_& m) {
  m.doc() = "The orvane-infer command line: predict, verify.";
  m.def("main", [](const pyb::handle& argv) {
    pyb::module_ sys = pyb::module_::import("sys");
    try {
      sys.attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
    } catch (pyb::error_already_set& e) {
      py::pass_interrupts(e);  // a stream that cannot be reconfigured keeps its encoding
    }
    std::vector<std::string> args;
    if (argv.is_none()) {
      pyb::list full(sys.attr("argv"));
      for (size_t i = 1; i < pyb::len(full); ++i) args.push_back(pyb::str(full[i]).cast<std::string>());
    } else {
      for (auto a : argv) args.push_back(pyb::str(a).cast<std::string>());
    }
    int status = 0;
    try {
      status = py::without_gil([&] { return cli::main(args); });
    } catch (const ArgparseExit& e) {
      PyErr_SetObject(PyExc_SystemExit, pyb::int_(e.status).ptr());
      throw pyb::error_already_set();
    } catch (const cli::SystemExit& e) {
      PyErr_SetObject(PyExc_SystemExit, py::text_to_python(e.message).ptr());
      throw pyb::error_already_set();
    }
    return status;
  }, "argv"_a = pyb::none(),
  "Runs the command line on argv (None: the process's arguments). Returns 0; a refusal raises SystemExit with its "
  "message, option errors SystemExit(2).");
}

}  // namespace

ORVANE_PY_SUBMODULE("cli", 70, bind_cli)
