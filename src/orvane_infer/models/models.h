// The two networks every head builds: the per-class segmentation network
// (HRNet features, 1x1 fuse, 1x1 classifier) and the multi-label tag
// classifier (EfficientNet-B0 trunk plus a small MLP head). Both return raw
// logits. Member names fix the checkpoint keys: `encoder.*`, `fuse.*`,
// `classifier.*`; `backbone.*`, `head.*`.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>

#include "orvane_infer/models/conv.h"
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_infer/models/efficientnet.h"
#include "orvane_infer/models/hrnet.h"
#include "orvane_infer/models/state_dict.h"

namespace orvane::models {

struct HRNetSegModelImpl : torch::nn::Module {
  // `backbone` an HRNet name ("hrnet_w18"); `pretrained` loads the public
  // weights from the local caches when present (never downloads), else keeps
  // the random initialisation and says so once through `log`.
  HRNetSegModelImpl(const std::string& backbone, int64_t num_classes, bool pretrained,
                    const LogFn& log = {});
  // x: float (B, 3, H, W). Returns logits (B, num_classes, H, W), any H, W.
  at::Tensor forward(const at::Tensor& x);

  HRNetFeatures encoder{nullptr};
  bool skip_first = true;  // the stride-2 stem map is not used
  torch::nn::Sequential fuse{nullptr};
  Conv2d classifier{nullptr};
  int64_t num_classes = 0;

 private:
  Conv2dImpl& fuse_conv();
  at::Tensor fuse_training(const std::vector<at::Tensor>& feats, size_t first, int64_t th, int64_t tw);
  at::Tensor fuse_inference(const std::vector<at::Tensor>& feats, size_t first, int64_t th, int64_t tw);
};
TORCH_MODULE(HRNetSegModel);

struct TagClassifierImpl : torch::nn::Module {
  explicit TagClassifierImpl(int64_t num_tags, bool pretrained = true, const LogFn& log = {});
  // x: float (B, 3, S, S). Returns logits (B, num_tags).
  at::Tensor forward(const at::Tensor& x);

  EfficientNetB0 backbone{nullptr};
  torch::nn::Sequential head{nullptr};
  int64_t num_tags = 0;
  int64_t in_feat = 0;
};
TORCH_MODULE(TagClassifier);

}  // namespace orvane::models
