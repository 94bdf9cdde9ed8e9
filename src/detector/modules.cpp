#include "detector/modules.h"

#include "detector/activation.h"
#include "detector/inference_conv.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/nn/functional/pooling.h>
#include <torch/nn/functional/upsampling.h>

#include <cmath>

namespace orvane::detector {

namespace {
thread_local FlopCounter* t_counter = nullptr;
}

FlopCounter::FlopCounter() : previous_(t_counter) { t_counter = this; }
FlopCounter::~FlopCounter() { t_counter = previous_; }

void count_conv_flops(const at::Tensor& weight, const at::Tensor& input, const at::Tensor& output,
                      bool transposed) {
  FlopCounter* c = t_counter;
  if (!c) return;
  // One multiply-add per weight element per output (or, transposed, input)
  // position, counted as two operations.
  const double kernel = static_cast<double>(weight.size(2) * weight.size(3));
  double macs;
  if (transposed) {
    macs = static_cast<double>(input.numel()) * static_cast<double>(weight.size(1)) * kernel;
  } else {
    macs = static_cast<double>(output.numel()) * static_cast<double>(weight.size(1)) * kernel;
  }
  c->add(2.0 * macs);
}

int64_t autopad(int64_t k, int64_t d) {
  if (d > 1) k = d * (k - 1) + 1;
  return k / 2;
}

ConvImpl::ConvImpl(int64_t c1, int64_t c2, int64_t k, int64_t s, int64_t p, int64_t g, int64_t d, bool act)
    : act_(act), s_(s), p_(p < 0 ? autopad(k, d) : p), g_(g), d_(d) {
  p = p_;
  conv = register_module(
      "conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(c1, c2, k).stride(s).padding(p).groups(g).dilation(d).bias(false)));
  bn = register_module("bn", torch::nn::BatchNorm2d(torch::nn::BatchNormOptions(c2).eps(1e-3).momentum(0.03)));
}

at::Tensor ConvImpl::forward(const at::Tensor& x) {
  at::Tensor y;
  if (fused_w_.defined()) {
    y = detector::conv2d(x, fused_w_, fused_b_, {s_, s_}, {p_, p_}, {d_, d_}, g_);
    count_conv_flops(fused_w_, x, y);
  } else {
    y = bn->forward(conv->forward(x));
    count_conv_flops(conv->weight, x, y);
  }
  if (!act_) return y;
  // Without gradients y is a fresh tensor nobody else holds: the fast SiLU
  // may overwrite it. Training keeps the library's (autograd records it).
  if (!c10::GradMode::is_enabled()) {
    detector::silu_in_place(y);
    return y;
  }
  return at::silu(y);
}

void ConvImpl::fuse() {
  at::NoGradGuard no_grad;
  at::Tensor scale = bn->weight / at::sqrt(bn->running_var + bn->options.eps());
  // Channels-last like the activations at inference: the convolution would
  // otherwise copy the weights into that layout on every call.
  fused_w_ = (conv->weight * scale.view({-1, 1, 1, 1})).contiguous(at::MemoryFormat::ChannelsLast);
  fused_b_ = (bn->bias - bn->running_mean * scale).contiguous();
}

BottleneckImpl::BottleneckImpl(int64_t c1, int64_t c2, bool shortcut, int64_t g, int64_t k1, int64_t k2, double e)
    : add_(shortcut && c1 == c2) {
  const auto c_ = static_cast<int64_t>(static_cast<double>(c2) * e);
  cv1 = register_module("cv1", Conv(c1, c_, k1, 1));
  cv2 = register_module("cv2", Conv(c_, c2, k2, 1, -1, g));
}

at::Tensor BottleneckImpl::forward(const at::Tensor& x) {
  at::Tensor y = cv2->forward(cv1->forward(x));
  return add_ ? x + y : y;
}

C2fImpl::C2fImpl(int64_t c1, int64_t c2, int64_t n, bool shortcut, int64_t g, double e)
    : c_(static_cast<int64_t>(static_cast<double>(c2) * e)) {
  cv1 = register_module("cv1", Conv(c1, 2 * c_, 1, 1));
  cv2 = register_module("cv2", Conv((2 + n) * c_, c2, 1));
  m = register_module("m", torch::nn::ModuleList());
  for (int64_t i = 0; i < n; ++i) m->push_back(Bottleneck(c_, c_, shortcut, g, 3, 3, 1.0));
}

at::Tensor C2fImpl::forward(const at::Tensor& x) {
  std::vector<at::Tensor> y = cv1->forward(x).chunk(2, 1);
  for (const auto& b : *m) y.push_back(b->as<BottleneckImpl>()->forward(y.back()));
  return cv2->forward(at::cat(y, 1));
}

SPPFImpl::SPPFImpl(int64_t c1, int64_t c2, int64_t k) : k_(k) {
  const int64_t c_ = c1 / 2;
  cv1 = register_module("cv1", Conv(c1, c_, 1, 1));
  cv2 = register_module("cv2", Conv(c_ * 4, c2, 1, 1));
}

at::Tensor SPPFImpl::forward(const at::Tensor& x) {
  at::Tensor a = cv1->forward(x);
  auto pool = [this](const at::Tensor& t) { return at::max_pool2d(t, {k_, k_}, {1, 1}, {k_ / 2, k_ / 2}); };
  at::Tensor b = pool(a);
  at::Tensor c = pool(b);
  at::Tensor d = pool(c);
  return cv2->forward(at::cat({a, b, c, d}, 1));
}

at::Tensor UpsampleImpl::forward(const at::Tensor& x) {
  const int64_t h = static_cast<int64_t>(std::floor(static_cast<double>(x.size(2)) * scale_));
  const int64_t w = static_cast<int64_t>(std::floor(static_cast<double>(x.size(3)) * scale_));
  if (mode_ == "bilinear") return at::upsample_bilinear2d(x, {h, w}, false);
  return at::upsample_nearest2d(x, {h, w});
}

at::Tensor ConcatImpl::forward(const std::vector<at::Tensor>& xs) { return at::cat(xs, dim_); }

}  // namespace orvane::detector
