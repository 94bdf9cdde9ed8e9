// orvane_infer.model (and the package's top level): OrvaneModel and Results.
// Images in and out are NumPy BGR uint8 arrays; detections are dicts with
// the records' key order. Results keeps the per-image lists it hands out, so
// a list changed by the caller is what later drawings and exports use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>

#include "../common/convert.h"
#include "../common/registry.h"
#include "orvane_infer/model/model.h"
#include "records.h"

namespace pyb = pybind11;
using namespace pybind11::literals;

namespace {

using namespace orvane;
namespace rec = orvane::py::records;
namespace pl = orvane::py::payload;

// Keeps a caller's array (and the contiguous view of it) alive while the core
// holds its pixels; released under the GIL.
struct ArrayOwner {
  pyb::object original;
  rec::ByteArray contiguous;
};

std::shared_ptr<void> make_owner(pyb::object original, rec::ByteArray contiguous) {
  return std::shared_ptr<ArrayOwner>(new ArrayOwner{std::move(original), std::move(contiguous)}, [](ArrayOwner* o) {
    pyb::gil_scoped_acquire gil;
    delete o;
  });
}

model::Source source_of(const pyb::handle& obj) {
  if (pyb::isinstance<pyb::array>(obj)) {
    rec::ByteArray keep;
    try {
      cv::Mat img = rec::bgr_view(obj, keep);
      return model::Source::from_image(img, make_owner(pyb::reinterpret_borrow<pyb::object>(obj), keep));
    } catch (const ValueError& e) {
      model::Source s;  // fails when the walk reaches it
      s.invalid_message = e.what();
      s.invalid_value = true;
      return s;
    }
  }
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    std::vector<model::Source> items;
    for (auto item : obj) items.push_back(source_of(item));
    return model::Source::list(std::move(items));
  }
  if (PyUnicode_Check(obj.ptr())) return model::Source::from_path(obj.cast<std::string>());
  return model::Source::not_found(pyb::repr(obj).cast<std::string>());
}

// The Python result set: items are (name, stored, dets, meta) tuples, stored
// being the file path as walked or the caller's array itself.
struct PyResults {
  pyb::list items;
  std::vector<std::string> abs_paths;  // per item; resolved at predict time ("" for arrays)
  pyb::object color_map;
  pyb::object class_names;
};

size_t position(const PyResults& r, int64_t i) {
  const int64_t n = static_cast<int64_t>(pyb::len(r.items));
  const int64_t k = i < 0 ? i + n : i;
  if (k < 0 || k >= n) throw IndexError("list index out of range");
  return static_cast<size_t>(k);
}

// One item as the core holds it; `keep` holds the arrays viewed.
model::ResultItem core_item(const PyResults& r, size_t i, std::vector<rec::ByteArray>& keep) {
  pyb::tuple t = r.items[i].cast<pyb::tuple>();
  model::ResultItem item;
  item.name = pyb::str(t[0]).cast<std::string>();
  pyb::object stored = t[1];
  if (PyUnicode_Check(stored.ptr())) {
    item.from_file = true;
    item.path = stored.cast<std::string>();
    item.abs_path = i < r.abs_paths.size() ? r.abs_paths[i] : std::string();
  } else {
    keep.emplace_back();
    item.image = rec::bgr_view(stored, keep.back());
  }
  item.dets = rec::records_of(t[2]);
  item.meta = rec::to_value(t[3]);
  return item;
}

model::Results core_results(const PyResults& r, std::vector<rec::ByteArray>& keep) {
  std::vector<model::ResultItem> items;
  keep.reserve(pyb::len(r.items));
  for (size_t i = 0; i < pyb::len(r.items); ++i) items.push_back(core_item(r, i, keep));
  return model::Results(std::move(items), rec::color_map_of(r.color_map), rec::texts_of(r.class_names));
}

std::string optional_path(const pyb::handle& path) {
  if (path.is_none()) return "";
  return pl::path_text(path);
}

