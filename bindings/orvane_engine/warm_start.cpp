// orvane_engine.warm_start: warm-start records, base-bundle lookup and the
// YOLO initialiser (the segmentation and tag initialisers hand networks to
// the C++ trainers and have no Python form).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <string>
#include <vector>

#include "common/convert.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::py {
namespace {

// Words the error for a value that has no Python form: refused("tensor") gives "a record cannot
// hold a tensor".
std::string refused(const char* type_name) { return std::string("a record cannot hold a ") + type_name; }

void bind_warm_start(pyb::module_& m) {
  m.doc() = "Warm starts from a base bundle: per-head records and the YOLO initial checkpoints.";
  m.attr("RECORD_NAME") = warm_start::RECORD_NAME;
  // An Incompatible thrown by C++ code arrives in Python as this class. It derives straight from
  // Exception, so an except clause for ValueError or RuntimeError does not catch it.
  pyb::register_exception<warm_start::Incompatible>(m, "Incompatible", PyExc_Exception);

  m.def("base_dir", &warm_start::base_dir, "The unpacked base-bundle folder of this run, or ''.");
  m.def("heads_in", &warm_start::heads_in, pyb::arg("root"),
        "The heads whose model file exists under root, in training order.");
  m.def("clear_record", &warm_start::clear_record, pyb::arg("save_dir"),
        "Deletes warm_start.json in save_dir; errors are ignored.");
  // The file is read anew at each call, so the caller may change the returned objects without
  // affecting a later call.
  m.def(
      "read_record",
      [](const std::string& save_dir) { return value_to_python(warm_start::read_record(save_dir), refused); },
      pyb::arg("save_dir"), "The parsed warm_start.json of save_dir, or None.");
  m.def(
      "summarize",
      [](const std::vector<std::string>& plan, const std::map<std::string, std::string>& head_dirs, bool active) {
        // Wrapped in a Value so that the same converter and the same refusal text serve here as in
        // read_record.
        return value_to_python(Value(warm_start::summarize(plan, head_dirs, active)), refused);
      },
      pyb::arg("plan"), pyb::arg("head_dirs"), pyb::arg("active"),
      "One warm-start record per planned head, in plan order.");
  // All arguments after head are keyword-only, so the neighbouring texts default_model, knob and
  // save_dir cannot be swapped by position.
  m.def(
      "init_yolo",
      [](const std::string& head, const std::vector<std::string>& label_names, const std::string& default_model,
         const std::string& knob, const std::string& save_dir, const pyb::object& log_fn) {
        // Wrapped while the GIL is held, because log_fn is a Python object; init_yolo itself then
        // runs without the GIL and sees only C++ values and this wrapper.
        const LogFn log = to_log_fn(log_fn);
        return without_gil(
            [&] { return warm_start::init_yolo(head, label_names, default_model, knob, save_dir, log); });
      },
      pyb::arg("head"), pyb::kw_only(), pyb::arg("label_names"), pyb::arg("default_model"), pyb::arg("knob"),
      pyb::arg("save_dir"), pyb::arg("log_fn"),
      "The initial model of a YOLO head: a warm-start checkpoint path, or default_model.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("warm_start", 50, orvane::py::bind_warm_start)
