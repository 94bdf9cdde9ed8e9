// Building blocks of the YOLOv8-style networks. Each registers its
// parameters and submodules under the names the checkpoints use
// (conv.weight, bn.running_mean, cv1, m.0, ...), in the order they are
// stored.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <vector>

namespace orvane::detector {

// Padding that keeps the size for stride 1 ("same").
int64_t autopad(int64_t k, int64_t d = 1);

// conv (no bias) + batch norm + SiLU. After fuse() the batch norm is folded
// into the convolution for inference; the registered tensors stay as they
// are, so the state dict does not change.
class ConvImpl : public torch::nn::Module {
 public:
  ConvImpl(int64_t c1, int64_t c2, int64_t k = 1, int64_t s = 1, int64_t p = -1, int64_t g = 1,
           int64_t d = 1, bool act = true);
  at::Tensor forward(const at::Tensor& x);
  void fuse();

  torch::nn::Conv2d conv{nullptr};
  torch::nn::BatchNorm2d bn{nullptr};

 private:
  bool act_;
  int64_t s_, p_, g_, d_;
  at::Tensor fused_w_, fused_b_;
};
TORCH_MODULE(Conv);

class BottleneckImpl : public torch::nn::Module {
 public:
  BottleneckImpl(int64_t c1, int64_t c2, bool shortcut = true, int64_t g = 1, int64_t k1 = 3,
                 int64_t k2 = 3, double e = 0.5);
  at::Tensor forward(const at::Tensor& x);
  Conv cv1{nullptr}, cv2{nullptr};

 private:
  bool add_;
};
TORCH_MODULE(Bottleneck);

// CSP bottleneck with two convolutions: split, n bottlenecks on the second
// half, concatenate every intermediate result.
class C2fImpl : public torch::nn::Module {
 public:
  C2fImpl(int64_t c1, int64_t c2, int64_t n = 1, bool shortcut = false, int64_t g = 1, double e = 0.5);
  at::Tensor forward(const at::Tensor& x);
  Conv cv1{nullptr}, cv2{nullptr};
  torch::nn::ModuleList m{nullptr};

 private:
  int64_t c_;
};
TORCH_MODULE(C2f);

// Spatial pyramid pooling, fast form: three chained max pools of size k.
class SPPFImpl : public torch::nn::Module {
 public:
  SPPFImpl(int64_t c1, int64_t c2, int64_t k = 5);
  at::Tensor forward(const at::Tensor& x);
  Conv cv1{nullptr}, cv2{nullptr};

 private:
  int64_t k_;
};
TORCH_MODULE(SPPF);

// Nearest (or bilinear) upsampling by an integer factor; no parameters.
class UpsampleImpl : public torch::nn::Module {
 public:
  UpsampleImpl(double scale, std::string mode) : scale_(scale), mode_(std::move(mode)) {}
  at::Tensor forward(const at::Tensor& x);

 private:
  double scale_;
  std::string mode_;
};
TORCH_MODULE(Upsample);

// Concatenation along a dimension; no parameters.
class ConcatImpl : public torch::nn::Module {
 public:
  explicit ConcatImpl(int64_t dim) : dim_(dim) {}
  at::Tensor forward(const std::vector<at::Tensor>& xs);

 private:
  int64_t dim_;
};
TORCH_MODULE(Concat);

// Counts the floating-point operations (2 per multiply-add) of the
// convolutions run on this thread while it lives; for benchmarks.
class FlopCounter {
 public:
  FlopCounter();
  ~FlopCounter();
  FlopCounter(const FlopCounter&) = delete;
  FlopCounter& operator=(const FlopCounter&) = delete;
  double flops() const { return flops_; }
  void add(double f) { flops_ += f; }

 private:
  double flops_ = 0;
  FlopCounter* previous_;
};

// Adds a convolution's cost to the active counter, if any.
void count_conv_flops(const at::Tensor& weight, const at::Tensor& input, const at::Tensor& output,
                      bool transposed = false);

}  // namespace orvane::detector
