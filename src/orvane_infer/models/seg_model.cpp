#include <ATen/ATen.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/dropout.h>

#include "common/errors.h"
#include "orvane_infer/models/layers.h"
#include "orvane_infer/models/models.h"
#include "orvane_infer/models/pretrained.h"
#include "orvane_infer/models/upsample.h"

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
  const bool inference = inference_form(*this);
  // Channels-last end to end lets oneDNN run every convolution without
  // reordering its input and output.
  const auto feats =
      encoder->forward(inference && x.device().is_cpu() ? x.contiguous(at::MemoryFormat::ChannelsLast) : x);
  const size_t first = skip_first ? 1 : 0;
  const int64_t th = feats[first].size(2), tw = feats[first].size(3);
  at::Tensor y = inference ? fuse_inference(feats, first, th, tw) : fuse_training(feats, first, th, tw);
  y = classifier->forward(y);
  if (inference) return upsample_bilinear(y.contiguous(), x.size(2), x.size(3));
  return at::upsample_bilinear2d(y, {x.size(2), x.size(3)}, /*align_corners=*/false);
}

// The fuse is a 1x1 convolution over the concatenation of the upsampled
// branches. Upsampling and a 1x1 convolution are both linear and act per
// channel, so it equals the sum over branches of each branch's slice of the
// weights applied at the branch's own resolution, then upsampled: 256
// channels are upsampled instead of all branch channels. Batch norm, ReLU and
// dropout follow on the sum as in the plain form.
at::Tensor HRNetSegModelImpl::fuse_training(const std::vector<at::Tensor>& feats, size_t first, int64_t th,
                                            int64_t tw) {
  auto& conv = fuse_conv();
  at::Tensor y;
  int64_t offset = 0;
  for (size_t i = first; i < feats.size(); ++i) {
    const int64_t c = feats[i].size(1);
    at::Tensor z = conv.forward_with(feats[i], conv.weight.narrow(1, offset, c), at::Tensor());
    offset += c;
    if (i != first) z = at::upsample_bilinear2d(z, {th, tw}, /*align_corners=*/false);
    y = y.defined() ? y + z : z;
  }
  for (auto it = fuse->begin() + 1; it != fuse->end(); ++it) y = it->forward(std::move(y));
  return y;
}

// Inference: the batch norm folded into the weight slices (its shift added
// once, with the first branch), each coarser branch upsampled straight into
// the sum.
at::Tensor HRNetSegModelImpl::fuse_inference(const std::vector<at::Tensor>& feats, size_t first, int64_t th,
                                             int64_t tw) {
  auto& conv = fuse_conv();
  auto& bn = *fuse[1]->as<torch::nn::BatchNorm2d>();
  const auto [w, b] = folded_weights(conv, bn);
  at::Tensor y;
  int64_t offset = 0;
  for (size_t i = first; i < feats.size(); ++i) {
    const int64_t c = feats[i].size(1);
    const at::Tensor wi = w.narrow(1, offset, c);
    offset += c;
    if (!y.defined()) {
      y = conv.forward_with(feats[i], wi, b);
      if (y.size(2) != th || y.size(3) != tw) y = upsample_bilinear(y, th, tw);
    } else {
      upsample_bilinear_add_(y, conv.forward_with(feats[i], wi, at::Tensor()));
    }
  }
  return y.relu_();  // dropout is the identity in eval mode
}

Conv2dImpl& HRNetSegModelImpl::fuse_conv() { return *fuse[0]->as<Conv2dImpl>(); }

}  // namespace orvane::models
