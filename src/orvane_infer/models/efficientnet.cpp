#include "orvane_infer/models/efficientnet.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include "orvane_infer/models/activation.h"
#include "orvane_infer/models/conv.h"
#include "orvane_infer/models/layers.h"
#include "orvane_infer/models/seq.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvane::models {

using detail::batch_norm;
using detail::conv2d;

namespace {

// conv + BN (+ SiLU): the trunk's conv-norm-activation unit.
Seq conv_bn(int64_t in, int64_t out, int64_t k, int64_t stride = 1,
                              int64_t groups = 1, bool act = true) {
  Seq s(conv2d(in, out, k, stride, groups), batch_norm(out));
  if (act) s->push_back(torch::nn::SiLU());
  return s;
}

// Squeeze-and-excitation with 1x1 convs `fc1`, `fc2` (biased).
struct SqueezeExcitationImpl : torch::nn::Module {
  SqueezeExcitationImpl(int64_t ch, int64_t squeeze) {
    fc1 = register_module("fc1", conv2d(ch, squeeze, 1, 1, 1, /*bias=*/true));
    fc2 = register_module("fc2", conv2d(squeeze, ch, 1, 1, 1, /*bias=*/true));
  }
  at::Tensor forward(const at::Tensor& x) {
    if (inference_form(*this) && fused_kind(x)) return fused(x);
    auto s = at::adaptive_avg_pool2d(x, {1, 1});
    return x * at::sigmoid(fc2->forward(at::silu(fc1->forward(s))));
  }
  Conv2d fc1{nullptr};
  Conv2d fc2{nullptr};

 private:
  static bool fused_kind(const at::Tensor& x) {
    return x.dim() == 4 && x.device().is_cpu() && x.scalar_type() == at::kFloat && x.numel() > 0 &&
           x.is_contiguous(at::MemoryFormat::ChannelsLast);
  }

  // Inference on a channels-last map in three passes instead of seven
  // library calls (pool, two convolutions, two activations, a product),
  // each of which starts the threads on a map of a few thousand values:
  // the channel means (summed in double), the two small matrix-vector
  // products with their activations, the channel scaling.
  at::Tensor fused(const at::Tensor& x) {
    const int64_t n = x.size(0), c = x.size(1), hw = x.size(2) * x.size(3);
    const int64_t sq = fc1->weight.size(0);
    const at::Tensor w1 = fc1->weight.detach().reshape({sq, c}).contiguous();
    const at::Tensor w2 = fc2->weight.detach().reshape({c, sq}).contiguous();
    const at::Tensor b1 = fc1->bias.detach().contiguous(), b2 = fc2->bias.detach().contiguous();
    at::Tensor scale = at::empty({n, c}, x.options());
    const float* xp = x.data_ptr<float>();
    float* sp = scale.data_ptr<float>();
    for (int64_t b = 0; b < n; ++b) {
      std::vector<double> sum(static_cast<size_t>(c), 0.0);
      const float* img = xp + b * hw * c;
      at::parallel_for(0, c, std::max<int64_t>(8, 16384 / std::max<int64_t>(1, hw)), [&](int64_t c0, int64_t c1) {
        for (int64_t p = 0; p < hw; ++p) {
          const float* px = img + p * c;
          for (int64_t k = c0; k < c1; ++k) sum[static_cast<size_t>(k)] += px[k];
        }
      });
      at::Tensor mean = at::empty({1, c}, x.options());
      float* mp = mean.data_ptr<float>();
      for (int64_t k = 0; k < c; ++k) mp[k] = static_cast<float>(sum[static_cast<size_t>(k)] / static_cast<double>(hw));
      at::Tensor h = at::addmm(b1.view({1, sq}), mean, w1.t());
      silu_in_place(h);
      at::Tensor g = at::addmm(b2.view({1, c}), h, w2.t());
      sigmoid_in_place(g);
      std::memcpy(sp + b * c, g.data_ptr<float>(), static_cast<size_t>(c) * sizeof(float));
    }
    at::Tensor out = at::empty_like(x, at::MemoryFormat::ChannelsLast);
    float* op = out.data_ptr<float>();
    at::parallel_for(0, n * hw, std::max<int64_t>(1, 16384 / c), [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        const float* s = sp + (p / hw) * c;
        const float* in = xp + p * c;
        float* o = op + p * c;
        for (int64_t k = 0; k < c; ++k) o[k] = in[k] * s[k];
      }
    });
    return out;
  }
};
TORCH_MODULE(SqueezeExcitation);

