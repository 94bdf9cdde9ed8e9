// orvane_infer.models: the segmentation and tag networks. NumPy float32 NCHW
// arrays in, NumPy arrays out; state dicts as ordered dicts of arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "../common/arrays.h"
#include "../common/convert.h"
#include "../common/infer_values.h"
#include "../common/registry.h"
#include "../common/value_convert.h"
#include "common/errors.h"
#include "orvane_infer/models/models.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace mdl = orvane::models;

// Detaching, moving to the CPU and making the tensor contiguous come first because the copy below
// is one memcpy over numel elements, which needs host memory without gaps. The array returned owns
// its data, so what state_dict hands to Python does not alias the network's parameters, and later
// changes on either side stay apart.
pyb::array to_numpy(const at::Tensor& t) {
  const at::Tensor c = t.detach().to(at::kCPU).contiguous();
  std::vector<pyb::ssize_t> shape(c.sizes().begin(), c.sizes().end());
  // The argument only carries the element type: its value is never read, and T has to match the
  // tensor's scalar type or the byte count would be wrong.
  auto make = [&](auto tag) {
    using T = decltype(tag);
    pyb::array_t<T> out(shape);
    std::memcpy(out.mutable_data(), c.data_ptr(), static_cast<size_t>(c.numel()) * sizeof(T));
    return pyb::array(out);
  };
  switch (c.scalar_type()) {
    case at::kFloat: return make(float{});
    case at::kDouble: return make(double{});
    case at::kLong: return make(int64_t{});
    case at::kInt: return make(int32_t{});
    case at::kBool: return make(bool{});
    case at::kByte: return make(uint8_t{});
    // Other types, half precision for instance, are widened to float32. The recursion ends after
    // one step, since kFloat has its own case.
    default: return to_numpy(c.to(at::kFloat));
  }
}

// A copy of a NumPy array (or anything array-like) as a CPU tensor: floats
// as float32, integers and booleans as int64.
at::Tensor from_numpy(const pyb::handle& obj) {
  pyb::array any;
  try {
    any = pyb::array(pyb::reinterpret_borrow<pyb::object>(obj));
  } catch (pyb::error_already_set& e) {
    // Running out of memory and exceptions outside Exception, such as KeyboardInterrupt, keep
    // their identity; other conversion failures become a TypeError naming the argument's type.
    if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
    throw TypeError("expected an array, got '" + py::type_name(obj) + "'");
  }
  // The kind ignores the width, so float16 and float64 both count as 'f' and end up as float32,
  // while complex, string and object arrays reach the TypeError at the end.
  const char kind = any.dtype().kind();
  auto copy = [](const auto& a, at::ScalarType type) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(a.data())>>;
    std::vector<int64_t> shape(a.shape(), a.shape() + a.ndim());
    // The tensor gets its own memory and the array is copied in with one memcpy, so the type
    // passed must have the same element size as T: float with kFloat, int64_t with kLong.
    at::Tensor t = py::empty_cpu(shape, type);
    std::memcpy(t.data_ptr(), a.data(), static_cast<size_t>(a.size()) * sizeof(T));
    return t;
  };
  if (kind == 'f') return copy(py::contiguous<float>(any), at::kFloat);
  if (kind == 'i' || kind == 'u' || kind == 'b') return copy(py::contiguous<int64_t>(any), at::kLong);
  throw TypeError(std::string("unsupported array dtype kind '") + kind + "'");
}

// Forward without gradients and with the GIL released.
template <typename Impl>
pyb::array run(Impl& net, const pyb::handle& input) {
  // This local has to live until forward has finished, because the input tensor below only borrows
  // its memory.
  const py::FloatArray x = py::float_array(input, "x");
  if (x.ndim() != 4) {
    throw ValueError("expected a float32 array of shape (B, 3, H, W), got " + std::to_string(x.ndim()) +
                     " dimension(s)");
  }
  std::vector<int64_t> shape(x.shape(), x.shape() + 4);
  at::Tensor out = py::without_gil([&] {
    // Gradient mode is thread-local and restored when the guard is destroyed, so a caller's
    // setting survives the call.
    c10::AutoGradMode no_grad(false);
    // from_blob neither copies nor takes ownership, and the const_cast is there because it takes a
    // non-const pointer.
    const at::Tensor in = at::from_blob(const_cast<float*>(x.data()), shape, at::kFloat);
    return net.forward(in).contiguous();
  });
  // Building the array touches Python objects, so it waits until the lambda has returned and the
  // GIL is held again.
  return to_numpy(out);
}

