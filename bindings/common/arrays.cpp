/*
 * Checks Python arguments and turns them into NumPy arrays or OpenCV Mats, and copies a Mat back
 * out. numeric_array lets NumPy build the array and refuses non-numeric kinds; the sizes of images
 * and masks are checked before contiguous() may copy them. A returned Mat only borrows the memory
 * of `keep`, so the caller must leave `keep` alive and unassigned while the Mat is in use.
 */
#include "arrays.h"

#include <climits>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "convert.h"
#include "value_convert.h"

namespace orvane::py {

namespace {

[[noreturn]] void not_numeric(const pyb::handle& obj, const char* arg) {
  throw TypeError(std::string(arg) + " must be an array of numbers, not '" + type_name(obj) + "'");
}

// A tensor (anything with detach() and cpu(), as torch tensors have) without
// its gradient history, on the CPU; anything else unchanged.
pyb::object plain_data(const pyb::handle& obj) {
  pyb::object o = pyb::reinterpret_borrow<pyb::object>(obj);
  if (pyb::isinstance<pyb::array>(o)) return o;
  if (pyb::hasattr(o, "detach") && pyb::hasattr(o, "cpu")) return o.attr("detach")().attr("cpu")();
  return o;
}

}  // namespace

pyb::array numeric_array(const pyb::handle& obj, const char* arg) {
  pyb::array a;
  try {
    a = pyb::module_::import("numpy").attr("asarray")(plain_data(obj));
  } catch (pyb::error_already_set& e) {
    // Interrupts leave first and a MemoryError passes unchanged; only what remains becomes the
    // TypeError.
    pass_interrupts(e);
    if (e.matches(PyExc_MemoryError)) throw;
    not_numeric(obj, arg);
  }
  const char kind = a.dtype().kind();
  // asarray() succeeds on text too: ["a"] gives kind 'U' and is refused here, while an empty list
  // gives a float64 array and passes.
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') not_numeric(obj, arg);
  return a;
}

FloatArray float_array(const pyb::handle& obj, const char* arg) { return contiguous<float>(numeric_array(obj, arg)); }

DoubleArray double_array(const pyb::handle& obj, const char* arg) {
  return contiguous<double>(numeric_array(obj, arg));
}

void check_image_extent(const pyb::array& a, const char* arg) {
  if (a.ndim() < 2 || (a.shape(0) <= INT_MAX && a.shape(1) <= INT_MAX)) return;
  throw ValueError(std::string(arg) + " of " + std::to_string(a.shape(0)) + " x " + std::to_string(a.shape(1)) +
                   " pixels is too large: an image has at most " + std::to_string(INT_MAX) + " rows and columns");
}

void check_mask_shape(const pyb::array& a, const char* arg) {
  if (a.ndim() != 2) {
    throw ValueError(std::string(arg) + " must be a two-dimensional array, got " + std::to_string(a.ndim()) +
                     " dimensions");
  }
  check_image_extent(a, arg);
}

cv::Mat mask_view(const pyb::array& a, ByteArray& keep, const char* arg) {
  check_mask_shape(a, arg);
  // The cast wraps and truncates: an integer 300 becomes 44, and 0.7 becomes 0.
  keep = contiguous<uint8_t>(a);
  return cv::Mat(static_cast<int>(keep.shape(0)), static_cast<int>(keep.shape(1)), CV_8U,
                 const_cast<uint8_t*>(keep.data()));
}

cv::Mat bgr_view(const pyb::handle& obj, ByteArray& keep, const char* arg) {
  pyb::array raw = numeric_array(obj, arg);
  // ndim is tested before shape(2), which throws on fewer dimensions. The element type must
  // already be uint8, so contiguous() below can change the layout but no value.
  if (raw.ndim() != 3 || raw.shape(2) != 3 || !pyb::dtype::of<uint8_t>().is(raw.dtype())) {
    throw ValueError(std::string(arg) + " must be an 8-bit BGR image array of shape (height, width, 3)");
  }
  check_image_extent(raw, arg);
  keep = contiguous<uint8_t>(raw);
  return cv::Mat(static_cast<int>(keep.shape(0)), static_cast<int>(keep.shape(1)), CV_8UC3,
                 const_cast<uint8_t*>(keep.data()));
}

pyb::array_t<uint8_t> mat_to_numpy(const cv::Mat& m) {
  // A Mat cut from a wider one has gaps between its rows; clone() packs them so that one memcpy
  // can take them all.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  pyb::array_t<uint8_t> out = m.channels() == 1
                                  ? pyb::array_t<uint8_t>({c.rows, c.cols})
                                  : pyb::array_t<uint8_t>({c.rows, c.cols, c.channels()});
  // A 4 x 5 BGR Mat copies 20 * 3 = 60 bytes.
  if (c.total() > 0) std::memcpy(out.mutable_data(), c.data, c.total() * c.elemSize());
  return out;
}

}  // namespace orvane::py
