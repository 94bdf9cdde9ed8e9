// orvane_infer.model (and the package's top level): OrvaneModel and Results.
// Images in and out are NumPy BGR uint8 arrays; detections are dicts with
// the records' key order. Results keeps the per-image lists it hands out, so
// a list changed by the caller is what later drawings and exports use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "../common/arrays.h"
#include "../common/convert.h"
#include "../common/registry.h"
#include "../common/value_convert.h"
#include "common/image_exts.h"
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
  // The very object the caller passed; to_python puts it into the result item, so Python gets its
  // own array back.
  pyb::object original;
  // The array the core's image looks into, which need not be the same object as original.
  py::ByteArray contiguous;
};

// Hides both references behind a shared_ptr<void>, so the core can hold them without knowing about
// Python. The last copy may be dropped in code that runs without the GIL, where releasing a Python
// object is not allowed; hence the deleter. to_python casts the pointer back to ArrayOwner, so the
// type made here must stay the same.
std::shared_ptr<void> make_owner(pyb::object original, py::ByteArray contiguous) {
  return std::shared_ptr<ArrayOwner>(new ArrayOwner{std::move(original), std::move(contiguous)},
                                     [](ArrayOwner* o) { py::delete_under_gil(o); });
}

// The deepest nesting of lists and tuples a predict source may have.
constexpr size_t kMaxSourceDepth = 1000;

// A predict source as the core walks it. Lists and tuples become nested
// sources; one that holds itself (directly or through others), or that lies
// deeper than kMaxSourceDepth, becomes a source that fails with ValueError
// when the walk reaches it, as a bad array does.
class SourceWalk {
 public:
  // Sorts an input by its Python type. Only arrays, lists, tuples and texts are understood;
  // anything else becomes a not_found source that carries its repr, so 5 is reported as "5".
  // list_source calls back into this for each item, which is how nested lists are followed.
  model::Source of(const pyb::handle& obj) {
    if (pyb::isinstance<pyb::array>(obj)) return array_source(obj);
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return list_source(obj);
    if (PyUnicode_Check(obj.ptr())) {
      try {
        return model::Source::from_path(obj.cast<std::string>());
      } catch (pyb::error_already_set& e) {
        // A text that names no file name (a lone surrogate): no such file,
        // as the host's file tests answer for it.
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
      }
    }
    // Also reached from the catch above: a text that cannot be encoded falls through to here,
    // while other Python errors have been thrown on.
    return model::Source::not_found(pyb::repr(obj).cast<std::string>());
  }

 private:
  std::unordered_set<PyObject*> open_;  // the lists and tuples that enclose the one being walked

  // The failure is stored in the source and not thrown, so the rest of the input is still
  // converted and the error comes up at its own place in the walk.
  static model::Source invalid(std::string message) {
    model::Source s;  // fails when the walk reaches it
    s.invalid_message = std::move(message);
    s.invalid_value = true;
    return s;
  }

  static model::Source array_source(const pyb::handle& obj) {
    py::ByteArray keep;
    try {
      cv::Mat img = py::bgr_view(obj, keep);
      // img does not own its pixels, so the owner goes with it and keeps them in memory for as
      // long as the source or a result item exists.
      return model::Source::from_image(img, make_owner(pyb::reinterpret_borrow<pyb::object>(obj), keep));
    } catch (const Error& e) {
      // Only the core's own Error is stored in the source; a Python exception raised during the
      // conversion passes straight to the caller.
      return invalid(e.what());
    }
  }

  model::Source list_source(const pyb::handle& obj) {
    // Lists are compared by identity. With a = [] and a.append(a), a is entered when its walk
    // begins and is met again as its own item, which ends the recursion here.
    if (open_.count(obj.ptr())) return invalid("predict source holds a list that contains itself");
    // The size of open_ is the current depth: 1000 nested levels are accepted and level 1001 is
    // refused. This also bounds the recursion between of() and list_source() on the C++ stack.
    if (open_.size() == kMaxSourceDepth) {
      return invalid("predict source nests lists more than " + std::to_string(kMaxSourceDepth) + " deep");
    }
    open_.insert(obj.ptr());
    std::vector<model::Source> items;
    for (auto item : obj) items.push_back(of(item));
    // Taken out again so that only enclosing lists count: [x, x] holds the same list twice side by
    // side and is accepted. An exception from an item skips this line, which does no harm because
    // predict() makes a new SourceWalk for each call.
    open_.erase(obj.ptr());
    return model::Source::list(std::move(items));
  }
};

