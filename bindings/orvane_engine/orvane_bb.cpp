// orvane_engine.orvane_bb.train_bbox and orvane_engine.orvane_polygon.train_polygon:
// the two YOLO head trainers.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/convert.h"
#include "common/registry.h"
#include "image_records.h"
#include "orvane_engine/orvane_bb/train_bbox.h"
#include "orvane_engine/orvane_polygon/train_polygon.h"

namespace orvane::py {
namespace {

using TrainFn = std::string (*)(const std::vector<data::ImageRecord>&, const LogFn&);

// Both heads register through this one helper, so their Python signatures stay identical. fn is a
// plain function pointer captured by value, so the registered lambda does not depend on this
// call's frame.
void def_train(pyb::module_& m, TrainFn fn, const char* doc) {
  m.def(
      "train",
      [fn](const pyb::iterable& images, const pyb::object& log_fn) {
        // Reading the records and looking up print both touch Python objects, so they come before
        // the GIL is released.
        const std::vector<data::ImageRecord> records = image_records_from_py(images);
        // The host's default log callable is its own print.
        const LogFn log = to_log_fn(log_fn.is_none() ? pyb::module_::import("builtins").attr("print") : log_fn);
        // records and log are captured by reference; both live in this frame until the trainer has
        // returned its path, which becomes a Python str only once the GIL is held again.
        return without_gil([&] { return fn(records, log); });
      },
      pyb::arg("images"), pyb::arg("log_fn") = pyb::none(), doc);
}

void bind_train_bbox(pyb::module_& m) {
  m.doc() = "The bounding-box head, trained through the detector layer.";
  def_train(m, &orvane_bb::train,
            "Trains the bounding-box head into BBOX_SAVE_DIR; returns the path of train/weights/best.pt.");
}

void bind_train_polygon(pyb::module_& m) {
  m.doc() = "The polygon head as a YOLO instance segmenter, trained through the detector layer.";
  def_train(m, &orvane_polygon::train,
            "Trains the YOLO polygon head into POLYGON_SAVE_DIR; returns the path of train/weights/best.pt.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_bb.train_bbox", 61, orvane::py::bind_train_bbox)
ORVANE_PY_SUBMODULE("orvane_polygon.train_polygon", 61, orvane::py::bind_train_polygon)
