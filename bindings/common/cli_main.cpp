#include "cli_main.h"

#include "common/argparse.h"
#include "convert.h"
#include "orvane_infer/cli/cli.h"
#include "value_convert.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

[[noreturn]] void raise_system_exit(const pyb::object& arg) {
  PyErr_SetObject(PyExc_SystemExit, arg.ptr());
  throw pyb::error_already_set();
}

// Arguments byte for byte: a file name that is not UTF-8 arrives with lone
// surrogates and goes on as its original bytes.
std::vector<std::string> arguments(const pyb::handle& argv, const pyb::module_& sys) {
  std::vector<std::string> args;
  if (argv.is_none()) {
    pyb::list full(sys.attr("argv"));
    for (size_t i = 1; i < pyb::len(full); ++i) args.push_back(text_from_python(full[i]));
  } else {
    for (auto a : argv) args.push_back(text_from_python(a));
  }
  return args;
}

}  // namespace

int run_cli(const pyb::handle& argv, const CliMain& main) {
  pyb::module_ sys = pyb::module_::import("sys");
  try {
    sys.attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
  } catch (pyb::error_already_set& e) {
    pass_interrupts(e);  // a stream that cannot be reconfigured keeps its encoding
  }
  const std::vector<std::string> args = arguments(argv, sys);
  try {
    return without_gil([&] { return main(args); });
  } catch (const ArgparseExit& e) {
    raise_system_exit(pyb::int_(e.status));
  } catch (const cli::SystemExit& e) {
    raise_system_exit(text_to_python(e.message));
  }
}

}  // namespace orvane::py
