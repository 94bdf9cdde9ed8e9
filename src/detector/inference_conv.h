// Convolution at inference with the same numbers at any thread count.
//
// Several predictions at once share the cores, each on fewer threads than
// one alone; a prediction must still give the numbers it gives alone. The
// library picks a kernel per call: oneDNN, whose convolutions give the same
// numbers at any team size, or, for a single image's small map and for
// unstrided 1x1 filters on one thread, its own im2col plus BLAS, which the
// OpenMP build of OpenBLAS splits (and rounds) differently on one thread
// than on several. With gradients off, every CPU float convolution here
// takes oneDNN. oneDNN is also as fast or faster on those maps (3x3 on 24x24
// and smaller: 10-50% faster at one thread and at four), apart from a few
// tiny 1x1 products (up to 20 us more at one thread).
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/ArrayRef.h>

#include <cstdint>

namespace torch::nn {
class Conv2dImpl;
}

namespace orvane::detector {

// Whether conv2d below takes oneDNN for x: gradients off, a 4-D CPU float
// tensor.
bool takes_inference_conv(const at::Tensor& x);

// at::conv2d (zero padding), through oneDNN when takes_inference_conv(x).
at::Tensor conv2d(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, c10::IntArrayRef stride,
                  c10::IntArrayRef padding, c10::IntArrayRef dilation, int64_t groups);

// The layer's forward (its options, weight and bias), through conv2d above.
// A layer that pads other than with zeros by explicit amounts keeps its own.
at::Tensor conv2d(torch::nn::Conv2dImpl& layer, const at::Tensor& x);

}  // namespace orvane::detector
