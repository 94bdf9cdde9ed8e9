// orvane_engine.orvane_tag.train_tag: the tag head's trainer, its sample
// building, the per-tag thresholds and the dataset. Label vectors, logits and
// images cross as NumPy float32 arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ATen/ATen.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/arrays.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/registry.h"
#include "orvane_engine/image_records.h"
#include "orvane_engine/orvane_tag/tag_dataset.h"
#include "orvane_engine/orvane_tag/tag_samples.h"
#include "orvane_engine/orvane_tag/train_tag.h"

namespace orvane::py {
namespace {

namespace tag = orvane::orvane_tag;

pyb::array_t<float> floats_to_py(const std::vector<float>& v) {
  pyb::array_t<float> out(static_cast<pyb::ssize_t>(v.size()));
  // An empty vector may return a null data pointer, which memcpy does not allow even for zero
  // bytes. The array owns its copy, so v may be destroyed afterwards.
  if (!v.empty()) std::memcpy(out.mutable_data(), v.data(), v.size() * sizeof(float));
  return out;
}

pyb::array_t<float> tensor_to_py(const at::Tensor& t) {
  // The flat copy below needs float32 values in CPU memory without gaps. A permuted or sliced
  // tensor has strides that would put its values in the wrong places, so contiguous() rearranges
  // them first. For a (3, 224, 224) tensor the copy is then 150528 floats, or 602112 bytes.
  const at::Tensor c = t.to(at::kCPU, at::kFloat).contiguous();
  std::vector<pyb::ssize_t> shape(c.sizes().begin(), c.sizes().end());
  pyb::array_t<float> out(shape);
  std::memcpy(out.mutable_data(), c.data_ptr<float>(), static_cast<size_t>(c.numel()) * sizeof(float));
  return out;
}

pyb::tuple sample_to_py(const tag::TagSample& s) { return pyb::make_tuple(s.name, floats_to_py(s.label)); }

pyb::list samples_to_py(const std::vector<tag::TagSample>& samples) {
  pyb::list out;
  for (const auto& s : samples) out.append(sample_to_py(s));
  return out;
}

// (name, label vector) pairs; any sequence of numbers serves as the vector.
std::vector<tag::TagSample> samples_from_py(const pyb::iterable& samples) {
  std::vector<tag::TagSample> out;
  for (auto item : samples) {
    const pyb::sequence pair = pyb::reinterpret_borrow<pyb::sequence>(item);
    if (pyb::len(pair) != 2) throw ValueError("a tag sample is a (name, label vector) pair");
    // An empty optional means the object could not be read as a float array; a nested list is
    // caught by the ndim test instead. The values are then copied, so the sample does not depend
    // on the NumPy memory.
    const std::optional<FloatArray> label = try_contiguous<float>(pair[1]);
    if (!label || label->ndim() != 1) throw ValueError("a tag sample's label vector must be one-dimensional");
    out.push_back({pyb::str(pair[0]).cast<std::string>(),
                   std::vector<float>(label->data(), label->data() + label->size())});
  }
  return out;
}

// Pass a list even for a single tag: a bare str is iterable too, and "cat" would give the three
// names "c", "a" and "t".
std::vector<std::string> texts(const pyb::iterable& items) {
  std::vector<std::string> out;
  for (auto t : items) out.push_back(pyb::str(t).cast<std::string>());
  return out;
}

// Item draws from the host side: one process-wide generator (under the GIL),
// as the host's transforms draw from theirs.
training_utils::SampleRng next_item_rng() {
  // The generator is seeded once, on the first call, from the system's random source, so item
  // draws differ from one process to the next.
  static std::mt19937_64 seeds(std::random_device{}());
  return training_utils::SampleRng(seeds());
}

// rows and cols are outputs and are written only after the shape test has passed. The result is
// the flattened copy: a 3 by 2 input gives six values.
std::vector<float> matrix(const pyb::handle& obj, const char* what, int64_t& rows, int64_t& cols) {
  const std::optional<FloatArray> a = try_contiguous<float>(obj);
  if (!a || a->ndim() != 2) throw ValueError(std::string(what) + " must be a two-dimensional array");
  rows = a->shape(0);
  cols = a->shape(1);
  // The two pointers are taken as a range, because a pointer does not convert to a float element.
  return {a->data(), a->data() + a->size()};
}

void bind_train_tag(pyb::module_& m) {
  m.doc() = "The tag head: a multi-label EfficientNet-B0 classifier trained on tagged and background images.";

  m.def(
      "train",
      [](const pyb::iterable& images, const pyb::object& log_fn) -> std::optional<std::string> {
        const std::vector<data::ImageRecord> records = image_records_from_py(images);
        // The host's default log callable is its own print.
        const LogFn log = to_log_fn(log_fn.is_none() ? pyb::module_::import("builtins").attr("print") : log_fn);
        // The trainer's empty optional reaches Python as None through the pybind11/stl.h
        // conversion.
        return without_gil([&] { return tag::train(records, log); });
      },
      pyb::arg("images"), pyb::arg("log_fn") = pyb::none(),
      "Trains the tag head into TAG_SAVE_DIR; returns the path of best.pt, or None when no image is tagged.");

  m.def(
      "get_tag_names_from_xml",
      [](const pyb::iterable& images) { return tag::get_tag_names_from_xml(image_records_from_py(images)); },
      pyb::arg("images"), "The sorted distinct tag labels of the records.");

  m.def(
      "build_tag_samples",
      [](const pyb::iterable& images, const pyb::iterable& tag_names, double neg_ratio, int64_t seed) {
        const tag::TagSamples s = tag::build_tag_samples(image_records_from_py(images), texts(tag_names), neg_ratio, seed);
        return pyb::make_tuple(samples_to_py(s.positives), samples_to_py(s.negatives));
      },
      pyb::arg("images"), pyb::arg("tag_names"), pyb::arg("neg_ratio"), pyb::arg("seed"),
      "(positives, negatives): (name, float32 label vector) pairs; negatives drawn from the tag-less records.");

  m.def(
      "_per_class_thresholds",
      [](const pyb::object& logits, const pyb::object& labels) {
        int64_t n = 0, c = 0, n2 = 0, c2 = 0;
        const std::vector<float> z = matrix(logits, "logits", n, c);
        const std::vector<float> y = matrix(labels, "labels", n2, c2);
        // One pair of dimensions is passed on for both buffers, so they must agree. With logits of
        // (10, 4) and labels of (10, 3), the second buffer would hold 30 values where 40 are
        // expected.
        if (n != n2 || c != c2) {
          throw ValueError("logits and labels differ in shape: (" + std::to_string(n) + ", " + std::to_string(c) +
                           ") and (" + std::to_string(n2) + ", " + std::to_string(c2) + ")");
        }
        return tag::_per_class_thresholds(z, y, n, c);
      },
      pyb::arg("logits"), pyb::arg("labels"), "One threshold per column with the best validation F1.");

  pyb::class_<tag::TagDataset>(m, "TagDataset")
      .def(pyb::init([](const pyb::iterable& samples, const std::string& img_dir, int64_t input_size,
                        const pyb::iterable& tag_names, bool augment) {
             // The samples and tag names are converted into C++ vectors, so later changes to the
             // Python lists do not reach the dataset.
             return tag::TagDataset(samples_from_py(samples), img_dir, input_size, texts(tag_names), augment);
           }),
           pyb::arg("samples"), pyb::arg("img_dir"), pyb::arg("input_size"), pyb::arg("tag_names"),
           pyb::arg("augment") = true)
      .def("__len__", &tag::TagDataset::size)
      .def("__getitem__",
           [](const tag::TagDataset& ds, int64_t index) {
             const int64_t n = static_cast<int64_t>(ds.size());
             // Negative indexes count from the end, as in a list: with 5 items, -1 becomes 4,
             // while -6 becomes -1 and is refused. The IndexError also ends a Python for loop over
             // the dataset, since no __iter__ is defined and Python then calls __getitem__ from 0
             // upwards.
             if (index < 0) index += n;
             if (index < 0 || index >= n) throw IndexError("list index out of range");
             // The draw uses the shared seed generator, so it must come before the GIL is
             // released. The item then works with its own local rng, which lets several Python
             // threads load items at once.
             training_utils::SampleRng rng = next_item_rng();
             tag::TagItem item = without_gil([&] { return ds.get(static_cast<size_t>(index), rng); });
             // The tensors become NumPy arrays only here, with the GIL held again.
             return pyb::make_tuple(tensor_to_py(item.image), tensor_to_py(item.label));
           })
      .def_property_readonly("samples", [](const tag::TagDataset& ds) { return samples_to_py(ds.samples); })
      .def_readonly("img_dir", &tag::TagDataset::img_dir)
      .def_readonly("input_size", &tag::TagDataset::input_size)
      .def_readonly("tag_names", &tag::TagDataset::tag_names)
      .def_readwrite("augment", &tag::TagDataset::augment);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_tag.train_tag", 60, ::orvane::py::bind_train_tag)
