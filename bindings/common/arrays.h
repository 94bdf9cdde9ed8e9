// Array arguments at the Python boundary: NumPy arrays, anything NumPy can
// turn into one (lists, tensors), and images as OpenCV views, shared by every
// binding that takes or returns pixels or maps.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include <opencv2/core/mat.hpp>

#include "text_caster.h"

namespace orvane::py {

namespace pyb = pybind11;

using FloatArray = pyb::array_t<float, pyb::array::c_style | pyb::array::forcecast>;
using DoubleArray = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;
using ByteArray = pyb::array_t<uint8_t, pyb::array::c_style | pyb::array::forcecast>;

// `obj` as a NumPy array of numbers (bool, integer or float). A tensor is
// detached from gradient tracking and moved to the CPU first. Anything that
// does not make such an array raises TypeError naming the argument `arg`:
// "<arg> must be an array of numbers, not '<type>'".
pyb::array numeric_array(const pyb::handle& obj, const char* arg);

// The same, as contiguous float32 / float64 / uint8 values.
FloatArray float_array(const pyb::handle& obj, const char* arg);
DoubleArray double_array(const pyb::handle& obj, const char* arg);

// An 8-bit (H, W, 3) BGR image as a Mat viewing it; `keep` holds the array
// (a contiguous copy when it was not contiguous). TypeError (as
// numeric_array) for input that is no array; ValueError "<arg> must be an
// 8-bit BGR image array of shape (height, width, 3)" for another shape or
// element type.
cv::Mat bgr_view(const pyb::handle& obj, ByteArray& keep, const char* arg = "image");

// A copy of an 8-bit Mat as a NumPy array: (rows, cols) for one channel,
// (rows, cols, channels) otherwise.
pyb::array_t<uint8_t> mat_to_numpy(const cv::Mat& m);

}  // namespace orvane::py
