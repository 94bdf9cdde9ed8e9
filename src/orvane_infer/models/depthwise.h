// The depthwise convolution of the tag trunk's inference form, fused with
// its folded batch norm, the SiLU after it and the channel means the
// squeeze-excitation needs next: one pass over a channels-last map where the
// library makes four (convolution, activation, pooling, and a layout copy
// its depthwise path takes on channels-last input).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace orvane::models {

// True for the maps depthwise_silu takes: 4-D float CPU, channels-last.
bool depthwise_fast_kind(const at::Tensor& x);

// y = silu(conv(x, w, groups = C) + bias) for a k x k kernel with the given
// stride and zero padding, y channels-last. `taps` holds the weights as
// [k * k, C] (tap (i, j) of every channel in row i * k + j); `means` is set
// to the [N, C] channel means of y.
at::Tensor depthwise_silu(const at::Tensor& x, const at::Tensor& taps, const at::Tensor& bias, int64_t k,
                          int64_t stride, int64_t pad, at::Tensor& means);

}  // namespace orvane::models
