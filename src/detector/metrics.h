// Validation metrics of detection and segmentation: predictions matched to
// ground truth at the ten IoU thresholds 0.50:0.05:0.95, per-class average
// precision with COCO's 101-point interpolation, precision and recall at the
// confidence of best mean F1, and the fitness that picks the best epoch.
#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <vector>

namespace orvane::detector {

inline constexpr int kIouThresholds = 10;

// The thresholds 0.50, 0.55, ..., 0.95.
std::vector<double> iou_thresholds();

// For each prediction and threshold, whether it is a true positive: greedy
// one-to-one matching on IoU (highest first) between predictions and
// ground truths of the same class. iou (n_gt, n_pred), classes as given.
// Returns (n_pred, 10) bool.
at::Tensor match_predictions(const at::Tensor& pred_classes, const at::Tensor& true_classes, const at::Tensor& iou);

// IoU between every pair of x1, y1, x2, y2 boxes: (n, 4) x (m, 4) -> (n, m).
at::Tensor box_iou_matrix(const at::Tensor& a, const at::Tensor& b);
// IoU between binary masks flattened to rows: (n, HW) x (m, HW) -> (n, m).
at::Tensor mask_iou_matrix(const at::Tensor& a, const at::Tensor& b);

// Average precision of one precision/recall curve (recall ascending) with
// COCO's rule: the precision envelope sampled at recall 0, 0.01, ..., 1.
double average_precision_101(const std::vector<double>& recall, const std::vector<double>& precision);

// Statistics gathered over a validation set, one entry per prediction.
struct MatchStats {
  std::vector<std::array<bool, kIouThresholds>> tp;
  std::vector<double> conf;
  std::vector<int64_t> pred_cls;
  std::vector<int64_t> target_cls;  // one entry per ground-truth object
  // Appends the predictions and targets of one image: tp (n_pred, 10) bool,
  // conf (n_pred), pred_cls (n_pred), target_cls (n_gt).
  void add(const at::Tensor& tp, const at::Tensor& conf, const at::Tensor& pred_cls, const at::Tensor& target_cls);
};

struct ClassMetrics {
  double mp = 0, mr = 0, map50 = 0, map = 0;  // means over the classes that have ground truth
  std::vector<int64_t> classes;               // those classes
  std::vector<double> p, r, ap50, ap;         // per class, same order
};

// Per-class AP at every threshold, precision and recall at the confidence
// where the classes' mean F1 (lightly smoothed) is highest.
ClassMetrics ap_per_class(const MatchStats& stats);

// 0.1 mAP50 + 0.9 mAP50-95.
inline double fitness(const ClassMetrics& m) { return 0.1 * m.map50 + 0.9 * m.map; }

}  // namespace orvane::detector
