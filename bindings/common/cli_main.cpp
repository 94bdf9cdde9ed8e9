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

}  // namespace

std::vector<std::string> cli_arguments(const pyb::handle& argv) {
  std::vector<std::string> args;
  auto add = [&](const pyb::handle& a) {
    if (!PyUnicode_Check(a.ptr()))
      throw pyb::type_error("argv must hold texts, got " +
                            pyb::str(pyb::type::handle_of(a).attr("__name__")).cast<std::string>());
    args.push_back(text_from_python(a));
  };
  if (argv.is_none()) {
    pyb::list full(pyb::module_::import("sys").attr("argv"));
    for (size_t i = 1; i < pyb::len(full); ++i) add(full[i]);
  } else {
    for (auto a : argv) add(a);
  }
  return args;
}

int run_cli(const pyb::handle& argv, const CliMain& main) {
  pyb::module_ sys = pyb::module_::import("sys");
  try {
    sys.attr("stdout").attr("reconfigure")("encoding"_a = "utf-8");
  } catch (pyb::error_already_set& e) {
    pass_interrupts(e);  // a stream that cannot be reconfigured keeps its encoding
  }
  const std::vector<std::string> args = cli_arguments(argv);
  try {
    return without_gil([&] { return main(args); });
  } catch (const ArgparseExit& e) {
    raise_system_exit(pyb::int_(e.status));
  } catch (const cli::SystemExit& e) {
    raise_system_exit(text_to_python(e.message));
  }
}

}  // namespace orvane::py
