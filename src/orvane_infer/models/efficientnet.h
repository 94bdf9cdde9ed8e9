// EfficientNet-B0 trunk under the public parameter names (`features.0` stem,
// `features.1`..`features.7` MBConv stages, `features.8` 1x1 head conv), with
// global average pooling and no classifier: forward returns the pooled
// 1280-wide feature vector.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/pooling.h>
#include <torch/nn/pimpl.h>

#include "orvane_infer/models/seq.h"

#include <cstdint>

namespace orvane::models {

struct EfficientNetB0Impl : torch::nn::Module {
  EfficientNetB0Impl();
  at::Tensor forward(const at::Tensor& x);
  // Width of the pooled feature vector.
  int64_t num_features() const { return 1280; }

  Seq features{nullptr};
  torch::nn::AdaptiveAvgPool2d avgpool{nullptr};
};
TORCH_MODULE(EfficientNetB0);

}  // namespace orvane::models