PyResults to_python(model::Results&& core, const pyb::object& color_map) {
  PyResults out;
  for (model::ResultItem& it : core.items()) {
    pyb::object stored;
    if (it.from_file) {
      stored = pyb::str(it.path);
    } else {
      stored = std::static_pointer_cast<ArrayOwner>(it.owner)->original;
    }
    out.items.append(pyb::make_tuple(pyb::str(it.name), stored, rec::records_to_python(it.dets), pl::to_python(it.meta)));
    out.abs_paths.push_back(it.abs_path);
  }
  out.color_map = color_map;
  pyb::list names;
  for (const auto& n : core.class_names()) names.append(n);
  out.class_names = names;
  return out;
}

struct PyModel {
  std::shared_ptr<model::OrvaneModel> m;
  pyb::object verify_key;
  pyb::object color_map;  // built once, shared by every Results
};

void bind_model(pyb::module_& m) {
  m.doc() = "The inference model over a trained bundle or run folder, and its results.";
  pyb::list exts;
  for (const char* e : model::_IMAGE_EXTS) exts.append(e);
  m.attr("_IMAGE_EXTS") = pyb::module_::import("builtins").attr("frozenset")(exts);
  pyb::tuple overrides(model::_PREDICT_OVERRIDES.size());
  for (size_t i = 0; i < model::_PREDICT_OVERRIDES.size(); ++i) overrides[i] = model::_PREDICT_OVERRIDES[i];
  m.attr("_PREDICT_OVERRIDES") = overrides;
  for (auto [name, rel] : {std::pair{"_BBOX_REL", model::_BBOX_REL}, {"_POLYGON_YOLO_REL", model::_POLYGON_YOLO_REL},
                           {"_POLYGON_SEG_REL", model::_POLYGON_SEG_REL}, {"_KEYPOINT_SEG_REL", model::_KEYPOINT_SEG_REL},
                           {"_POLYLINE_SEG_REL", model::_POLYLINE_SEG_REL}, {"_TAG_REL", model::_TAG_REL},
                           {"_TAG_NAMES_REL", model::_TAG_NAMES_REL}}) {
    m.attr(name) = rel;
  }

  pyb::class_<PyResults> results(m, "Results", "Detections for one predict() call, with save/export helpers.");
  results
      .def(pyb::init([](pyb::object items, pyb::object color_map, pyb::object class_names) {
             PyResults r;
             r.items = pyb::list(items);
             r.color_map = color_map;
             r.class_names = class_names;
             return r;
           }),
           "items"_a, "color_map"_a, "class_names"_a)
      .def("__len__", [](const PyResults& r) { return pyb::len(r.items); })
      .def("__iter__", [](const PyResults& r) {
        pyb::list dets;
        for (auto it : r.items) dets.append(it.cast<pyb::tuple>()[2]);
        return pyb::iter(dets);
      })
      .def("__getitem__", [](const PyResults& r, int64_t i) {
        return pyb::object(r.items[position(r, i)].cast<pyb::tuple>()[2]);
      })
      .def_property_readonly("detections", [](const PyResults& r) -> pyb::object {
        if (pyb::len(r.items) == 1) return r.items[0].cast<pyb::tuple>()[2];
        pyb::list out;
        for (auto it : r.items) out.append(it.cast<pyb::tuple>()[2]);
        return out;
      }, "Flat list if a single image was predicted, else list-of-lists.")
      .def_property_readonly("_items", [](const PyResults& r) { return r.items; })
      .def_property_readonly("_color_map", [](const PyResults& r) { return r.color_map; })
      .def_property_readonly("_class_names", [](const PyResults& r) { return r.class_names; })
      .def("plot", [](const PyResults& r, int64_t index) {
        const size_t i = position(r, index);
        std::vector<rec::ByteArray> keep;
        model::ResultItem item = core_item(r, i, keep);
        const draw::ColorMap cm = rec::color_map_of(r.color_map);
        const cv::Mat out = py::without_gil([&] { return draw::annotate(model::Results::_pixels(item), item.dets, &cm); });
        return rec::mat_to_numpy(out);
      }, "index"_a = 0, "Return the annotated BGR image for one input.")
      .def("annotated", [](const PyResults& r) {
        std::vector<rec::ByteArray> keep;
        model::Results core = core_results(r, keep);
        std::vector<cv::Mat> imgs = py::without_gil([&] { return core.annotated(); });
        pyb::list out;
        for (const cv::Mat& img : imgs) out.append(rec::mat_to_numpy(img));
        return out;
      })
      .def("to_cvat", [](const PyResults& r, const pyb::handle& path) {
        std::vector<rec::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string p = optional_path(path);
        return py::without_gil([&] { return core.to_cvat(p); });
      }, "path"_a = pyb::none())
      .def("to_coco", [](const PyResults& r, const pyb::handle& path) {
        std::vector<rec::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string p = optional_path(path);
        Value record = py::without_gil([&] { return core.to_coco(p); });
        return pl::to_python(record);
      }, "path"_a = pyb::none())
      .def("save", [](const PyResults& r, const pyb::object& out_dir) {
        std::vector<rec::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string dir = pl::path_text(out_dir);
        py::without_gil([&] { core.save(dir); });
        return out_dir;
      }, "out_dir"_a, "Write annotated images + predictions_cvat.xml + predictions_coco.json.");

  pyb::class_<PyModel> cls(m, "OrvaneModel", "Run every sub-model contained in a trained orvane bundle.");
  cls.def(pyb::init([](const pyb::object& source, const pyb::object& device, double poly_thresh, double kp_thresh,
                       double polyline_thresh, double tag_thresh, double yolo_conf, double yolo_iou,
                       int64_t tag_input_size, double poly_epsilon, double poly_min_area, double polyline_gap_bridge,
                       const pyb::object& verify_key, bool require_signature) {
             model::ModelOptions o;
             if (!device.is_none()) o.device = pyb::str(device).cast<std::string>();
             o.poly_thresh = poly_thresh;
             o.kp_thresh = kp_thresh;
             o.polyline_thresh = polyline_thresh;
             o.tag_thresh = tag_thresh;
             o.yolo_conf = yolo_conf;
             o.yolo_iou = yolo_iou;
             o.tag_input_size = tag_input_size;
             o.poly_epsilon = poly_epsilon;
             o.poly_min_area = poly_min_area;
             o.polyline_gap_bridge = polyline_gap_bridge;
             o.verify_key = pl::optional_key(verify_key);
             o.require_signature = require_signature;
             const std::string src = pl::path_text(source);
             PyModel pm;
             pm.m = py::without_gil([&] { return std::make_shared<model::OrvaneModel>(src, o); });
             pm.verify_key = verify_key;
             pm.color_map = rec::color_map_to_python(pm.m->color_map);
             return pm;
           }),
           "source"_a, "device"_a = pyb::none(), "poly_thresh"_a = 0.5, "kp_thresh"_a = 0.5,
           "polyline_thresh"_a = 0.5, "tag_thresh"_a = 0.5, "yolo_conf"_a = 0.25, "yolo_iou"_a = 0.45,
           "tag_input_size"_a = 640, "poly_epsilon"_a = 0.002, "poly_min_area"_a = 100,
           "polyline_gap_bridge"_a = 16.0, "verify_key"_a = pyb::none(), "require_signature"_a = false);
#define ORVANE_KNOB(name)                                                                   \
  cls.def_property(#name, [](const PyModel& s) { return s.m->name; },                       \
                   [](PyModel& s, decltype(model::OrvaneModel::name) v) { s.m->name = v; });
  ORVANE_KNOB(poly_thresh)
  ORVANE_KNOB(kp_thresh)
  ORVANE_KNOB(polyline_thresh)
  ORVANE_KNOB(tag_thresh)
  ORVANE_KNOB(yolo_conf)
  ORVANE_KNOB(yolo_iou)
  ORVANE_KNOB(tag_input_size)
  ORVANE_KNOB(poly_epsilon)
  ORVANE_KNOB(poly_min_area)
  ORVANE_KNOB(polyline_gap_bridge)
#undef ORVANE_KNOB
  cls.def_property_readonly("verify_key", [](const PyModel& s) { return s.verify_key; })
      .def_property_readonly("require_signature", [](const PyModel& s) { return s.m->require_signature; })
      .def_property_readonly("device", [](const PyModel& s) { return s.m->device.str(); })
      .def_property_readonly("root", [](const PyModel& s) { return s.m->root; })
      .def_property_readonly("color_map", [](const PyModel& s) { return s.color_map; })
      .def_property_readonly("models", [](const PyModel& s) {
        pyb::dict out;
        for (const auto& [slot, sub] : s.m->models) {
          if (const auto* seg = std::get_if<model::SegSubModel>(&sub)) {
            out[pyb::str(slot)] = pyb::make_tuple("HRNetSegModel", seg->classes, seg->input_size);
          } else if (const auto* tag = std::get_if<model::TagSubModel>(&sub)) {
            out[pyb::str(slot)] = pyb::make_tuple("TagClassifier", tag->names, tag->input_size);
          } else {
            out[pyb::str(slot)] = pyb::make_tuple("YOLO", s.m->_yolo_names(slot));
          }
        }
        return out;
      })
      .def("class_names", [](const PyModel& s) { return s.m->class_names(); })
      .def("tasks", [](const PyModel& s) { return s.m->tasks(); })
      .def("_yolo_names", [](const PyModel& s, const std::string& key) { return s.m->_yolo_names(key); }, "key"_a)
      .def("predict", [](const PyModel& s, const pyb::object& source, const pyb::kwargs& kwargs) {
        model::Overrides ov;
        for (auto kv : kwargs) {
          const std::string name = pyb::str(kv.first).cast<std::string>();
          if (kv.second.is_none()) {
            ov.emplace_back(name, std::nullopt);
          } else if (PyFloat_Check(kv.second.ptr()) || PyLong_Check(kv.second.ptr()) ||
                     pyb::hasattr(kv.second, "__float__")) {
            ov.emplace_back(name, pyb::float_(pyb::reinterpret_borrow<pyb::object>(kv.second)).cast<double>());
          } else {
            ov.emplace_back(name, std::nullopt);
            if (std::find_if(model::_PREDICT_OVERRIDES.begin(), model::_PREDICT_OVERRIDES.end(),
                             [&](const char* k) { return name == k; }) != model::_PREDICT_OVERRIDES.end()) {
              throw TypeError("override " + name + " must be a number, not '" + orvane::py::type_name(kv.second) + "'");
            }
          }
        }
        model::Source src = source_of(source);
        std::shared_ptr<model::OrvaneModel> mm = s.m;
        model::Results core = py::without_gil([&] { return mm->predict(src, ov); });
        return to_python(std::move(core), s.color_map);
      }, "source"_a,
      "source: an image path, a BGR image array, a folder path or a list of those. Keyword overrides (poly_thresh, "
      "poly_epsilon, poly_min_area, kp_thresh, polyline_thresh, polyline_gap_bridge, tag_thresh, yolo_conf, "
      "yolo_iou) tune the post-processing for this call only; calls may run concurrently.");
}

void bind_top(pyb::module_& m) {
  pyb::module_ sub = m.attr("model");
  m.attr("OrvaneModel") = sub.attr("OrvaneModel");
  m.attr("Results") = sub.attr("Results");
  pyb::list all;
  all.append("OrvaneModel");
  all.append("Results");
  m.attr("__all__") = all;
}

}  // namespace

ORVANE_PY_SUBMODULE("model", 60, bind_model)
ORVANE_PY_SUBMODULE("", 61, bind_top)
