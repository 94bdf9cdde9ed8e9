// Training losses of the YOLOv8-style heads: the task-aligned assigner that
// picks the anchors responsible for each ground-truth box, CIoU box loss,
// distribution focal loss (DFL) on the box-side distributions, BCE class
// loss and, for segmentation, the prototype mask loss.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

#include "detector/head.h"

namespace orvane::detector {

// IoU of boxes broadcast along the last dimension (4 values each). xywh:
// centre and size, else corners. With ciou, the complete IoU: IoU minus the
// normalised centre distance and the aspect-ratio term. Returns (..., 1).
at::Tensor bbox_iou(const at::Tensor& box1, const at::Tensor& box2, bool xywh = true, bool ciou = false,
                    double eps = 1e-7);

// Distribution focal loss: pred_dist (n, reg_max) logits, target (n) a
// distance in bins (0 <= t < reg_max - 1). Cross-entropy against the two
// neighbouring bins weighted by closeness. Returns (n / 4, 1) after the
// mean over the four sides when target is (m, 4) and pred (m * 4, reg_max).
at::Tensor df_loss(const at::Tensor& pred_dist, const at::Tensor& target);

struct AssignerOptions {
  int64_t topk = 10;
  int64_t num_classes = 80;
  double alpha = 0.5;
  double beta = 6.0;
  double eps = 1e-9;
};

struct Assignment {
  at::Tensor target_labels;  // (b, A) long
  at::Tensor target_bboxes;  // (b, A, 4) xyxy
  at::Tensor target_scores;  // (b, A, nc), normalised alignment on the target class
  at::Tensor fg_mask;        // (b, A) bool
  at::Tensor target_gt_idx;  // (b, A) long: index of the assigned box in its image
};

// pd_scores (b, A, nc) probabilities, pd_bboxes (b, A, 4) xyxy pixels,
// anc_points (A, 2) pixels, gt_labels (b, n, 1), gt_bboxes (b, n, 4) xyxy
// pixels, mask_gt (b, n, 1) real-box mask (padding rows are 0).
Assignment task_aligned_assign(const AssignerOptions& o, const at::Tensor& pd_scores, const at::Tensor& pd_bboxes,
                               const at::Tensor& anc_points, const at::Tensor& gt_labels,
                               const at::Tensor& gt_bboxes, const at::Tensor& mask_gt);

// Per-anchor mask: anchors whose point lies strictly inside the box, (b, n, A).
at::Tensor select_candidates_in_gts(const at::Tensor& xy_centers, const at::Tensor& gt_bboxes, double eps = 1e-9);

struct LossGains {
  double box = 7.5;
  double cls = 0.5;
  double dfl = 1.5;
};

// A training batch's targets: one row per object.
struct BatchTargets {
  at::Tensor batch_idx;  // (N) float, the image in the batch
  at::Tensor cls;        // (N) float
  at::Tensor bboxes;     // (N, 4) normalised xywh
  // Segmentation: overlap masks (B, mh, mw), each pixel the 1-based index of
  // the object of its image (0: background), or per-object masks (N, mh, mw).
  at::Tensor masks;
};

struct LossResult {
  at::Tensor total;  // scalar to back-propagate (sum of the parts x batch size)
  at::Tensor parts;  // detached: box, [seg,] cls, dfl
};

// Per-object target masks (k, h, w), 0/1, taken to the prototype grid
// (mh, mw) with pixel centres kept: a grid cell covers the block of target
// cells whose centre is its own, so a smaller grid gets the block's share of
// object cells (a soft target at the edges) and a larger one is interpolated
// bilinearly. Point sampling the nearest cell instead takes the block's
// top-left cell, and the masks learned sit up and left of their objects by
// (ratio - 1) / 2 target cells. Returns (k, mh, mw) floats.
at::Tensor masks_to_proto_grid(const at::Tensor& masks, int64_t mh, int64_t mw);

// The loss of one batch from the head's raw training output.
// `model_strides` are the head's level strides.
LossResult detection_loss(const HeadOutput& out, const BatchTargets& targets, const std::vector<double>& strides,
                          int64_t nc, const LossGains& gains = {}, int64_t topk = 10);
LossResult segmentation_loss(const HeadOutput& out, const BatchTargets& targets, const std::vector<double>& strides,
                             int64_t nc, bool overlap, const LossGains& gains = {}, int64_t topk = 10);

}  // namespace orvane::detector