// The Python result set: items are (name, stored, dets, meta) tuples, stored
// being the file path as walked or the caller's array itself.
struct PyResults {
  // The list itself is what _items hands out, and it is read again for each drawing and export.
  pyb::list items;
  std::vector<std::string> abs_paths;  // per item; resolved at predict time ("" for arrays)
  std::vector<model::SkippedInput> skipped;  // the inputs that gave no image, which save() spares too
  model::ModelFiles model_files;             // the model's files, which saving spares too
  // Kept as the Python object and converted at each use. For results of predict() it is the
  // model's own map, so a change to it shows in all of them.
  pyb::object color_map;
  pyb::object class_names;
};

// Follows Python's rule for list indexes: with three items, -1 gives 2 and -3 gives 0, while 3 and
// -4 raise IndexError.
size_t position(const PyResults& r, int64_t i) {
  const int64_t n = static_cast<int64_t>(pyb::len(r.items));
  const int64_t k = i < 0 ? i + n : i;
  if (k < 0 || k >= n) throw IndexError("list index out of range");
  return static_cast<size_t>(k);
}

// One item as the core holds it; `keep` holds the arrays viewed.
model::ResultItem core_item(const PyResults& r, size_t i, std::vector<py::ByteArray>& keep) {
  // Reads back the tuple layout that to_python writes (name, stored, dets, meta), so the two have
  // to be changed together.
  pyb::tuple t = r.items[i].cast<pyb::tuple>();
  model::ResultItem item;
  item.name = pyb::str(t[0]).cast<std::string>();
  pyb::object stored = t[1];
  // The type of stored alone tells the two kinds of item apart: a str is a file, anything else is
  // taken as an image array.
  if (PyUnicode_Check(stored.ptr())) {
    item.from_file = true;
    item.path = stored.cast<std::string>();
    // Results built from Python have no abs_paths, so the index is checked and the path left empty
    // there.
    item.abs_path = i < r.abs_paths.size() ? r.abs_paths[i] : std::string();
  } else {
    keep.emplace_back();
    // item.image looks into the array held by this slot, so keep has to outlive the item.
    item.image = py::bgr_view(stored, keep.back(), "an in-memory input");
  }
  item.dets = rec::records_of(t[2]);
  item.meta = rec::to_value(t[3]);
  return item;
}

// Builds the core's result set afresh from the current Python values for each drawing or export,
// so no stored C++ copy can fall behind them. Callers declare keep before the returned object:
// locals are destroyed in reverse order, and the arrays must go after the images that look into
// them.
model::Results core_results(const PyResults& r, std::vector<py::ByteArray>& keep) {
  std::vector<model::ResultItem> items;
  keep.reserve(pyb::len(r.items));
  for (size_t i = 0; i < pyb::len(r.items); ++i) items.push_back(core_item(r, i, keep));
  return model::Results(std::move(items), rec::color_map_of(r.color_map), rec::texts_of(r.class_names), r.skipped,
                        r.model_files);
}

// None goes to the core as an empty text, and any other value through path_text.
std::string optional_path(const pyb::handle& path) {
  if (path.is_none()) return "";
  return pl::path_text(path);
}

// Turns the core's results into the form Python sees and needs the GIL throughout. The detections
// become Python lists here, and from then on those lists are what counts; core_item converts them
// back when needed.
PyResults to_python(model::Results&& core, const pyb::object& color_map) {
  PyResults out;
  for (model::ResultItem& it : core.items()) {
    // Names and paths keep undecodable file-name bytes as surrogates.
    pyb::object stored;
    if (it.from_file) {
      stored = py::text_to_python(it.path);
    } else {
      // An item that is not from a file carries the owner made by make_owner, which makes the cast
      // valid. It gives back the caller's array and not the contiguous one.
      stored = std::static_pointer_cast<ArrayOwner>(it.owner)->original;
    }
    out.items.append(pyb::make_tuple(py::text_to_python(it.name), stored, rec::records_to_python(it.dets),
                                     pl::to_python(it.meta)));
    // Pushed in the same pass as the tuple, so that index i means the same item in both lists.
    out.abs_paths.push_back(it.abs_path);
  }
  out.skipped = core.skipped();
  out.model_files = core.model_files();
  out.color_map = color_map;
  out.class_names = pyb::cast(core.class_names());
  return out;
}

