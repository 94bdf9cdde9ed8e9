// orvane_engine._task_runner: the per-task child entry main(argv) and its
// result sentinel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common/cli_main.h"
#include "common/convert.h"
#include "common/registry.h"
#include "orvane_engine/_task_runner/task_runner.h"

namespace orvane::py {
namespace {

void bind_task_runner(pyb::module_& m) {
  m.doc() = "The per-task child of a training run.";
  m.attr("RESULT_SENTINEL") = task_runner::RESULT_SENTINEL;
  m.def(
      "main",
      [](const pyb::object& argv) {
        // The arguments are copied into C++ strings while Python objects may still be touched; the
        // run itself then works on those strings alone, with the GIL released.
        const std::vector<std::string> args = cli_arguments(argv);
        return without_gil([&] { return task_runner::main(args); });
      },
      pyb::arg("argv") = pyb::none(), "main([task, snapshot_path]): train one head; returns 0.");
}

// Registrations are bound in ascending order, so 81 fills this submodule after orvane_engine.api,
// which has 80.
ORVANE_PY_SUBMODULE("_task_runner", 81, bind_task_runner)

}  // namespace
}  // namespace orvane::py
