// orvane_engine.orvane_polygon_seg.train_polygon_seg: train(images, log_fn=print, classes=None)
// of the polygon head as a segmentation network (filled polygons).
#include "common/registry.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/seg_head_binding.h"

namespace orvane::py {
namespace {

void bind_train_polygon_seg(pybind11::module_& m) {
  m.doc() = "The polygon head as a segmentation network (filled polygons), trained by the shared segmentation loop.";
  def_seg_head_train(m, &::orvane::orvane_polygon_seg::train,
                     "train(images, log_fn=print, classes=None): train the head; returns its best checkpoint's path.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_polygon_seg.train_polygon_seg", 61, orvane::py::bind_train_polygon_seg)
