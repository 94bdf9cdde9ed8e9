// The 2-D convolution of both networks: the library's layer (same options,
// parameters and initialisation) with changes to how inference runs only.
// With gradients off every convolution takes oneDNN (detector/inference_conv.h):
// the same numbers at any thread count, and faster than the library's BLAS
// path, which it would take for unstrided 1x1 convolutions on one thread and
// small single-image maps (on builds with the generic BLAS an order of
// magnitude slower).
//
// Inference form: with gradients off and the following batch norm in eval
// mode, `conv_bn` runs the convolution with the batch norm folded into its
// weights. The folded copy is made on first use and made again whenever one
// of its source tensors changes (a load, an optimiser step, a move to another
// device, a training pass that updates the running statistics), so training
// never sees it: parameters, gradients and state dicts stay those of the
// plain convolution and batch norm.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::models {

namespace detail {
// What a cached tensor was made from: the source's storage and version
// counter. Any difference means the source changed.
struct TensorStamp {
  const void* data = nullptr;
  int64_t version = 0;
  bool operator==(const TensorStamp& o) const { return data == o.data && version == o.version; }
};
TensorStamp stamp_of(const at::Tensor& t);

// The folded copy and what it was made from.
struct FoldedConv {
  using Source = TensorStamp;
  std::mutex mutex;
  // Convolution weight and bias; batch norm weight, bias, running mean and
  // variance, and its count of batches tracked: a training pass updates the
  // running statistics without bumping their version counters, but counts
  // the batch with an in-place add that does.
  std::array<Source, 7> sources{};
  at::Tensor weight, bias;
  // The folded weight in the layout a kernel of its own takes (see
  // folded_weights_relaid); dropped whenever the weights are folded again.
  at::Tensor relaid;
};
}  // namespace detail

struct Conv2dImpl : torch::nn::Conv2dImpl {
  using torch::nn::Conv2dImpl::Conv2dImpl;
  at::Tensor forward(const at::Tensor& x);
  // The convolution with other weights and bias (same geometry), dispatched
  // as forward dispatches.
  at::Tensor forward_with(const at::Tensor& x, const at::Tensor& w, const at::Tensor& b);

  // Folded inference weights (see conv_bn); shared so a copy of the module
  // handle shares them.
  std::shared_ptr<detail::FoldedConv> folded = std::make_shared<detail::FoldedConv>();
};
TORCH_MODULE(Conv2d);

// bn(conv(x)); in the inference form (gradients off, bn in eval mode) one
// convolution with the folded weights.
at::Tensor conv_bn(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn, const at::Tensor& x);

// The folded weight and bias conv_bn uses in the inference form (cached).
std::pair<at::Tensor, at::Tensor> folded_weights(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn);

// folded_weights plus relayout(folded weight), made on first use and again
// after each refold (one relayout per layer).
struct RelaidWeights {
  at::Tensor weight, bias, relaid;
};
RelaidWeights folded_weights_relaid(Conv2dImpl& conv, torch::nn::BatchNorm2dImpl& bn,
                                    at::Tensor (*relayout)(const at::Tensor&));

// True when the networks run their inference form: gradients off and the
// module in eval mode.
bool inference_form(const torch::nn::Module& m);

// The folded weight and bias of conv followed by bn in eval mode:
// w * g / sqrt(var + eps) and (b - mean) * g / sqrt(var + eps) + beta.
std::pair<at::Tensor, at::Tensor> fold_batch_norm(const at::Tensor& weight, const at::Tensor& bias,
                                                  const torch::nn::BatchNorm2dImpl& bn);

}  // namespace orvane::models
