#include "arrays.h"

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
    pass_interrupts(e);
    not_numeric(obj, arg);
  }
  const char kind = a.dtype().kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') not_numeric(obj, arg);
  return a;
}

FloatArray float_array(const pyb::handle& obj, const char* arg) {
  FloatArray out = FloatArray::ensure(numeric_array(obj, arg));
  if (!out) throw pyb::error_already_set();
  return out;
}

DoubleArray double_array(const pyb::handle& obj, const char* arg) {
  DoubleArray out = DoubleArray::ensure(numeric_array(obj, arg));
  if (!out) throw pyb::error_already_set();
  return out;
}

cv::Mat bgr_view(const pyb::handle& obj, ByteArray& keep, const char* arg) {
  pyb::array raw = numeric_array(obj, arg);
  if (raw.ndim() != 3 || raw.shape(2) != 3 || !pyb::dtype::of<uint8_t>().is(raw.dtype())) {
    throw ValueError(std::string(arg) + " must be an 8-bit BGR image array of shape (height, width, 3)");
  }
  keep = ByteArray::ensure(raw);
  if (!keep) throw pyb::error_already_set();
  return cv::Mat(static_cast<int>(keep.shape(0)), static_cast<int>(keep.shape(1)), CV_8UC3,
                 const_cast<uint8_t*>(keep.data()));
}

pyb::array_t<uint8_t> mat_to_numpy(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  pyb::array_t<uint8_t> out = m.channels() == 1
                                  ? pyb::array_t<uint8_t>({c.rows, c.cols})
                                  : pyb::array_t<uint8_t>({c.rows, c.cols, c.channels()});
  if (c.total() > 0) std::memcpy(out.mutable_data(), c.data, c.total() * c.elemSize());
  return out;
}

}  // namespace orvane::py
