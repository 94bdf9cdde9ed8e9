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

// The failure `failure` as the native program ends on it: SystemExit with
// the host's last line for the error, chained to the error as the bindings
// raise it (translated by calling a function that rethrows it, so that it is
// exactly the error a binding would raise). An interruption goes on as it is.
[[noreturn]] void exit_on_failure(const std::exception_ptr& failure) {
  const pyb::cpp_function rethrow([failure]() { std::rethrow_exception(failure); });
  try {
    rethrow();
  } catch (pyb::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const pyb::object error = e.value();
    const pyb::object lines = pyb::module_::import("traceback").attr("format_exception_only")(error);
    const pyb::str line = pyb::str("").attr("join")(lines).attr("rstrip")("\n");
    pyb::object exit = pyb::reinterpret_steal<pyb::object>(PyObject_CallOneArg(PyExc_SystemExit, line.ptr()));
    if (!exit) throw pyb::error_already_set();
    PyException_SetCause(exit.ptr(), error.inc_ref().ptr());  // steals the reference; suppresses the context
    PyErr_SetObject(PyExc_SystemExit, exit.ptr());
    throw pyb::error_already_set();
  }
  std::terminate();  // rethrow() always throws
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

int run_cli(const pyb::handle& argv, const CliMain& main, Failures failures) {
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
  } catch (...) {
    if (failures == Failures::raise) throw;
    exit_on_failure(std::current_exception());
  }
}

}  // namespace orvane::py
