// orvane_engine.orvane_polyline.train_polyline_seg: train(images, log_fn=print, classes=None)
// of the polyline head (open thick lines).
#include "common/registry.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "orvane_engine/seg_head_binding.h"

namespace orvane::py {
namespace {

void bind_train_polyline_seg(pybind11::module_& m) {
  m.doc() = "The polyline head (open thick lines), trained by the shared segmentation loop.";
  def_seg_head_train(m, &::orvane::orvane_polyline::train,
                     "train(images, log_fn=print, classes=None): train the head; returns its best checkpoint's path.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_polyline.train_polyline_seg", 61, orvane::py::bind_train_polyline_seg)
