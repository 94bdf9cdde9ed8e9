/*
 * Builds a convolutional trunk of inverted residual blocks from a stage table and reduces each
 * image to one pooled feature vector. In eval mode with gradients off, a block given a
 * channels-last float CPU map takes a fused path: expansion, a depthwise kernel that also returns
 * channel means, channel scales computed from those means, then projection. Other inputs, or a
 * batch norm that cannot fold, go through the block's registered layers. Both paths draw on the
 * same parameters, but the fused one reads cached copies that are remade when a source tensor
 * changes.
 */
#include "orvane_infer/models/efficientnet.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/nn/init.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include "detector/activation.h"
#include "orvane_infer/models/conv.h"
#include "orvane_infer/models/depthwise.h"
#include "orvane_infer/models/layers.h"
#include "orvane_infer/models/seq.h"

#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane::models {

using detail::batch_norm;
using detail::conv2d;

namespace {

// conv + BN (+ SiLU): the trunk's conv-norm-activation unit.
Seq conv_bn(int64_t in, int64_t out, int64_t k, int64_t stride = 1,
                              int64_t groups = 1, bool act = true) {
  // The convolution must stay child 0 and the batch norm child 1, since conv_and_norm picks them
  // by position.
  Seq s(conv2d(in, out, k, stride, groups), batch_norm(out));
  if (act) s->push_back(torch::nn::SiLU());
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, int64_t n) {
  // Two running sums let one multiply-add start before the previous one has finished. With n = 44,
  // two steps of 16, one of 8 and four single elements cover the vector.
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  // The aligned store below faults on an address that is not a multiple of 32, hence the alignas.
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
  float s = 0.0f;
  for (float v : lanes) s += v;
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y += a * x over n elements, with unaligned loads so that any row of a matrix can be passed.
__attribute__((target("avx2,fma"))) void axpy_avx2(float* y, float a, const float* x, int64_t n) {
  const __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}
#endif

float dot(const float* a, const float* b, int64_t n) {
#if defined(__x86_64__)
  // The vector version adds in another order than the loop below, so the two can differ in the
  // last bits.
  if (detector::cpu_has_avx2_fma()) return dot_avx2(a, b, n);
#endif
  float s = 0.0f;
  for (int64_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void axpy(float* y, float a, const float* x, int64_t n) {
#if defined(__x86_64__)
  if (detector::cpu_has_avx2_fma()) return axpy_avx2(y, a, x, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// The excitation's two weight matrices laid out for its matrix-vector
// products, and what they were made from (remade when a source changes).
struct SeWeights {
  // Guards the fields below; SqueezeExcitationImpl::weights takes it to compare, rebuild and hand
  // out the tensors.
  std::mutex mutex;
  std::array<detail::TensorStamp, 4> sources{};
  at::Tensor w1, b1, w2t, b2;  // [sq, c], [sq], [sq, c], [c]
};

// Squeeze-and-excitation with 1x1 convs `fc1`, `fc2` (biased).
struct SqueezeExcitationImpl : torch::nn::Module {
  SqueezeExcitationImpl(int64_t ch, int64_t squeeze) {
    fc1 = register_module("fc1", conv2d(ch, squeeze, 1, 1, 1, /*bias=*/true));
    fc2 = register_module("fc2", conv2d(squeeze, ch, 1, 1, 1, /*bias=*/true));
  }
  at::Tensor forward(const at::Tensor& x) {
    // The plain path below serves training and other layouts, where autograd or the library's own
    // layout handling is needed.
    if (inference_form(*this) && depthwise_fast_kind(x)) return fused(x);
    auto s = at::adaptive_avg_pool2d(x, {1, 1});
    return x * at::sigmoid(fc2->forward(at::silu(fc1->forward(s))));
  }

  // Inference: the [N, C] channel scales sigmoid(fc2(silu(fc1(mean)))) from
  // the [N, C] channel means, as two small matrix-vector products on this
  // thread (the library would start its threads for each of a few thousand
  // multiply-adds).
  at::Tensor scales(const at::Tensor& means) {
    // These are handles of this call's own, so the lock is already released while the products
    // run. A rebuild by another thread puts new tensors in the cache and leaves these unchanged.
    const auto w = weights();
    const int64_t n = means.size(0), c = means.size(1), sq = w.w1.size(0);
    at::Tensor out = at::empty({n, c}, means.options());
    const float* mp = means.data_ptr<float>();
    const float *w1 = w.w1.data_ptr<float>(), *b1 = w.b1.data_ptr<float>();
    const float *w2t = w.w2t.data_ptr<float>(), *b2 = w.b2.data_ptr<float>();
    std::vector<float> h(static_cast<size_t>(sq));
    for (int64_t img = 0; img < n; ++img) {
      for (int64_t j = 0; j < sq; ++j) h[static_cast<size_t>(j)] = b1[j] + dot(w1 + j * c, mp + img * c, c);
      detector::silu_span(h.data(), sq);
      float* g = out.data_ptr<float>() + img * c;
      // The second product is built up column by column: start from b2, then add h[j] times row j
      // of w2t. Each step reads c consecutive weights, which is why that matrix is stored
      // transposed.
      std::copy(b2, b2 + c, g);
      for (int64_t j = 0; j < sq; ++j) axpy(g, h[static_cast<size_t>(j)], w2t + j * c, c);
      detector::sigmoid_span(g, c);
    }
    return out;
  }

  Conv2d fc1{nullptr};
  Conv2d fc2{nullptr};

 private:
  struct Weights {
    at::Tensor w1, b1, w2t, b2;
  };
  Weights weights() {
    auto& cw = *cache_;
    using detail::stamp_of;
    const std::array<detail::TensorStamp, 4> now = {stamp_of(fc1->weight), stamp_of(fc1->bias), stamp_of(fc2->weight),
                                                    stamp_of(fc2->bias)};
    // Held over both the comparison and the rebuild, so concurrent first calls make the copies
    // once and none sees a half-replaced set.
    std::lock_guard<std::mutex> lock(cw.mutex);
    if (!cw.w1.defined() || cw.sources != now) {
      c10::InferenceMode off(false);
      c10::AutoGradMode no_grad(false);
      const int64_t sq = fc1->weight.size(0), c = fc1->weight.size(1);
      // reshape and contiguous may return a view of the parameter itself. Without the clone, an
      // in-place update would show through in a tensor that a running call still reads.
      cw.w1 = fc1->weight.detach().reshape({sq, c}).contiguous().clone();
      cw.b1 = fc1->bias.detach().contiguous().clone();
      cw.w2t = fc2->weight.detach().reshape({c, sq}).t().contiguous();
      cw.b2 = fc2->bias.detach().contiguous().clone();
      // Recorded last: if a copy above throws, the old stamps still differ from the sources and
      // the next call builds the set again.
      cw.sources = now;
    }
    return {cw.w1, cw.b1, cw.w2t, cw.b2};
  }

  // Inference on a channels-last map: the channel means (summed in double),
  // the scales, the channel scaling.
  at::Tensor fused(const at::Tensor& x) {
    const int64_t n = x.size(0), c = x.size(1), hw = x.size(2) * x.size(3);
    at::Tensor means = at::empty({n, c}, x.options().memory_format(at::MemoryFormat::Contiguous));
    const float* xp = x.data_ptr<float>();
    for (int64_t b = 0; b < n; ++b) {
      std::vector<double> sum(static_cast<size_t>(c), 0.0);
      const float* img = xp + b * hw * c;
      // Threads divide the channels, not the pixels, so each sum has one writer and is added in
      // pixel order, giving the same means at any thread count. A task takes 16384 / hw channels
      // but at least 8: 334 for a 7x7 map, 8 for 112x112.
      at::parallel_for(0, c, std::max<int64_t>(8, 16384 / std::max<int64_t>(1, hw)), [&](int64_t c0, int64_t c1) {
        for (int64_t p = 0; p < hw; ++p) {
          const float* px = img + p * c;
          for (int64_t k = c0; k < c1; ++k) sum[static_cast<size_t>(k)] += px[k];
        }
      });
      float* mp = means.data_ptr<float>() + b * c;
      for (int64_t k = 0; k < c; ++k) mp[k] = static_cast<float>(sum[static_cast<size_t>(k)] / static_cast<double>(hw));
    }
    const at::Tensor scale = scales(means);
    const float* sp = scale.data_ptr<float>();
    at::Tensor out = at::empty_like(x, at::MemoryFormat::ChannelsLast);
    float* op = out.data_ptr<float>();
    // Pixels are numbered through the whole batch, so p / hw is the image whose scales apply.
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

  // Held by pointer because a mutex can be neither copied nor moved; copies of the module share
  // the cache, and the stamps tell whether it fits their weights.
  std::shared_ptr<SeWeights> cache_ = std::make_shared<SeWeights>();
};
TORCH_MODULE(SqueezeExcitation);

// The conv and batch norm of a conv-norm(-activation) unit.
std::pair<Conv2dImpl*, torch::nn::BatchNorm2dImpl*> conv_and_norm(Seq& unit) {
  // A child of another type gives a null pointer, which fast_forward does not test for, so pass
  // only units made by conv_bn. The pointers are borrowed from the unit and do not keep it alive.
  return {dynamic_cast<Conv2dImpl*>(unit->ptr(0).get()),
          dynamic_cast<torch::nn::BatchNorm2dImpl*>(unit->ptr(1).get())};
}

// In training mode a batch norm normalises with the statistics of the current batch, which cannot
// be folded beforehand. Folding also reads the scale, shift and running statistics, so all of them
// must exist.
bool folds(const torch::nn::BatchNorm2dImpl& bn) {
  return !bn.is_training() && bn.options.affine() && bn.options.track_running_stats();
}

// A depthwise weight [C, 1, k, k] as the [k * k, C] taps the fused kernel takes.
at::Tensor depthwise_taps(const at::Tensor& w) { return w.reshape({w.size(0), -1}).t().contiguous(); }

// Inverted residual block; the residual path drops whole samples with
// probability `drop_prob` while training (stochastic depth), never in eval.
struct MBConvImpl : torch::nn::Module {
  MBConvImpl(int64_t in, int64_t out, int64_t expand, int64_t k, int64_t stride, double drop)
      : use_residual(stride == 1 && in == out), drop_prob(drop), kernel(k), stride_(stride) {
    const int64_t mid = in * expand;
    block = register_module("block", Seq());
    // With expand 1 there is nothing to widen: expand_ stays empty, and fast_forward tests for
    // that.
    if (mid != in) {
      expand_ = conv_bn(in, mid, 1);
      block->push_back(expand_);
    }
    // One group per channel makes this convolution depthwise. The unit is held twice, in block for
    // the plain path and in depthwise_ for the fused one, with a single set of parameters.
    depthwise_ = conv_bn(mid, mid, k, stride, mid);
    // The squeeze width follows the block's input, not the expanded width: in = 16 with expand 6
    // gives 96 channels squeezed to 4.
    se_ = SqueezeExcitation(mid, std::max<int64_t>(1, in / 4));
    project_ = conv_bn(mid, out, 1, 1, 1, /*act=*/false);
    block->push_back(depthwise_);
    block->push_back(se_);
    block->push_back(project_);
  }
  at::Tensor forward(const at::Tensor& x) {
    if (inference_form(*this) && depthwise_fast_kind(x)) {
      // An undefined result means a batch norm could not fold; the registered layers then do the
      // work.
      if (auto y = fast_forward(x); y.defined()) return y;
    }
    auto y = block->forward(x);
    if (!use_residual) return y;
    if (is_training() && drop_prob > 0.0) {
      const double keep = 1.0 - drop_prob;
      // Shape [N, 1, 1, 1], so one draw keeps or drops a whole sample.
      std::vector<int64_t> shape(static_cast<size_t>(y.dim()), 1);
      shape[0] = y.size(0);
      auto noise = at::empty(shape, y.options()).bernoulli_(keep);
      // Keeps the expected output unchanged: with drop_prob 0.2, a kept sample is multiplied by 1
      // / 0.8 = 1.25. With keep 0 the noise is all zeros and the division would give NaN.
      if (keep > 0.0) noise.div_(keep);
      y = y * noise;
    }
    return y + x;
  }
  bool use_residual;
  double drop_prob;
  int64_t kernel, stride_;
  Seq block{nullptr};

 private:
  // The inference form on a channels-last map: the expansion (folded, SiLU
  // in place), the depthwise convolution fused with its SiLU and the channel
  // means, the excitation's scales from those means, and the projection
  // with the scales folded into its weights where that is the smaller
  // product (else into the map). Undefined if a batch norm cannot fold.
  at::Tensor fast_forward(const at::Tensor& x) {
    const auto [dconv, dbn] = conv_and_norm(depthwise_);
    const auto [pconv, pbn] = conv_and_norm(project_);
    // Tested before any work is done, so falling back costs no wasted convolution.
    if (!folds(*dbn) || !folds(*pbn)) return {};
    if (expand_ && !folds(*conv_and_norm(expand_).second)) return {};
    at::Tensor h = expand_ ? expand_->forward(x) : x;
    // depthwise_silu does not test the layout itself, so an expansion result in another one is
    // converted here.
    if (!depthwise_fast_kind(h)) h = h.contiguous(at::MemoryFormat::ChannelsLast);
    const auto dw = folded_weights_relaid(*dconv, *dbn, depthwise_taps);
    at::Tensor means;
    // Applies the SiLU too, so the unit's own activation layer is not run on this path. The
    // padding is 1 for kernel 3 and 2 for kernel 5, which keeps the map size at stride 1.
    at::Tensor d = depthwise_silu(h, dw.relaid, dw.bias, kernel, stride_, (kernel - 1) / 2, means);
    const at::Tensor s = se_->scales(means);
    const auto [pw, pb] = folded_weights(*pconv, *pbn);
    const int64_t n = d.size(0), c = d.size(1), hw = d.size(2) * d.size(3), cout = pw.size(0);
    at::Tensor y;
    // Scaling an input channel equals scaling that channel's weights, at cout * c products instead
    // of hw * c. With cout = 24 and a 56x56 map that is 24 against 3136 per channel; with cout =
    // 320 and 7x7 the map is cheaper. Larger batches must scale the map, because each image has
    // its own scales but the weights are shared.
    if (n == 1 && cout < hw) {
      // The product is a new tensor; scaling pw in place would spoil the cached folded weights.
      y = pconv->forward_with(d, pw * s.view({1, c, 1, 1}), pb);
    } else {
      // In place is allowed because depthwise_silu has just allocated d and nothing else holds it.
      d.mul_(s.view({n, c, 1, 1}));
      y = pconv->forward_with(d, pw, pb);
    }
    if (use_residual) y.add_(x);
    return y;
  }

  Seq expand_{nullptr}, depthwise_{nullptr}, project_{nullptr};
  SqueezeExcitation se_{nullptr};
};
TORCH_MODULE(MBConv);

// One row of the stage table. stride and in apply to the first block of the stage; later blocks
// use stride 1 and take out channels.
struct StageSpec {
  int64_t expand, kernel, stride, in, out, layers;
};

}  // namespace

EfficientNetB0Impl::EfficientNetB0Impl() {
  // For example, {6, 3, 2, 16, 24, 2} makes two blocks: 16 to 24 channels at stride 2, then 24 to
  // 24 at stride 1, and only the second has a residual path.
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
      // The drop probability grows linearly with depth over the 16 blocks: 0 for the first, 0.2 *
      // 15 / 16 = 0.1875 for the last.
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
    // as casts dynamically, so layers derived from the library's convolution are matched too.
    if (auto* c = m->as<torch::nn::Conv2d>()) {
      // Normal values scaled by fan-out: a 3x3 convolution with 32 outputs has fan-out 288 and a
      // standard deviation of sqrt(2 / 288), about 0.083.
      torch::nn::init::kaiming_normal_(c->weight, 0.0, torch::kFanOut);
      if (c->bias.defined()) torch::nn::init::zeros_(c->bias);
    } else if (auto* bn = m->as<torch::nn::BatchNorm2d>()) {
      torch::nn::init::ones_(bn->weight);
      torch::nn::init::zeros_(bn->bias);
    }
  }
}

at::Tensor EfficientNetB0Impl::forward(const at::Tensor& x) {
  // Pooling leaves [N, 1280, 1, 1]; flattening from dimension 1 gives [N, 1280] and keeps the
  // batch dimension even for one image.
  return at::flatten(avgpool->forward(features->forward(x)), 1);
}

}  // namespace orvane::models
