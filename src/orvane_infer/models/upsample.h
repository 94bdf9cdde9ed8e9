// Bilinear resizing with align_corners=false, the library's arithmetic
// (same source indices, weights and order of operations), fast over many
// channels: parallel over rows, and over channels in the innermost loop for
// channels-last maps. No gradients: inference only.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace orvane::models {

// x (N, C, H, W) float on the CPU enlarged to (N, C, out_h, out_w), in x's
// memory format. Anything else (shrinking included) goes to the library's
// own function.
at::Tensor upsample_bilinear(const at::Tensor& x, int64_t out_h, int64_t out_w);

// out += upsample_bilinear(x, out's height, out's width), without the
// intermediate map. `out` and `x` must share the batch and channel counts.
void upsample_bilinear_add_(at::Tensor& out, const at::Tensor& x);

}  // namespace orvane::models
