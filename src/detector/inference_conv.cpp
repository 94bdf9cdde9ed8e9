/*
 * Sends a convolution straight to oneDNN when its input and weight qualify, and to the library's
 * own dispatch otherwise. The overload for a layer unpacks the module's options and leaves that
 * choice to the tensor overload.
 */
#include "detector/inference_conv.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/nn/modules/conv.h>

namespace orvane::detector {

bool takes_inference_conv(const at::Tensor& x) {
  return !c10::GradMode::is_enabled() && x.dim() == 4 && x.device().is_cpu() && x.scalar_type() == at::kFloat &&
         x.layout() == at::kStrided && !x.requires_grad() && at::hasMKLDNN() && at::globalContext().userEnabledMkldnn();
}

at::Tensor conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, c10::IntArrayRef stride,
                  c10::IntArrayRef padding, c10::IntArrayRef dilation, int64_t groups) {
  // takes_inference_conv sees only x, so the weight's type and device are tested here.
  if (!takes_inference_conv(x) || weight.scalar_type() != at::kFloat || !weight.device().is_cpu()) {
    return at::conv2d(x, weight, bias, stride, padding, dilation, groups);
  }
  const c10::optional<at::Tensor> b = bias.defined() ? c10::optional<at::Tensor>(bias) : c10::nullopt;
  // A view (a channel slice) goes in dense, in the layout the library would
  // give it.
  const bool dense = x.is_contiguous() || x.is_contiguous(at::MemoryFormat::ChannelsLast);
  // Padding comes before stride here, the reverse of at::conv2d; both have the same type, so a
  // swap would still compile.
  return at::mkldnn_convolution(dense ? x : x.contiguous(x.suggest_memory_format()), weight, b, padding, stride,
                                dilation, groups);
}

at::Tensor conv2d(torch::nn::Conv2dImpl& layer, const at::Tensor& x) {
  const auto& o = layer.options;
  // The padding option may hold a mode instead of amounts, on which the c10::get below would
  // throw.
  if (!c10::holds_alternative<torch::ExpandingArray<2>>(o.padding()) ||
      !c10::holds_alternative<torch::enumtype::kZeros>(o.padding_mode())) {
    return layer.forward(x);
  }
  const auto pad = c10::get<torch::ExpandingArray<2>>(o.padding());
  return conv2d(x, layer.weight, layer.bias, *o.stride(), *pad, *o.dilation(), o.groups());
}

}  // namespace orvane::detector
