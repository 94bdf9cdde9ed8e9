// A sequential container with a plain Tensor -> Tensor forward, so it can be
// nested inside another sequential (libtorch's own cannot be). Children are
// registered as "0", "1", ... like the host library's.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace orvane::models {

struct SeqImpl : torch::nn::SequentialImpl {
  using SequentialImpl::SequentialImpl;
  at::Tensor forward(at::Tensor x) { return SequentialImpl::forward(std::move(x)); }
};
TORCH_MODULE(Seq);

}  // namespace orvane::models
