// The 2-D convolution of both networks: the library's layer (same options,
// parameters and initialisation) with one change to how inference runs.
// With a single thread the library sends unstrided 1x1 convolutions of small
// batches to its plain BLAS path, which on builds with the generic BLAS is
// an order of magnitude slower than its oneDNN path; this layer takes the
// oneDNN path there when gradients are off.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

namespace orvane::models {

struct Conv2dImpl : torch::nn::Conv2dImpl {
  using torch::nn::Conv2dImpl::Conv2dImpl;
  at::Tensor forward(const at::Tensor& x);
};
TORCH_MODULE(Conv2d);

}  // namespace orvane::models
