// Values of the inference core at the Python boundary, shared by the
// bindings that load and run networks: devices, tensors and colours.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <ATen/ATen.h>
#include <c10/core/Device.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::py {

namespace pyb = pybind11;

// The device str(device) names ("cpu", "cuda:0", a torch.device).
inline c10::Device device_arg(const pyb::handle& device) {
  return orvane::postprocess::parse_device(pyb::str(device).cast<std::string>());
}

// A tensor's values as a NumPy float32 array of the same shape (copied to
// the CPU).
inline pyb::array tensor_to_numpy(const at::Tensor& t) {
  const at::Tensor c = t.detach().to(at::kCPU).to(at::kFloat).contiguous();
  std::vector<pyb::ssize_t> shape(c.sizes().begin(), c.sizes().end());
  pyb::array_t<float> out(shape);
  std::memcpy(out.mutable_data(), c.data_ptr<float>(), static_cast<size_t>(c.numel()) * sizeof(float));
  return out;
}

// An uninitialised CPU tensor. Memory the allocator cannot give raises
// MemoryError with the tensor library's message, which names the size, as
// NumPy's allocation failures do (the only failure of a CPU allocation of
// sizes an array had). Call with the GIL held.
inline at::Tensor empty_cpu(at::IntArrayRef shape, at::ScalarType type) {
  try {
    return at::empty(shape, at::TensorOptions().dtype(type));
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_MemoryError, e.what_without_backtrace());
    throw pyb::error_already_set();
  }
}

// A BGR colour as the tuple (b, g, r).
inline pyb::tuple color_tuple(const std::array<int, 3>& c) { return pyb::make_tuple(c[0], c[1], c[2]); }

}  // namespace orvane::py
