/*
 * Builds an image tagger from an EfficientNet backbone and a small two-layer head, and runs one
 * after the other. The constructor makes the backbone first, because the head's input width is
 * read from it. The forward pass returns the last linear layer's raw outputs, one per tag, with no
 * sigmoid applied.
 */
#include <ATen/ATen.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/dropout.h>
#include <torch/nn/modules/linear.h>

#include "common/errors.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/models/pretrained.h"

namespace orvane::models {

TagClassifierImpl::TagClassifierImpl(int64_t n_tags, bool pretrained, const LogFn& log)
    : num_tags(n_tags) {
  if (n_tags < 1) throw ValueError("num_tags must be at least 1, got " + std::to_string(n_tags));
  backbone = register_module("backbone", EfficientNetB0());
  if (pretrained) {
    load_pretrained(*backbone, "efficientnet_b0", find_efficientnet_b0_weights(), log);
  }
  in_feat = backbone->num_features();
  // Children are keyed by position, so the linear layers are head.1 and head.4; adding or removing
  // a layer before them renames their state dict keys.
  head = register_module(
      "head", torch::nn::Sequential(torch::nn::Dropout(torch::nn::DropoutOptions(0.3)),
                                    torch::nn::Linear(in_feat, 256),
                                    torch::nn::ReLU(torch::nn::ReLUOptions().inplace(true)),
                                    torch::nn::Dropout(torch::nn::DropoutOptions(0.2)),
                                    torch::nn::Linear(256, n_tags)));
}

at::Tensor TagClassifierImpl::forward(const at::Tensor& x) {
  // Inference runs channels-last so oneDNN keeps one layout throughout.
  if (inference_form(*this) && x.dim() == 4 && x.device().is_cpu()) {
    return head->forward(backbone->forward(x.contiguous(at::MemoryFormat::ChannelsLast)));
  }
  return head->forward(backbone->forward(x));
}

}  // namespace orvane::models
