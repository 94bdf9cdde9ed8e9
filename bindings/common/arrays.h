// Array arguments at the Python boundary: NumPy arrays, anything NumPy can
// turn into one (lists, tensors), and images as OpenCV views, shared by every
// binding that takes or returns pixels or maps.
//
// A copy NumPy cannot make (a broadcast view of a terabyte costs nothing to
// make, its contiguous copy cannot be made) raises NumPy's own MemoryError,
// which names the size; a view whose sizes OpenCV cannot hold raises
// ValueError naming them, before anything is copied. Nothing is ever read
// through a copy that failed.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "text_caster.h"

namespace orvane::py {

namespace pyb = pybind11;

template <typename T>
using ContiguousArray = pyb::array_t<T, pyb::array::c_style | pyb::array::forcecast>;
using FloatArray = ContiguousArray<float>;
using DoubleArray = ContiguousArray<double>;
using ByteArray = ContiguousArray<uint8_t>;

// `obj` as a NumPy array of numbers (bool, integer or float). A tensor is
// detached from gradient tracking and moved to the CPU first. Anything that
// does not make such an array raises TypeError naming the argument `arg`:
// "<arg> must be an array of numbers, not '<type>'". A MemoryError of the
// conversion passes through as it is.
pyb::array numeric_array(const pyb::handle& obj, const char* arg);

// `a` as a C-contiguous array of T, values cast as NumPy casts them; `a`
// itself when it is one already, else a copy. A copy that cannot be made
// raises NumPy's error (MemoryError naming the size).
template <typename T>
ContiguousArray<T> contiguous(const pyb::handle& a) {
  // This constructor, unlike ensure(), keeps NumPy's error set and throws it.
  return ContiguousArray<T>(pyb::reinterpret_borrow<pyb::object>(a));
}

// The same, or nullopt when NumPy cannot convert `obj` to T at all (a text,
// a ragged list); a MemoryError, or an interrupt, passes through.
template <typename T>
std::optional<ContiguousArray<T>> try_contiguous(const pyb::handle& obj) {
  try {
    return contiguous<T>(obj);
  } catch (pyb::error_already_set& e) {
    if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// numeric_array(), then contiguous float32 / float64 / uint8 values.
FloatArray float_array(const pyb::handle& obj, const char* arg);
DoubleArray double_array(const pyb::handle& obj, const char* arg);

// The largest height or width of an OpenCV image (its sizes are ints).
// ValueError "<arg> of <h> x <w> pixels is too large: an image has at most
// 2147483647 rows and columns" for an array whose first two sizes exceed it.
void check_image_extent(const pyb::array& a, const char* arg);

// ValueError "<arg> must be a two-dimensional array, got <n> dimensions"
// for another number of dimensions, then check_image_extent's.
void check_mask_shape(const pyb::array& a, const char* arg);

// A two-dimensional array as an 8-bit single-channel Mat viewing `keep`;
// check_mask_shape's errors before anything is copied. Values are cast to
// uint8 as NumPy casts them.
cv::Mat mask_view(const pyb::array& a, ByteArray& keep, const char* arg);

// An 8-bit (H, W, 3) BGR image as a Mat viewing it; `keep` holds the array
// (a contiguous copy when it was not contiguous). TypeError (as
// numeric_array) for input that is no array; ValueError "<arg> must be an
// 8-bit BGR image array of shape (height, width, 3)" for another shape or
// element type, and check_image_extent's, before anything is copied.
cv::Mat bgr_view(const pyb::handle& obj, ByteArray& keep, const char* arg = "image");

// A copy of an 8-bit Mat as a NumPy array: (rows, cols) for one channel,
// (rows, cols, channels) otherwise.
pyb::array_t<uint8_t> mat_to_numpy(const cv::Mat& m);

}  // namespace orvane::py