// A knob given to the constructor or set on the model: float(value), as the
// decoders compare with it.
double knob_number(const char* name, const pyb::handle& v) {
  // Gives a new reference, or null with a Python error pending. As with float(), the text "0.5" is
  // accepted.
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // The pending error is cleared before the C++ exception replaces it, since Python must not
      // be left with an error set while other calls, such as type_name, run.
      PyErr_Clear();
      throw TypeError(std::string(name) + " must be a number, not '" + py::type_name(v) + "'");
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      throw OverflowError(std::string(name) + " must be a number a float can hold");
    }
    // Other errors go on as Python raised them, such as the ValueError for the text "abc".
    throw pyb::error_already_set();
  }
  const double out = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return out;
}

// The tag input size: int(value) (48.0 -> 48), as the tag head takes it.
int64_t knob_integer(const char* name, const pyb::handle& v) {
  // int() cuts towards zero and reads texts, so 48.9 and "48" both give 48.
  PyObject* i = PyNumber_Long(v.ptr());
  if (!i) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw TypeError(std::string(name) + " must be a number, not '" + py::type_name(v) + "'");
    }
    // Leaves ValueError for a NaN and OverflowError for an infinity as Python raised them.
    throw pyb::error_already_set();
  }
  // Takes over the new reference, so it is released even when int64_of throws.
  pyb::object held = pyb::reinterpret_steal<pyb::object>(i);
  return py::int64_of(held, name);
}

// A per-call override: a number (anything with __float__), never a text.
double override_number(const std::string& name, const pyb::handle& v) {
  // Stricter than knob_number: a str has no __float__, so "0.5" raises TypeError here although the
  // constructor accepts it. NumPy scalars pass through __float__, and True passes as an int and
  // counts as 1.0.
  if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()) && !pyb::hasattr(v, "__float__")) {
    throw TypeError("override " + name + " must be a number, not '" + py::type_name(v) + "'");
  }
  try {
    return pyb::float_(pyb::reinterpret_borrow<pyb::object>(v)).cast<double>();
  } catch (pyb::error_already_set& e) {
    // Only an overflow, as from 10**400, leaves the handler and reaches the throw below, which
    // names the override; other errors go on unchanged.
    if (!e.matches(PyExc_OverflowError)) throw;
  }
  throw OverflowError("override " + name + " must be a number a float can hold");
}

// The constructor's source: a path text (or path object). A text that can
// name no file (a lone surrogate) is no such file, as the host's file tests
// answer for it.
std::string model_source(const pyb::handle& source) {
  try {
    return pl::path_text(source);
  } catch (pyb::error_already_set& e) {
    // Only a failed encoding counts as a missing file. An object that is no path at all keeps the
    // error that path_text raised for it.
    if (!e.matches(PyExc_UnicodeEncodeError)) throw;
  }
  // %S puts str(source) into the message through Python, so the text need not be encoded for C++,
  // which is what has just failed. The throw after it picks up this error.
  PyErr_Format(PyExc_FileNotFoundError, "model source not found: %S", source.ptr());
  throw pyb::error_already_set();
}

// The list of overrides is taken from kPredictKnobs, so the help names a new knob without a change
// here. The text is built at the first call, and being static it keeps the returned pointer valid.
const char* predict_doc() {
  static const std::string doc = [] {
    std::string names;
    for (const auto& k : model::kPredictKnobs) names += (names.empty() ? "" : ", ") + std::string(k.name);
    return "source: an image path, a BGR image array, a folder path or a list of those. Keyword overrides (" + names +
           ") tune the post-processing for this call only; calls may run concurrently.";
  }();
  return doc.c_str();
}

struct PyModel {
  std::shared_ptr<model::OrvaneModel> m;
  // The object as the caller gave it, kept for the verify_key property; the core gets its own
  // converted form.
  pyb::object verify_key;
  pyb::object color_map;  // built once, shared by every Results
};

