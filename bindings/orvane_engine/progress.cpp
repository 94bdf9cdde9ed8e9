// orvane_engine.progress: emit(log_fn, event, **fields), ordered, enabled.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/registry.h"
#include "common/convert.h"
#include "common/value_convert.h"
#include "orvane_engine/progress/progress.h"

namespace orvane::py {
namespace {

void emit(const pyb::object& log_fn, const pyb::object& event, const pyb::kwargs& fields) {
  if (log_fn.is_none()) return;
  try {
    if (!progress::enabled()) return;
  } catch (const std::exception&) {
    return;  // a store that cannot initialise sends nothing
  }
  std::string name;
  std::vector<progress::Field> parts;
  try {
    // Values in their plain text form, as the host's str() gives it.
    name = pyb::str(event).cast<std::string>();
    for (auto [k, v] : fields) {
      parts.emplace_back(pyb::str(k).cast<std::string>(), pyb::str(v).cast<std::string>());
    }
  } catch (pyb::error_already_set& e) {
    pass_interrupts(e);
    return;
  }
  progress::emit(to_log_fn(log_fn), name, parts);
}

void bind_progress(pyb::module_& m) {
  m.doc() = "Machine-readable progress lines of a training run.";
  m.def("enabled", &progress::enabled, "The truth value of the knob PROGRESS_EVENTS, read now.");
  m.def("emit", &emit, pyb::arg("log_fn"), pyb::arg("event"),
        "emit(log_fn, event, **fields): send 'ORVANE_<event> key=value ...' through log_fn; never raises.");
  m.def(
      "ordered",
      // Any keys the host can put into a set, compared as the host compares
      // them (1 and 1.0 are one key); errors are the host's own.
      [](const pyb::object& all_types, const pyb::object& selected) {
        const pyb::set keys(selected);
        pyb::list out;
        for (pyb::handle t : pyb::iter(all_types)) {
          const int found = PySet_Contains(keys.ptr(), t.ptr());
          if (found < 0) throw pyb::error_already_set();
          if (found) out.append(t);
        }
        return out;
      },
      pyb::arg("all_types"), pyb::arg("selected"),
      "The items of all_types, in their order, that are in selected.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("progress", 10, orvane::py::bind_progress)