// Inverted residual block; the residual path drops whole samples with
// probability `drop_prob` while training (stochastic depth), never in eval.
struct MBConvImpl : torch::nn::Module {
  MBConvImpl(int64_t in, int64_t out, int64_t expand, int64_t k, int64_t stride, double drop)
      : use_residual(stride == 1 && in == out), drop_prob(drop) {
    const int64_t mid = in * expand;
    block = register_module("block", Seq());
    if (mid != in) block->push_back(conv_bn(in, mid, 1));
    block->push_back(conv_bn(mid, mid, k, stride, mid));
    block->push_back(SqueezeExcitation(mid, std::max<int64_t>(1, in / 4)));
    block->push_back(conv_bn(mid, out, 1, 1, 1, /*act=*/false));
  }
  at::Tensor forward(const at::Tensor& x) {
    auto y = block->forward(x);
    if (!use_residual) return y;
    if (is_training() && drop_prob > 0.0) {
      const double keep = 1.0 - drop_prob;
      std::vector<int64_t> shape(static_cast<size_t>(y.dim()), 1);
      shape[0] = y.size(0);
      auto noise = at::empty(shape, y.options()).bernoulli_(keep);
      if (keep > 0.0) noise.div_(keep);
      y = y * noise;
    }
    return y + x;
  }
  bool use_residual;
  double drop_prob;
  Seq block{nullptr};
};
TORCH_MODULE(MBConv);

struct StageSpec {
  int64_t expand, kernel, stride, in, out, layers;
};

}  // namespace

EfficientNetB0Impl::EfficientNetB0Impl() {
  static const StageSpec stages[] = {
      {1, 3, 1, 32, 16, 1},  {6, 3, 2, 16, 24, 2},  {6, 5, 2, 24, 40, 2},   {6, 3, 2, 40, 80, 3},
      {6, 5, 1, 80, 112, 3}, {6, 5, 2, 112, 192, 4}, {6, 3, 1, 192, 320, 1}};
  const double stochastic_depth = 0.2;
  int64_t total = 0;
  for (const auto& s : stages) total += s.layers;

  features = register_module("features", Seq());
  features->push_back(conv_bn(3, 32, 3, 2));
  int64_t block_id = 0;
  for (const auto& s : stages) {
    Seq stage;
    for (int64_t l = 0; l < s.layers; ++l) {
      const double p = stochastic_depth * static_cast<double>(block_id) / static_cast<double>(total);
      stage->push_back(MBConv(l == 0 ? s.in : s.out, s.out, s.expand, s.kernel,
                              l == 0 ? s.stride : 1, p));
      ++block_id;
    }
    features->push_back(stage);
  }
  features->push_back(conv_bn(320, 1280, 1));
  avgpool = register_module("avgpool", torch::nn::AdaptiveAvgPool2d(1));

  for (auto& m : modules(/*include_self=*/false)) {
    if (auto* c = m->as<torch::nn::Conv2d>()) {
      torch::nn::init::kaiming_normal_(c->weight, 0.0, torch::kFanOut);
      if (c->bias.defined()) torch::nn::init::zeros_(c->bias);
    } else if (auto* bn = m->as<torch::nn::BatchNorm2d>()) {
      torch::nn::init::ones_(bn->weight);
      torch::nn::init::zeros_(bn->bias);
    }
  }
}

at::Tensor EfficientNetB0Impl::forward(const at::Tensor& x) {
  return at::flatten(avgpool->forward(features->forward(x)), 1);
}

}  // namespace orvane::models