// Both networks get the same Python interface here. eval and train return the shared pointer they
// were called on, so calls can be chained on one network. The name is kept as a bare pointer by
// the load_state_dict lambda, so it must outlive the module; the callers pass string literals.
template <typename Impl>
void bind_common(pyb::class_<Impl, std::shared_ptr<Impl>>& cls, const char* name) {
  cls.def("forward", [](Impl& self, const pyb::object& x) { return run(self, x); }, "x"_a)
      .def("__call__", [](Impl& self, const pyb::object& x) { return run(self, x); }, "x"_a)
      .def("eval", [](std::shared_ptr<Impl> self) { self->eval(); return self; })
      .def("train", [](std::shared_ptr<Impl> self, bool mode) { self->train(mode); return self; }, "mode"_a = true)
      .def_property_readonly("training", [](const Impl& self) { return self.is_training(); })
      .def("state_dict", [](const Impl& self) {
        pyb::dict out;
        for (const auto& [k, t] : mdl::state_dict(self)) out[pyb::str(k)] = to_numpy(t);
        return out;
      })
      .def("load_state_dict", [name](Impl& self, const pyb::dict& state, bool strict) {
        mdl::StateDict sd;
        // The whole dict is converted before the network is touched, so a key that is not a string
        // or a value that is not an array raises while the parameters are still unchanged.
        for (const auto& [k, v] : state) sd.emplace_back(pyb::cast<std::string>(k), from_numpy(v));
        const auto r = mdl::load_state_dict(self, sd, strict, name);
        return pyb::make_tuple(r.missing_keys, r.unexpected_keys);
      }, "state_dict"_a, "strict"_a = true,
      "Copies the arrays into the network's tensors of the same key. Returns (missing_keys, unexpected_keys); "
      "strict raises RuntimeError on any missing, unexpected or mis-shaped key and copies nothing.")
      .def("num_parameters", [](const Impl& self) { return mdl::count_parameters(self); });
}

void bind_models(pyb::module_& m) {
  m.doc() = "The segmentation (HRNet) and tag (EfficientNet-B0) networks.";

  // The shared_ptr holder lets other native code, such as the postprocess submodule, share
  // ownership of a network created from Python.
  pyb::class_<mdl::HRNetSegModelImpl, std::shared_ptr<mdl::HRNetSegModelImpl>> seg(
      m, "HRNetSegModel",
      "Per-class segmentation network: HRNet features at strides 4..32, 1x1 fuse, 1x1 classifier; logits at the "
      "input's height and width.");
  seg.def(pyb::init([](const std::string& backbone, int64_t num_classes, bool pretrained, const pyb::object& log) {
            return std::make_shared<mdl::HRNetSegModelImpl>(backbone, num_classes, pretrained, py::to_log_fn(log));
          }),
          "backbone"_a, "num_classes"_a, "pretrained"_a, "log"_a = pyb::none())
      .def_readonly("num_classes", &mdl::HRNetSegModelImpl::num_classes)
      .def_property_readonly("encoder_channels",
                             [](const mdl::HRNetSegModelImpl& self) { return self.encoder->channels(); });
  bind_common(seg, "HRNetSegModel");

  pyb::class_<mdl::TagClassifierImpl, std::shared_ptr<mdl::TagClassifierImpl>> tag(
      m, "TagClassifier", "Multi-label tag network: EfficientNet-B0 trunk and an MLP head; one logit per tag.");
  tag.def(pyb::init([](int64_t num_tags, bool pretrained, const pyb::object& log) {
            return std::make_shared<mdl::TagClassifierImpl>(num_tags, pretrained, py::to_log_fn(log));
          }),
          "num_tags"_a, "pretrained"_a = true, "log"_a = pyb::none())
      .def_readonly("num_tags", &mdl::TagClassifierImpl::num_tags)
      .def_readonly("in_feat", &mdl::TagClassifierImpl::in_feat);
  bind_common(tag, "TagClassifier");
}

}  // namespace

ORVANE_PY_SUBMODULE("models", 30, bind_models)
