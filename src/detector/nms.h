// Non-maximum suppression, written out here rather than taken from a vision
// library.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

namespace orvane::detector {

// Greedy suppression: boxes (N, 4) as x1, y1, x2, y2 and scores (N), any
// float type and device. Returns the kept indices by descending score (ties
// keep input order); a box is dropped when its IoU with a kept box is
// greater than `iou_threshold`.
std::vector<int64_t> nms(const at::Tensor& boxes, const at::Tensor& scores, double iou_threshold);

// IoU of two x1, y1, x2, y2 boxes (0 when both are empty).
double box_iou(const float* a, const float* b);

struct NmsOptions {
  double conf = 0.25;      // minimum class confidence
  double iou = 0.7;        // suppression threshold
  bool agnostic = false;   // one suppression across all classes
  int64_t max_det = 300;   // detections kept per image
  int64_t max_nms = 30000; // highest-scoring candidates that enter suppression
  double max_wh = 7680;    // class offset that keeps classes apart
  int64_t nm = 0;          // trailing mask coefficients per prediction
};

// prediction (B, 4 + nc + nm, A) with boxes as xywh: per image a (n, 6 + nm)
// tensor of x1, y1, x2, y2, confidence, class id, mask coefficients, best
// first. Each candidate takes its best class only. A candidate with a value
// that is not finite (NaN or an infinity in its box, scores or mask
// coefficients, as a damaged network gives) is never kept; with `nonfinite`
// given, it receives per image the number of such candidates.
std::vector<at::Tensor> non_max_suppression(const at::Tensor& prediction, const NmsOptions& options,
                                            std::vector<int64_t>* nonfinite = nullptr);

// xywh (centre, size) to x1, y1, x2, y2 along the last dimension.
at::Tensor xywh2xyxy(const at::Tensor& x);

}  // namespace orvane::detector
