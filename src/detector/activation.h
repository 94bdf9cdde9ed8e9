// SiLU and sigmoid for inference. The library's CPU kernels for both
// evaluate exp one element at a time on this build (about 1 ns per element
// and thread, 15x the cost of an add), which made SiLU a fifth of the tag
// network's time and a large share of the detector's; these evaluate eight
// at once with AVX2 (within 2 ulp of the exact function) and fall back to
// the library's kernels for any other tensor or machine. Inference only:
// they work in place and record nothing for autograd.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace orvane::detector {

// x = x * sigmoid(x), in place.
void silu_in_place(at::Tensor& x);

// x = sigmoid(x), in place.
void sigmoid_in_place(at::Tensor& x);

// The same on n floats at p, on the calling thread only: for kernels that
// apply the activation to a block they have just written.
void silu_span(float* p, int64_t n);
void sigmoid_span(float* p, int64_t n);

// Whether this machine runs AVX2 with FMA: the one check for every
// hand-vectorised kernel (they fall back to plain loops otherwise).
bool cpu_has_avx2_fma();

}  // namespace orvane::detector
