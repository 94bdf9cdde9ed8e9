#include <ATen/ATen.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/dropout.h>

#include "common/errors.h"
#include "orvane_infer/models/layers.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/models/pretrained.h"

namespace orvane::models {

namespace {

std::string shape_text(const at::Tensor& x) {
  std::string s = "(";
  for (int64_t d = 0; d < x.dim(); ++d) s += (d ? ", " : "") + std::to_string(x.size(d));
  return s + ")";
}

}  // namespace

HRNetSegModelImpl::HRNetSegModelImpl(const std::string& backbone, int64_t n_classes,
                                     bool pretrained, const LogFn& log)
    : num_classes(n_classes) {
  if (n_classes < 1) {
    throw ValueError("num_classes must be at least 1, got " + std::to_string(n_classes));
  }
  encoder = register_module("encoder", HRNetFeatures(hrnet_config(backbone)));
  if (pretrained) load_pretrained(*encoder, backbone, find_hrnet_weights(backbone), log);

  const auto ch = encoder->channels();
  int64_t fuse_in = 0;
  for (size_t i = skip_first ? 1 : 0; i < ch.size(); ++i) fuse_in += ch[i];
  fuse = register_module(
      "fuse", torch::nn::Sequential(
                  detail::conv2d(fuse_in, 256, 1), torch::nn::BatchNorm2d(256),
                  torch::nn::ReLU(torch::nn::ReLUOptions().inplace(true)),
                  torch::nn::Dropout2d(torch::nn::Dropout2dOptions(0.1))));
  classifier = register_module(
      "classifier", Conv2d(torch::nn::Conv2dOptions(256, n_classes, 1).bias(true)));
}

at::Tensor HRNetSegModelImpl::forward(const at::Tensor& x) {
  if (x.dim() != 4 || x.size(1) != 3) {
    throw ValueError("HRNetSegModel expects a float tensor of shape (B, 3, H, W), got " +
                     shape_text(x));
  }
  const auto feats = encoder->forward(x);
  const size_t first = skip_first ? 1 : 0;
  const int64_t th = feats[first].size(2), tw = feats[first].size(3);
  std::vector<at::Tensor> used;
  used.reserve(feats.size() - first);
  used.push_back(feats[first]);
  for (size_t i = first + 1; i < feats.size(); ++i) {
    used.push_back(at::upsample_bilinear2d(feats[i], {th, tw}, /*align_corners=*/false));
  }
  auto y = classifier->forward(fuse->forward(at::cat(used, 1)));
  return at::upsample_bilinear2d(y, {x.size(2), x.size(3)}, /*align_corners=*/false);
}

}  // namespace orvane::models
