// Small layer builders shared by the network files (not part of the public
// header).
#pragma once

#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include "orvane_infer/models/conv.h"

#include <cstdint>

namespace orvane::models::detail {

inline Conv2d conv2d(int64_t in, int64_t out, int64_t k, int64_t stride = 1,
                                int64_t groups = 1, bool bias = false) {
  return Conv2d(torch::nn::Conv2dOptions(in, out, k)
                               .stride(stride)
                               .padding((k - 1) / 2)
                               .groups(groups)
                               .bias(bias));
}

// The library's usual batch norm (momentum 0.1, eps 1e-5, running stats).
inline torch::nn::BatchNorm2d batch_norm(int64_t ch) {
  return torch::nn::BatchNorm2d(torch::nn::BatchNorm2dOptions(ch));
}

}  // namespace orvane::models::detail
