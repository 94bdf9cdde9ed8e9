// SiLU and sigmoid in place for the inference forms. The library's CPU
// kernels for both evaluate exp one element at a time on this build (about
// 1 ns per element and thread, 15x the cost of an add), which made SiLU a
// fifth of the tag network's time; these evaluate eight at once with AVX2
// (within 2 ulp of the exact function) and fall back to the library's
// kernels for any other tensor or machine.
#pragma once

#include <ATen/core/Tensor.h>

namespace orvane::models {

// x = x * sigmoid(x), in place.
void silu_in_place(at::Tensor& x);

// x = sigmoid(x), in place.
void sigmoid_in_place(at::Tensor& x);

}  // namespace orvane::models