void bind_model(pyb::module_& m) {
  m.doc() = "The inference model over a trained bundle or run folder, and its results.";
  pyb::list exts;
  // The length is passed along because a string_view need not end in a null character.
  for (std::string_view e : kImageExtensions) exts.append(pyb::str(e.data(), e.size()));
  m.attr("_IMAGE_EXTS") = pyb::module_::import("builtins").attr("frozenset")(exts);
  pyb::tuple overrides(model::kPredictKnobs.size());
  for (size_t i = 0; i < model::kPredictKnobs.size(); ++i) overrides[i] = model::kPredictKnobs[i].name;
  m.attr("_PREDICT_OVERRIDES") = overrides;
  for (auto [name, rel] : {std::pair{"_BBOX_REL", model::kBboxRel}, {"_POLYGON_YOLO_REL", model::kPolygonYoloRel},
                           {"_POLYGON_SEG_REL", model::kPolygonSegRel}, {"_KEYPOINT_SEG_REL", model::kKeypointSegRel},
                           {"_POLYLINE_SEG_REL", model::kPolylineSegRel}, {"_TAG_REL", model::kTagRel},
                           {"_TAG_NAMES_REL", model::kTagNamesRel}}) {
    m.attr(name) = rel;
  }

  pyb::class_<PyResults> results(m, "Results", "Detections for one predict() call, with save/export helpers.");
  results
      .def(pyb::init([](pyb::object items, pyb::object color_map, pyb::object class_names) {
             PyResults r;
             // A list is kept as the same object, so the caller's later changes to it are seen;
             // another iterable is copied into a new list. The absolute paths, skipped inputs and
             // model files stay empty for Results made this way.
             r.items = pyb::list(items);
             r.color_map = color_map;
             r.class_names = class_names;
             return r;
           }),
           "items"_a, "color_map"_a, "class_names"_a)
      .def("__len__", [](const PyResults& r) { return pyb::len(r.items); })
      .def("__iter__", [](const PyResults& r) {
        pyb::list dets;
        // Iterating gives the detections of each image and not the item tuples. The outer list is
        // new, but the detection lists in it are the stored ones.
        for (auto it : r.items) dets.append(it.cast<pyb::tuple>()[2]);
        return pyb::iter(dets);
      })
      .def("__getitem__", [](const PyResults& r, int64_t i) {
        // The stored list and not a copy, so a detection removed from it is also gone from the
        // next plot() or export.
        return pyb::object(r.items[position(r, i)].cast<pyb::tuple>()[2]);
      })
      .def_property_readonly("detections", [](const PyResults& r) -> pyb::object {
        // With one item its detections come back directly. With none the result is an empty list,
        // and with two it is a list of two lists.
        if (pyb::len(r.items) == 1) return r.items[0].cast<pyb::tuple>()[2];
        pyb::list out;
        for (auto it : r.items) out.append(it.cast<pyb::tuple>()[2]);
        return out;
      }, "Flat list if a single image was predicted, else list-of-lists.")
      .def_property_readonly("_items", [](const PyResults& r) { return r.items; })
      .def_property_readonly("_color_map", [](const PyResults& r) { return r.color_map; })
      .def_property_readonly("_class_names", [](const PyResults& r) { return r.class_names; })
      .def("plot", [](const PyResults& r, int64_t index) {
        // Checked first, so a bad index raises IndexError before anything is converted; after that
        // only the one item is converted and not the whole set.
        const size_t i = position(r, index);
        std::vector<py::ByteArray> keep;
        model::ResultItem item = core_item(r, i, keep);
        const draw::ColorMap cm = rec::color_map_of(r.color_map);
        // _pixels() gives the image to draw on for an item with a path as well as for one with an
        // array, and it runs without the GIL together with the drawing.
        const cv::Mat out = py::without_gil([&] { return draw::annotate(model::Results::_pixels(item), item.dets, &cm); });
        return py::mat_to_numpy(out);
      }, "index"_a = 0, "Return the annotated BGR image for one input.")
      .def("annotated", [](const PyResults& r) {
        std::vector<py::ByteArray> keep;
        model::Results core = core_results(r, keep);
        std::vector<cv::Mat> imgs = py::without_gil([&] { return core.annotated(); });
        pyb::list out;
        // The images are finished C++ values by now; making arrays of them needs the GIL, which is
        // held again.
        for (const cv::Mat& img : imgs) out.append(py::mat_to_numpy(img));
        return out;
      })
      .def("to_cvat", [](const PyResults& r, const pyb::handle& path) {
        std::vector<py::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string p = optional_path(path);
        return py::without_gil([&] { return core.to_cvat(p); });
      }, "path"_a = pyb::none())
      .def("to_coco", [](const PyResults& r, const pyb::handle& path) {
        std::vector<py::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string p = optional_path(path);
        // Stays a C++ value while the GIL is released and becomes a dict only on the next line.
        Value record = py::without_gil([&] { return core.to_coco(p); });
        return pl::to_python(record);
      }, "path"_a = pyb::none())
      .def("save", [](const PyResults& r, const pyb::object& out_dir) {
        std::vector<py::ByteArray> keep;
        model::Results core = core_results(r, keep);
        const std::string dir = pl::path_text(out_dir);
        py::without_gil([&] { core.save(dir); });
        return out_dir;
      }, "out_dir"_a, "Write annotated images + predictions_cvat.xml + predictions_coco.json.");

  pyb::class_<PyModel> cls(m, "OrvaneModel", "Run every sub-model contained in a trained orvane bundle.");
  // Supplies the default arguments below, so the Python signature follows the core's values
  // without a second copy of the numbers.
  const model::Knobs d;  // the defaults
  cls.def(pyb::init([](const pyb::object& source, const pyb::object& device, const pyb::object& poly_thresh,
                       const pyb::object& kp_thresh, const pyb::object& polyline_thresh,
                       const pyb::object& tag_thresh, const pyb::object& yolo_conf, const pyb::object& yolo_iou,
                       const pyb::object& tag_input_size, const pyb::object& poly_epsilon,
                       const pyb::object& poly_min_area, const pyb::object& polyline_gap_bridge,
                       const pyb::object& verify_key, const pyb::object& require_signature) {
             model::ModelOptions o;
             // str() lets a torch.device serve as well as a text: torch.device("cuda:0") gives
             // "cuda:0".
             if (!device.is_none()) o.device = pyb::str(device).cast<std::string>();
             // The knobs in the order of this signature.
             const std::pair<const char*, const pyb::object*> knobs[] = {
                 {"poly_thresh", &poly_thresh}, {"kp_thresh", &kp_thresh},   {"polyline_thresh", &polyline_thresh},
                 {"tag_thresh", &tag_thresh},   {"yolo_conf", &yolo_conf},   {"yolo_iou", &yolo_iou},
                 {"poly_epsilon", &poly_epsilon}, {"poly_min_area", &poly_min_area},
                 {"polyline_gap_bridge", &polyline_gap_bridge}};
             // Each name is looked up for the member it stands for, and the number is written
             // through that member pointer. The result of find_knob is dereferenced without a
             // check, so every name in the table has to be one it knows. Of two bad values, the
             // one earlier in the table is reported.
             for (const auto& [name, value] : knobs) o.*(model::find_knob(name)->field) = knob_number(name, *value);
             // Outside the table because it is an integer, while the table's knobs are written as
             // floating-point numbers.
             o.tag_input_size = knob_integer("tag_input_size", tag_input_size);
             o.verify_key = pl::optional_key(verify_key);
             o.require_signature = py::truthy(require_signature);
             // Read after the knobs, so a bad knob is reported before a missing model source.
             const std::string src = model_source(source);
             PyModel pm;
             // Loading runs without the GIL and needs only src and o, which hold C++ values.
             pm.m = py::without_gil([&] { return std::make_shared<model::OrvaneModel>(src, o); });
             pm.verify_key = verify_key;
             // Can be built only now, since the map belongs to the loaded model.
             pm.color_map = rec::color_map_to_python(pm.m->color_map);
             return pm;
           }),
           "source"_a, "device"_a = pyb::none(), "poly_thresh"_a = d.poly_thresh, "kp_thresh"_a = d.kp_thresh,
           "polyline_thresh"_a = d.polyline_thresh, "tag_thresh"_a = d.tag_thresh, "yolo_conf"_a = d.yolo_conf,
           "yolo_iou"_a = d.yolo_iou, "tag_input_size"_a = d.tag_input_size, "poly_epsilon"_a = d.poly_epsilon,
           "poly_min_area"_a = d.poly_min_area, "polyline_gap_bridge"_a = d.polyline_gap_bridge,
           "verify_key"_a = pyb::none(), "require_signature"_a = false);
  // Gives each predict knob a property that reads and writes the model's own member, so an
  // assignment takes effect without a new model. The setter converts as the constructor does:
  // yolo_conf = "0.4" stores 0.4. field and name are captured by value because they end with each
  // round of the loop.
  for (const model::PredictKnob& k : model::kPredictKnobs) {
    const auto field = k.field;
    const char* name = k.name;
    cls.def_property(
        name, [field](const PyModel& s) { return (*s.m).*field; },
        [field, name](PyModel& s, const pyb::object& v) { (*s.m).*field = knob_number(name, v); });
  }
  cls.def_property(
      "tag_input_size", [](const PyModel& s) { return s.m->tag_input_size; },
      [](PyModel& s, const pyb::object& v) { s.m->tag_input_size = knob_integer("tag_input_size", v); });
  cls.def_property_readonly("verify_key", [](const PyModel& s) { return s.verify_key; })
      .def_property_readonly("require_signature", [](const PyModel& s) { return s.m->require_signature; })
      .def_property_readonly("device", [](const PyModel& s) { return s.m->device.str(); })
      .def_property_readonly("root", [](const PyModel& s) { return py::text_to_python(s.m->root); })
      .def_property_readonly("color_map", [](const PyModel& s) { return s.color_map; })
      .def_property_readonly("models", [](const PyModel& s) {
        pyb::dict out;
        for (const auto& [slot, sub] : s.m->models) {
          // Segmentation and tag entries give (kind, classes, input size), while a YOLO entry has
          // no size and gives only two items. Whatever is neither of the first two is described as
          // YOLO, so a further kind of sub-model needs its own branch ahead of the last one.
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
        // Unknown names are reported first, whatever the values.
        std::vector<std::string> names;
        for (auto kv : kwargs) names.push_back(kv.first.cast<std::string>());
        // Runs before any value is converted: with yolo_conf="a" and an unknown foo=1, the error
        // is about foo.
        model::check_override_names(names);
        model::Overrides ov;
        size_t i = 0;
        for (auto kv : kwargs) {
          // Pairs the names with the values by position, which holds because both loops walk the
          // same unchanged kwargs in the same order.
          const std::string& name = names[i++];
          if (kv.second.is_none()) {
            // None is passed on as an override without a value and not dropped, so the core still
            // sees that the name was given.
            ov.emplace_back(name, std::nullopt);
          } else {
            ov.emplace_back(name, override_number(name, kv.second));
          }
        }
        // Built while the GIL is held, as it inspects Python objects. The owners inside src then
        // keep the arrays in memory during the run without the GIL.
        model::Source src = SourceWalk().of(source);
        // A second owner of the model, so that it lasts to the end of the run whatever other
        // threads do with the Python object meanwhile.
        std::shared_ptr<model::OrvaneModel> mm = s.m;
        model::Results core = py::without_gil([&] { return mm->predict(src, ov); });
        // The GIL is held again here, as needed for building lists and dicts. The model's one
        // colour map object goes into each Results.
        return to_python(std::move(core), s.color_map);
      }, "source"_a, predict_doc());
}

void bind_top(pyb::module_& m) {
  // Raises AttributeError when the model submodule is not there yet, so this has to run after
  // bind_model.
  pyb::module_ sub = m.attr("model");
  m.attr("OrvaneModel") = sub.attr("OrvaneModel");
  m.attr("Results") = sub.attr("Results");
  // With __all__ set, a star import of the package takes just these two names and leaves out the
  // submodules.
  pyb::list all;
  all.append("OrvaneModel");
  all.append("Results");
  m.attr("__all__") = all;
}

}  // namespace

ORVANE_PY_SUBMODULE("model", 60, bind_model)
ORVANE_PY_SUBMODULE("", 61, bind_top)
