/*
 * Computes the training loss and the overlap counts from tensors of layout (B, C, H, W). Summing
 * over dimensions 0, 2 and 3 merges the batch and its pixels and leaves one value per channel. The
 * IoU functions share inter_union on thresholded masks, while the loss works on the raw
 * probabilities so that its Dice term has a gradient.
 */
#include "orvane_engine/training_utils/seg_loss.h"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <torch/autograd.h>
#include <torch/utils.h>

namespace orvane::training_utils {
namespace {

// Switches mixed precision off for the device type of `t` while it lives, so
// the loss math runs in the types we convert to, not the autocast policy's.
class NoAutocast {
 public:
  explicit NoAutocast(const at::Tensor& t) : cuda_(t.is_cuda()) {
    // Kept because the caller may be inside an autocast scope of its own, which must resume after
    // the loss.
    was_ = cuda_ ? at::autocast::is_enabled() : at::autocast::is_cpu_enabled();
    set(false);
  }
  ~NoAutocast() { set(was_); }
  NoAutocast(const NoAutocast&) = delete;
  NoAutocast& operator=(const NoAutocast&) = delete;

 private:
  void set(bool on) {
    if (cuda_) {
      at::autocast::set_enabled(on);
    } else {
      at::autocast::set_cpu_enabled(on);
    }
  }
  bool cuda_;
  bool was_;
};

std::pair<at::Tensor, at::Tensor> inter_union(const at::Tensor& probs, const at::Tensor& targets, double thresh) {
  const at::Tensor preds = probs.gt(thresh).to(at::kFloat);
  const at::Tensor prod = preds * targets;
  const at::Tensor inter = prod.sum({0, 2, 3});
  // With 0/1 targets, a pixel set in both masks counts 1 + 1 - 1 = 1, not 2.
  const at::Tensor uni = (preds + targets - prod).sum({0, 2, 3});
  return {inter, uni};
}

}  // namespace

LossParts bce_dice_loss(const at::Tensor& logits, const at::Tensor& targets, double bce_w, double dice_w,
                        double eps) {
  NoAutocast no_amp(logits);
  const at::Tensor x = logits.to(at::kFloat);
  const at::Tensor t = targets.to(at::kFloat);
  const at::Tensor bce = at::binary_cross_entropy_with_logits(x, t);
  const at::Tensor probs = at::sigmoid(x);
  const at::Tensor inter = (probs * t).sum({0, 2, 3});
  const at::Tensor psum = probs.sum({0, 2, 3});
  const at::Tensor tsum = t.sum({0, 2, 3});
  // An overlap of 30 with sums of 50 and 50 scores about 60 / 100 = 0.6; with all three at 0 the
  // score is eps / eps = 1.
  const at::Tensor dice_per_c = (2.0 * inter + eps) / (psum + tsum + eps);
  const at::Tensor dice = 1.0 - dice_per_c.mean();
  return {bce_w * bce + dice_w * dice, bce.detach(), dice.detach()};
}

std::pair<at::Tensor, at::Tensor> iou_stats(const at::Tensor& probs, const at::Tensor& targets, double thresh) {
  torch::NoGradGuard no_grad;
  return inter_union(probs, targets, thresh);
}

at::Tensor compute_iou(const at::Tensor& probs, const at::Tensor& targets, double thresh, double eps) {
  torch::NoGradGuard no_grad;
  auto [inter, uni] = inter_union(probs, targets, thresh);
  // A channel empty in both masks therefore gives 1 here.
  return (inter + eps) / (uni + eps);
}

}  // namespace orvane::training_utils
