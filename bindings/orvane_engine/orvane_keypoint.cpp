// orvane_engine.orvane_keypoint.train_keypoint_seg: train(images, log_fn=print, classes=None)
// of the keypoint head (filled disks).
#include "common/registry.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/seg_head_binding.h"

namespace orvane::py {
namespace {

void bind_train_keypoint_seg(pybind11::module_& m) {
  m.doc() = "The keypoint head (filled disks), trained by the shared segmentation loop.";
  // Only the training function and the docstring belong to this head. The argument handling for
  // log_fn and classes comes from def_seg_head_train, so a change there also reaches the polygon
  // and polyline segmentation heads.
  def_seg_head_train(m, &::orvane::orvane_keypoint::train,
                     "train(images, log_fn=print, classes=None): train the head; returns its best checkpoint's path.");
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_keypoint.train_keypoint_seg", 61, orvane::py::bind_train_keypoint_seg)
