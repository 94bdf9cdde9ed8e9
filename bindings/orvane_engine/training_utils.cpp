// orvane_engine.training_utils: the segmentation heads' schedule, GPU memory
// release and augmentation tables. The training loop itself is reached
// through the heads' modules (its dataset factories are native code).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "common/convert.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/training_utils/free_gpu.h"
#include "orvane_engine/training_utils/schedule.h"
#include "orvane_engine/training_utils/seg_dataset.h"

namespace orvane::py {
namespace {

namespace tu = orvane::training_utils;

// Applies Python's int() first, so 7.9 counts as 7 and the text "12" as 12; int64_of then brings
// the result to 64 bits.
int64_t int_of(const pyb::handle& v, const char* name) {
  return int64_of(pyb::int_(pyb::reinterpret_borrow<pyb::object>(v)), name);
}

pyb::dict aug_dict(const tu::AugSet& a) {
  pyb::dict d;
  if (a.color_jitter) d["color_jitter"] = true;
  if (a.hflip) d["hflip"] = true;
  if (a.rotate_deg != 0.0) d["rotate_deg"] = a.rotate_deg;
  if (a.scale_range) d["scale_range"] = pyb::make_tuple(a.scale_range->first, a.scale_range->second);
  return d;
}

// The array owns a copy of the three numbers, so writing to it from Python does not change the C++
// constants.
pyb::array_t<float> float32_array(const std::array<float, 3>& v) {
  pyb::array_t<float> out(3);
  for (size_t i = 0; i < 3; ++i) out.mutable_at(i) = v[i];
  return out;
}

void bind_training_utils(pyb::module_& m) {
  m.doc() = "Machinery shared by the keypoint, polygon and polyline segmentation heads.";
  m.def(
      "make_warmup_cosine",
      [](const pyb::object& total_iters, const pyb::object& warmup_iters) {
        // Both counts are converted here, so a bad one fails at this call and not at the first
        // step.
        const tu::LrLambda f = tu::make_warmup_cosine(int_of(total_iters, "total_iters"), int_of(warmup_iters, "warmup_iters"));
        // The callable carries its own copy of f and therefore works after this function has
        // returned. Each step goes through int_of, so 5.0 is taken as 5.
        return pyb::cpp_function([f](const pyb::object& step) { return f(int_of(step, "step")); }, pyb::arg("step"));
      },
      pyb::arg("total_iters"), pyb::arg("warmup_iters"),
      "The per-step learning-rate factor lr_lambda(step): linear warm-up (at most 3 % of the run), then a half "
      "cosine to zero.");
  m.def(
      "_free_gpu",
      [] {
        // Python's collector goes first: tensors held only by reference cycles must be freed
        // before their memory can count as unused and be given back. An error raised by the
        // collector itself reaches the caller.
        pyb::module_::import("gc").attr("collect")();
        tu::_free_gpu();
      },
      "Collects garbage and returns cached GPU memory to the device; never raises from the GPU part.");
  // Each a mapping of its own: changing one leaves the others as they are.
  m.attr("AUG_POINTS") = aug_dict(tu::AUG_POINTS);
  m.attr("AUG_LINES") = aug_dict(tu::AUG_LINES);
  m.attr("AUG_POLYGON") = aug_dict(tu::AUG_POLYGON);
  m.attr("_MEAN") = float32_array(tu::kMean);
  m.attr("_STD") = float32_array(tu::kStd);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("training_utils", 60, orvane::py::bind_training_utils)
