// A sequential container with a plain Tensor -> Tensor forward, so it can be
// nested inside another sequential (libtorch's own cannot be). Children are
// registered as "0", "1", ... like the host library's.
//
// In the inference form (gradients off, eval mode) a convolution directly
// followed by a batch norm runs as one folded convolution, and a ReLU or
// SiLU after it runs in place on the fresh output; otherwise children run
// one after another as registered.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace orvane::models {

struct SeqImpl : torch::nn::SequentialImpl {
  using SequentialImpl::SequentialImpl;
  at::Tensor forward(at::Tensor x);
};
TORCH_MODULE(Seq);

}  // namespace orvane::models
