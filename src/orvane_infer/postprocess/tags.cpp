/*
 * Turns the tag logits of one image into detections. Sigmoid probabilities and a mask of finite
 * logits are brought to the CPU as flat arrays, and one index walks both along with tag_names and,
 * if thresholds come as a list, the per-tag values.
 */
#include <ATen/ATen.h>
#include <ATen/core/grad_mode.h>

#include <vector>

#include "common/errors.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

std::vector<Detection> decode_tags(const at::Tensor& logits,
                                   const std::vector<std::string>& tag_names,
                                   const TagThresholds& thresh) {
  at::NoGradGuard no_grad;
  // Every size-1 dimension goes, but a single tag stays a vector of one.
  at::Tensor probs = at::sigmoid(logits.detach()).squeeze().to(at::kCPU).to(at::kDouble);
  if (probs.dim() == 0) probs = probs.reshape({1});
  if (probs.dim() != 1) {
    std::string shape;
    for (int64_t s : logits.sizes()) shape += (shape.empty() ? "" : ", ") + std::to_string(s);
    throw ValueError("decode_tags expects the logits of one image, of shape (1, T) or (T,), got (" +
                     shape + ")");
  }
  // The loop reads elements through a raw pointer, so they must lie side by side; probs has to
  // outlive p.
  probs = probs.contiguous();
  const double* p = probs.data_ptr<double>();
  // A logit that is NaN or an infinity is no score: that tag is never given.
  const at::Tensor finite = at::isfinite(logits.detach()).reshape({-1}).to(at::kCPU).contiguous();
  const bool* ok = finite.data_ptr<bool>();
  const int64_t n_probs = probs.size(0);
  const std::vector<double>* per_tag = std::get_if<std::vector<double>>(&thresh);

  std::vector<Detection> out;
  for (size_t i = 0; i < tag_names.size(); ++i) {
    // Surplus logits are ignored; a name without a logit raises, even if earlier tags already
    // passed.
    if (static_cast<int64_t>(i) >= n_probs) {
      throw IndexError("index " + std::to_string(i) + " is out of bounds for axis 0 with size " +
                       std::to_string(n_probs));
    }
    double t;
    if (per_tag) {
      if (i >= per_tag->size()) throw IndexError("list index out of range");
      t = (*per_tag)[i];
    } else {
      t = std::get<double>(thresh);
    }
    // The comparison is strict: a logit of 0 gives 0.5, which a threshold of 0.5 rejects.
    if (ok[i] && p[i] > t) out.push_back(tag_detection(tag_names[i], p[i]));
  }
  return out;
}

}  // namespace orvane::postprocess
