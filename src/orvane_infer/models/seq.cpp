/*
 * Runs a container as a plain sequential or, in inference form, walks its children and replaces
 * each conv and batch norm pair by one conv_bn call, with a following ReLU or SiLU applied in
 * place.
 */
#include "orvane_infer/models/seq.h"

#include <ATen/ATen.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>

#include "detector/activation.h"
#include "orvane_infer/models/conv.h"

namespace orvane::models {

using detector::silu_in_place;

at::Tensor SeqImpl::forward(at::Tensor x) {
  if (!inference_form(*this)) return SequentialImpl::forward(std::move(x));
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    auto* conv = dynamic_cast<Conv2dImpl*>(ptr(i).get());
    auto* bn = conv && i + 1 < n ? dynamic_cast<torch::nn::BatchNorm2dImpl*>(ptr(i + 1).get()) : nullptr;
    if (!bn) {
      x = (begin() + static_cast<std::ptrdiff_t>(i))->forward(std::move(x));
      continue;
    }
    x = conv_bn(*conv, *bn, x);
    // Steps over the batch norm just used; the loop's own increment then leaves the conv.
    ++i;
    // The folded output is a fresh tensor: its activation may run in place.
    if (i + 1 < n) {
      Module* next = ptr(i + 1).get();
      if (dynamic_cast<torch::nn::ReLUImpl*>(next)) {
        x.relu_();
        ++i;
      } else if (dynamic_cast<torch::nn::SiLUImpl*>(next)) {
        silu_in_place(x);
        ++i;
      }
    }
  }
  return x;
}

}  // namespace orvane::models
