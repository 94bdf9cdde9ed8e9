// The segmentation heads' loss and IoU sums. The loss is always reduced in
// 32-bit floats, whatever the logits' type and the mixed-precision policy in
// force; the IoU functions record no gradient graph.
#pragma once

#include <ATen/core/Tensor.h>

#include <utility>

namespace orvane::training_utils {

struct LossParts {
  at::Tensor loss;  // bce_w * bce + dice_w * dice; carries the gradient
  at::Tensor bce;   // unweighted terms, detached (for logging)
  at::Tensor dice;
};

// Binary cross-entropy with logits (mean over every element) plus a soft
// Dice term (1 - mean over channels of the per-channel Dice), for logits and
// 0/1 targets of layout (B, C, H, W).
LossParts bce_dice_loss(const at::Tensor& logits, const at::Tensor& targets, double bce_w, double dice_w,
                        double eps = 1e-6);

// Per-channel (intersection, union) pixel sums of one batch, predictions
// being probs > thresh (strictly). Sums, not ratios: the caller adds them up
// over the whole validation set and divides once.
std::pair<at::Tensor, at::Tensor> iou_stats(const at::Tensor& probs, const at::Tensor& targets, double thresh);

// (inter + eps) / (union + eps) per channel of this batch.
at::Tensor compute_iou(const at::Tensor& probs, const at::Tensor& targets, double thresh, double eps = 1e-6);

}  // namespace orvane::training_utils
