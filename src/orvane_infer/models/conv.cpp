#include "orvane_infer/models/conv.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include <array>
#include <mutex>

namespace orvane::models {

namespace {

// The library sends unstrided 1x1 convolutions of small batches to its
// plain BLAS path with one thread, and also with several threads when a
// single image's map is small (20480 values or fewer: the late stages of the
// tag trunk). There oneDNN on a channels-last map takes half the time
// (EfficientNet-B0's 192->1152 expansion at 7x7, 4 threads: 115 us against
// 250). A 1x1 map (the squeeze-excitation convolutions) stays with the
// library: oneDNN's fixed cost per call is larger than the whole product.
bool library_takes_blas_path(const torch::nn::Conv2dImpl& conv, const at::Tensor& x) {
  const auto& o = conv.options;
  const auto k = *o.kernel_size();
  const auto s = *o.stride();
  const auto d = *o.dilation();
  const bool unstrided_1x1 =
      x.dim() == 4 && x.device().is_cpu() && x.scalar_type() == at::kFloat && !x.is_mkldnn() && x.size(0) < 16 &&
      k[0] == 1 && k[1] == 1 && s[0] == 1 && s[1] == 1 && d[0] == 1 && d[1] == 1 && o.groups() == 1 &&
      c10::holds_alternative<torch::ExpandingArray<2>>(o.padding()) &&
      c10::holds_alternative<torch::enumtype::kZeros>(o.padding_mode()) &&
      at::globalContext().userEnabledMkldnn() && at::hasMKLDNN();
  if (!unstrided_1x1) return false;
  if (at::get_num_threads() == 1) return true;
  return x.size(0) == 1 && x.numel() <= 20480 && x.size(2) * x.size(3) > 1 &&
         x.is_contiguous(at::MemoryFormat::ChannelsLast);
}

}  // namespace

namespace detail {
TensorStamp stamp_of(const at::Tensor& t) {
  if (!t.defined()) return {};
  // Inference tensors keep no version counter (and cannot change outside
  // inference mode): their storage identifies them.
  return {t.data_ptr(), t.is_inference() ? 0 : t._version()};
}
}  // namespace detail

at::Tensor Conv2dImpl::forward_with(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b) {
  if (!c10::GradMode::is_enabled() && library_takes_blas_path(*this, x)) {
    const auto pad = c10::get<torch::ExpandingArray<2>>(options.padding());
    const c10::optional<at::Tensor> bias_opt = b.defined() ? c10::optional<at::Tensor>(b) : c10::nullopt;
    // oneDNN keeps a channels-last input in that layout; anything else goes
    // in contiguous.
    const at::Tensor in = x.is_contiguous(at::MemoryFormat::ChannelsLast) ? x : x.contiguous();
    return at::mkldnn_convolution(in, w, bias_opt, *pad, *options.stride(), *options.dilation(),
                                  options.groups());
  }
  if (w.is_same(weight) && b.is_same(bias)) return torch::nn::Conv2dImpl::forward(x);
  // Our layers always pad with zeros by explicit amounts.
  const auto pad = c10::get<torch::ExpandingArray<2>>(options.padding());
  return at::conv2d(x, w, b, *options.stride(), *pad, *options.dilation(), options.groups());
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
