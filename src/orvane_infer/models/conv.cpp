#include "orvane_infer/models/conv.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>

namespace orvane::models {

namespace {

bool library_takes_blas_path(const torch::nn::Conv2dImpl& conv, const at::Tensor& x) {
  const auto& o = conv.options;
  const auto k = *o.kernel_size();
  const auto s = *o.stride();
  const auto d = *o.dilation();
  return at::get_num_threads() == 1 && x.dim() == 4 && x.device().is_cpu() &&
         x.scalar_type() == at::kFloat && !x.is_mkldnn() && x.size(0) < 16 && k[0] == 1 &&
         k[1] == 1 && s[0] == 1 && s[1] == 1 && d[0] == 1 && d[1] == 1 && o.groups() == 1 &&
         c10::holds_alternative<torch::ExpandingArray<2>>(o.padding()) &&
         c10::holds_alternative<torch::enumtype::kZeros>(o.padding_mode()) &&
         at::globalContext().userEnabledMkldnn() && at::hasMKLDNN();
}

}  // namespace

at::Tensor Conv2dImpl::forward(const at::Tensor& x) {
  if (!c10::GradMode::is_enabled() && library_takes_blas_path(*this, x)) {
    const auto pad = c10::get<torch::ExpandingArray<2>>(options.padding());
    const c10::optional<at::Tensor> b = bias.defined() ? c10::optional<at::Tensor>(bias) : c10::nullopt;
    return at::mkldnn_convolution(x.contiguous(), weight, b, *pad, *options.stride(),
                                  *options.dilation(), options.groups());
  }
  return torch::nn::Conv2dImpl::forward(x);
}

}  // namespace orvane::models
