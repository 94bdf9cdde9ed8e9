#include "orvane_infer/models/conv.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include <array>
#include <mutex>

#include "detector/inference_conv.h"

namespace orvane::models {

namespace detail {
TensorStamp stamp_of(const at::Tensor& t) {
  if (!t.defined()) return {};
  // Inference tensors keep no version counter (and cannot change outside
  // inference mode): their storage identifies them.
  return {t.data_ptr(), t.is_inference() ? 0 : t._version()};
}
}  // namespace detail

at::Tensor Conv2dImpl::forward_with(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  const bool zero_padded = c10::holds_alternative<torch::ExpandingArray<2>>(options.padding()) &&
                           c10::holds_alternative<torch::enumtype::kZeros>(options.padding_mode());
  if (!zero_padded) return torch::nn::Conv2dImpl::forward(x);
  // Our layers always pad with zeros by explicit amounts.
  const auto pad = c10::get<torch::ExpandingArray<2>>(options.padding());
  return detector::conv2d(x, w, b, *options.stride(), *pad, *options.dilation(), options.groups());
}

at::Tensor Conv2dImpl::forward(const at::Tensor& x) { return forward_with(x, weight, bias); }

bool inference_form(const torch::nn::Module& m) { return !c10::GradMode::is_enabled() && !m.is_training(); }

std::pair<at::Tensor, at::Tensor> fold_batch_norm(const at::Tensor& weight, const at::Tensor& bias,
                                                  const torch::nn::BatchNorm2dImpl& bn) {
  // Folded in double: the fold itself adds no rounding beyond the final cast.
  const auto f64 = [](const at::Tensor& t) { return t.detach().to(at::kDouble); };
  const at::Tensor scale = f64(bn.weight) / at::sqrt(f64(bn.running_var) + bn.options.eps());
  at::Tensor w = f64(weight) * scale.view({-1, 1, 1, 1});
  at::Tensor b = f64(bn.bias) - f64(bn.running_mean) * scale;
  if (bias.defined()) b = b + f64(bias) * scale;
  return {w.to(weight.scalar_type()).contiguous(), b.to(weight.scalar_type()).contiguous()};
}

namespace {

// The folded weights, refolded first if a source changed; f.mutex held.
void refold_if_changed(detail::FoldedConv& f, Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn) {
  using detail::stamp_of;
  const std::array<detail::FoldedConv::Source, 7> now = {
      stamp_of(conv.weight),       stamp_of(conv.bias),        stamp_of(bn.weight),
      stamp_of(bn.bias),           stamp_of(bn.running_mean),  stamp_of(bn.running_var),
      stamp_of(bn.num_batches_tracked)};
  if (f.weight.defined() && f.sources == now) return;
  // Made outside inference mode so the copy serves under a no-grad guard
  // as well as under inference mode.
  c10::InferenceMode off(false);
  c10::AutoGradMode no_grad(false);
  std::tie(f.weight, f.bias) = fold_batch_norm(conv.weight, conv.bias, bn);
  f.relaid = at::Tensor();
  f.sources = now;
}

}  // namespace

std::pair<at::Tensor, at::Tensor> folded_weights(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn) {
  auto& f = *conv.folded;
  std::lock_guard<std::mutex> lock(f.mutex);
  refold_if_changed(f, conv, bn);
  return {f.weight, f.bias};
}

RelaidWeights folded_weights_relaid(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn,
                                    at::Tensor (*relayout)(const at::Tensor&)) {
  auto& f = *conv.folded;
  std::lock_guard<std::mutex> lock(f.mutex);
  refold_if_changed(f, conv, bn);
  if (!f.relaid.defined()) {
    c10::InferenceMode off(false);
    c10::AutoGradMode no_grad(false);
    f.relaid = relayout(f.weight);
  }
  return {f.weight, f.bias, f.relaid};
}

at::Tensor conv_bn(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn, const at::Tensor& x) {
  if (!c10::GradMode::is_enabled() && !bn.is_training() && bn.options.affine() &&
      bn.options.track_running_stats()) {
    const auto [w, b] = folded_weights(conv, bn);
    return conv.forward_with(x, w, b);
  }
  return bn.forward(conv.forward(x));
}

}  // namespace orvane::models
