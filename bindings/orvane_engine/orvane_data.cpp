// orvane_engine.orvane_data.{split_annotations, loaders, coco_to_yolo},
// orvane_engine.splits and orvane_engine.merge_xml_annotations: the
// annotation-data layer, with image records as dicts and lists in the
// records' key order and points as (x, y) tuples.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/cli_main.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/hash.h"
#include "common/registry.h"
#include "common/value.h"
#include "common/value_convert.h"
#include "orvane_engine/image_records.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/orvane_data/splits.h"

namespace orvane::py {
namespace {

using namespace orvane::data;

// ---- records <-> Python ----------------------------------------------------------

pyb::tuple point_to_py(const Point& p) { return pyb::make_tuple(p.first, p.second); }

pyb::list points_to_py(const std::vector<Point>& pts) {
  pyb::list out;
  for (const auto& p : pts) out.append(point_to_py(p));
  return out;
}

// The str objects of one conversion to Python: a label object becomes one
// str, and equal texts share it, as the host's records and label list share
// one str object per label. Each distinct label is converted once.
class PyLabels {
 public:
  // The identity pointer answers repeats of one label object without hashing its text. A new
  // identity falls through to text(), so two label objects that both read "car" still end up with
  // one str. The identities and views kept here mean that the converted labels must stay alive as
  // long as this object does.
  const pyb::object& operator()(const Label& l) {
    auto it = by_identity_.find(l.identity());
    if (it == by_identity_.end()) it = by_identity_.emplace(l.identity(), text(l.str())).first;
    return it->second;
  }

  // The str of a text; `s` must outlive this.
  const pyb::object& text(const std::string& s) {
    // The reference handed back stays valid while later labels are added, because an unordered_map
    // does not move its elements when it rehashes.
    auto it = by_text_.find(std::string_view(s));
    // The key is a view into s, not a copy, which is why the lifetime of s matters to every later
    // lookup.
    if (it == by_text_.end()) it = by_text_.emplace(std::string_view(s), pyb::cast(s)).first;
    return it->second;
  }

 private:
  // Several identities may map to the same str, since by_text_ decides which str a new identity
  // gets.
  std::unordered_map<const void*, pyb::object> by_identity_;
  std::unordered_map<std::string_view, pyb::object, orvane::hash::Text> by_text_;
};

// All five lists are set even when the record has no such annotation, so a reader can index each
// key without testing for it. Pass the same labels object for all records of one conversion, or
// equal labels stop sharing a str.
pyb::dict record_to_py(const ImageRecord& r, PyLabels& labels) {
  pyb::dict d;
  d["id"] = r.id;
  d["name"] = r.name;
  d["width"] = r.width;
  d["height"] = r.height;
  pyb::list boxes, polygons, polylines, keypoints, tags;
  for (const auto& b : r.bboxes) {
    pyb::dict e;
    e["label"] = labels(b.label);
    e["xtl"] = b.xtl;
    e["ytl"] = b.ytl;
    e["xbr"] = b.xbr;
    e["ybr"] = b.ybr;
    boxes.append(e);
  }
  // Polygons and polylines both carry a label and points, so one generic lambda serves the two
  // loops and keeps their dict layout the same.
  auto add_shape = [&labels](pyb::list& out, const auto& shape) {
    pyb::dict e;
    e["label"] = labels(shape.label);
    e["points"] = points_to_py(shape.points);
    out.append(e);
  };
  for (const auto& p : r.polygons) add_shape(polygons, p);
  for (const auto& p : r.polylines) add_shape(polylines, p);
  for (const auto& k : r.keypoints) {
    pyb::dict e;
    e["label"] = labels(k.label);
    e["x"] = k.x;
    e["y"] = k.y;
    keypoints.append(e);
  }
  for (const auto& t : r.tags) {
    pyb::dict e;
    e["label"] = labels(t.label);
    tags.append(e);
  }
  // A Python dict keeps insertion order, so the order of these assignments, after id, name, width
  // and height, is the key order callers see.
  d["bboxes"] = boxes;
  d["polygons"] = polygons;
  d["polylines"] = polylines;
  d["keypoints"] = keypoints;
  d["tags"] = tags;
  return d;
}

pyb::list records_to_py(const std::vector<ImageRecord>& images, PyLabels& labels) {
  pyb::list out;
  for (const auto& r : images) out.append(record_to_py(r, labels));
  return out;
}

// (images, labels): an item of the label list is the very str its entries hold.
pyb::tuple dataset_to_py(const CanonicalDataset& ds) {
  // One PyLabels spans the records and the name list. It is local to this call and ds outlives it,
  // so its views into the label texts hold throughout.
  PyLabels labels;
  pyb::list images = records_to_py(ds.images, labels);
  pyb::list names;
  // The names are looked up by text, so they find the entries the records have just made. A name
  // that no record uses gets a new str here.
  for (const auto& l : ds.labels) names.append(labels.text(l));
  return pyb::make_tuple(images, names);
}

// Direct key lookup, as the records are read: a missing key is KeyError.
pyb::object item(const pyb::handle& mapping, const char* key) {
  pyb::str k(key);
  // PyObject_GetItem returns a new reference, hence the steal below, or null with a Python
  // exception set. That exception is passed on unchanged, so an object that does not support
  // indexing raises its own TypeError.
  PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
  if (!v) throw pyb::error_already_set();
  return pyb::reinterpret_steal<pyb::object>(v);
}

// A value that is not a str goes through str(): an id of 7 becomes "7", and None becomes "None".
// Arguments where None means "not given" go through opt_text instead.
std::string text_of(const pyb::handle& v) {
  if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
  return pyb::str(v).cast<std::string>();
}

// A record's width or height: an int (bool and NumPy integers included).
int64_t size_of(const pyb::handle& v, const char* key) {
  // A float is refused even when it is whole: 640.0 raises TypeError, while True passes the index
  // test and counts as 1.
  if (PyFloat_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
    throw TypeError(std::string("an image record's ") + key + " must be an int, not '" + type_name(v) + "'");
  }
  // An object's own __index__ may raise; the null result is then turned into a C++ exception that
  // carries the Python error.
  pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(v.ptr()));
  if (!i) throw pyb::error_already_set();
  return int64_of(i, std::string("an image record's ") + key);
}

// The conversion follows Python's float(), so an int or a numeric string such as "1.5" is
// accepted, and a value float() refuses raises its Python error.
double float_of(const pyb::handle& v) { return pyb::float_(pyb::reinterpret_borrow<pyb::object>(v)).cast<double>(); }

// reinterpret_borrow checks no type, so an object without a length fails at pyb::len with Python's
// TypeError. A point of three values is refused rather than cut to its first two.
Point point_of(const pyb::handle& p) {
  pyb::sequence seq = pyb::reinterpret_borrow<pyb::sequence>(p);
  if (pyb::len(seq) != 2) {
    throw ValueError("expected an (x, y) pair, got " + std::to_string(pyb::len(seq)) + " values");
  }
  return {float_of(seq[0]), float_of(seq[1])};
}

// Input order is kept, and an empty iterable gives an empty vector. The number of points is not
// checked at this stage.
std::vector<Point> points_of(const pyb::handle& pts) {
  std::vector<Point> out;
  for (auto p : pyb::reinterpret_borrow<pyb::iterable>(pts)) out.push_back(point_of(p));
  return out;
}

// The labels of one conversion from Python: a str object many entries share
// becomes one Label, read once, and equal texts share one Label too. Any
// other object is converted by its str() each time, as it may give a new text.
class LabelsFromPy {
 public:
  // by_object_ goes by the address of the str, so two separate str objects with the same text get
  // an entry each; both entries then hold the one Label that pool_ returns for that text.
  Label operator()(const pyb::handle& v) {
    if (!PyUnicode_Check(v.ptr())) return pool_(text_of(v));
    auto it = by_object_.find(v.ptr());
    if (it == by_object_.end()) {
      Label l = pool_(text_of(v));
      // The str is held so that its address names no other object meanwhile.
      it = by_object_.emplace(v.ptr(), Held{pyb::reinterpret_borrow<pyb::object>(v), std::move(l)}).first;
    }
    return it->second.label;
  }

 private:
  // Holding the str matters when the records come from a generator: a dict may be freed after its
  // step, and a new str at the same address would otherwise be given the old label.
  struct Held {
    pyb::object str;
    Label label;
  };
  LabelPool pool_;
  std::unordered_map<PyObject*, Held> by_object_;
};

// Each key is fetched through item(), so extra keys are ignored and an absent one raises KeyError.
// The first bad value ends the whole conversion; no partial list of records reaches the caller.
ImageRecord record_from_py(const pyb::handle& d, LabelsFromPy& labels) {
  ImageRecord r;
  r.id = text_of(item(d, "id"));
  r.name = text_of(item(d, "name"));
  r.width = size_of(item(d, "width"), "width");
  r.height = size_of(item(d, "height"), "height");
  // The object returned by item() is a temporary, but the range-for keeps it alive for the whole
  // loop, so iterating over it directly is valid.
  for (auto e : item(d, "bboxes")) {
    // Values in a braced list are evaluated from left to right, so with several keys absent the
    // error names the first in the order label, xtl, ytl, xbr, ybr.
    r.bboxes.push_back({labels(item(e, "label")), float_of(item(e, "xtl")), float_of(item(e, "ytl")),
                        float_of(item(e, "xbr")), float_of(item(e, "ybr"))});
  }
  for (auto e : item(d, "polygons")) r.polygons.push_back({labels(item(e, "label")), points_of(item(e, "points"))});
  for (auto e : item(d, "polylines")) r.polylines.push_back({labels(item(e, "label")), points_of(item(e, "points"))});
  for (auto e : item(d, "keypoints")) {
    r.keypoints.push_back({labels(item(e, "label")), float_of(item(e, "x")), float_of(item(e, "y"))});
  }
  for (auto e : item(d, "tags")) r.tags.push_back({labels(item(e, "label"))});
  return r;
}

// Only the keys a query reads: the five lists and their labels.
ImageRecord labels_from_py(const pyb::handle& d, LabelsFromPy& labels) {
  // The id, name and size are not read, so the input may lack them. Empty point lists and zero
  // coordinates below are placeholders; use the result for label queries and never as geometry.
  ImageRecord r;
  for (auto e : item(d, "bboxes")) r.bboxes.push_back({labels(item(e, "label"))});
  for (auto e : item(d, "polygons")) r.polygons.push_back({labels(item(e, "label")), {}});
  for (auto e : item(d, "polylines")) r.polylines.push_back({labels(item(e, "label")), {}});
  for (auto e : item(d, "keypoints")) r.keypoints.push_back({labels(item(e, "label")), 0, 0});
  for (auto e : item(d, "tags")) r.tags.push_back({labels(item(e, "label"))});
  return r;
}

// One LabelsFromPy covers the whole list, so a label is shared across images and not just within
// one. Result i belongs to the i-th input item.
std::vector<ImageRecord> records_from_py(const pyb::iterable& images, bool labels_only) {
  LabelsFromPy labels;
  std::vector<ImageRecord> out;
  for (auto d : images) out.push_back(labels_only ? labels_from_py(d, labels) : record_from_py(d, labels));
  return out;
}

// Sizes only (the counting query reads nothing else).
std::vector<ImageRecord> sizes_from_py(const pyb::iterable& images) {
  // Result i must line up with input item i, because filter_images_by_type uses the returned
  // positions to index the caller's list. The entries themselves are default-filled, and only
  // their number means something.
  std::vector<ImageRecord> out;
  for (auto d : images) {
    ImageRecord r;
    // pyb::len needs a container with a length, so a generator stored under one of these keys
    // raises TypeError here, although record_from_py could iterate over it.
    r.bboxes.resize(pyb::len(item(d, "bboxes")));
    r.polygons.resize(pyb::len(item(d, "polygons")));
    r.polylines.resize(pyb::len(item(d, "polylines")));
    r.keypoints.resize(pyb::len(item(d, "keypoints")));
    r.tags.resize(pyb::len(item(d, "tags")));
    out.push_back(std::move(r));
  }
  return out;
}

// None and "" give the same result. Other false values do not: 0 becomes "0".
std::string opt_text(const pyb::object& v) {
  if (v.is_none()) return "";
  return text_of(v);
}

// When the object yields no scalar, the error carries the wording of Python's own int(), with the
// type's name filled in.
Value value_of(const pyb::handle& v) {
  if (auto scalar = scalar_from_python(v, false)) return std::move(*scalar);
  throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                  type_name(v) + "'");
}

using ReaderFn = CanonicalDataset (*)(const std::string&, const std::string&, const LogFn&);

// The five format loaders share one signature through this helper. Unlike the trainers, it hands a
// log_fn of None straight to to_log_fn and does not replace it with print.
void def_reader(pyb::module_& m, const char* name, ReaderFn fn) {
  m.def(
      name,
      [fn](const std::string& path, const pyb::object& img_dir, const pyb::object& log_fn) {
        std::string dir = opt_text(img_dir);
        LogFn log = to_log_fn(log_fn);
        // The directory and the log callable are converted beforehand, since that touches Python
        // objects. The reader then runs without the GIL, and dataset_to_py builds its dicts only
        // after the GIL is held again.
        auto ds = without_gil([&] { return fn(path, dir, log); });
        return dataset_to_py(ds);
      },
      pyb::arg("path"), pyb::arg("img_dir") = pyb::none(), pyb::arg("log_fn") = pyb::none());
}

// (present types, counts per type) as a set and a dict.
pyb::tuple counts_to_py(const TypeCount& c) {
  pyb::set present;
  for (const auto& t : c.present) present.add(pyb::str(t));
  pyb::dict counts;
  for (const auto& [t, n] : c.counts) counts[pyb::str(t)] = n;
  return pyb::make_tuple(present, counts);
}

// The type is looked up before any record is read: an unknown one is KeyError.
void check_type(const std::string& ann_type) {
  // A mistyped type therefore fails even when the image list is empty, instead of returning an
  // empty result.
  if (std::find(ALL_TYPES.begin(), ALL_TYPES.end(), ann_type) == ALL_TYPES.end()) throw KeyError(ann_type);
}

// ---- modules ------------------------------------------------------------------------

void bind_split_annotations(pyb::module_& m) {
  m.doc() = "Annotation types, counting, class lists and the CVAT XML reader.";
  m.attr("BBOX_TYPE") = BBOX_TYPE;
  m.attr("POLYGON_TYPE") = POLYGON_TYPE;
  m.attr("KEYPOINT_TYPE") = KEYPOINT_TYPE;
  m.attr("POLYLINE_TYPE") = POLYLINE_TYPE;
  m.attr("TAG_TYPE") = TAG_TYPE;
  // The cast makes a Python copy, so changing this attribute from Python does not change what
  // check_type accepts.
  m.attr("ALL_TYPES") = pyb::cast(ALL_TYPES);

  m.def(
      "count_annotation_types",
      [](const pyb::iterable& images) {
        // Only list lengths are read, so entries without a label or coordinates are still counted.
        return counts_to_py(count_annotation_types(sizes_from_py(images)));
      },
      pyb::arg("images"), "(present types, counts per type) of a list of image records.");
  m.def(
      "get_labels_for_type",
      [](const pyb::iterable& images, const std::string& ann_type) {
        check_type(ann_type);
        return get_labels_for_type(records_from_py(images, true), ann_type);
      },
      pyb::arg("images"), pyb::arg("ann_type"));
  // The argument is a list and not just an iterable because it is used twice: once to read the
  // sizes, then by position to pick the results. A generator would be used up after the first
  // pass.
  m.def(
      "filter_images_by_type",
      [](const pyb::list& images, const std::string& ann_type) {
        check_type(ann_type);
        pyb::list out;
        // The caller's own record objects are returned, not converted copies. If positions 0 and 2
        // match, the result holds images[0] and images[2] themselves.
        for (size_t i : filter_images_by_type(sizes_from_py(images), ann_type)) out.append(images[i]);
        return out;
      },
      pyb::arg("images"), pyb::arg("ann_type"));
  m.def(
      "_fix_polygon_winding",
      [](const pyb::iterable& points) {
        // objs and pts grow in step, so an index into one is an index into the other. The winding
        // function yields an order of indices, which lets the result reuse the original point
        // objects with their types and number formats intact.
        std::vector<pyb::object> objs;
        std::vector<Point> pts;
        for (auto p : points) {
          objs.push_back(pyb::reinterpret_borrow<pyb::object>(p));
          pts.push_back(point_of(p));
        }
        pyb::list out;
        for (size_t i : _fix_polygon_winding_order(pts)) out.append(objs[i]);
        return out;
      },
      pyb::arg("points"));
  m.def(
      "_parse_points", [](const std::string& s) { return points_to_py(_parse_points(s)); }, pyb::arg("points_str"));
  m.def(
      "parse_cvat_xml",
      [](const std::string& path) { return dataset_to_py(without_gil([&] { return parse_cvat_xml(path); })); },
      pyb::arg("xml_path"));
  m.def(
      "detect_annotation_types",
      [](const std::string& path) {
        return counts_to_py(without_gil([&] { return detect_annotation_types(path); }));
      },
      pyb::arg("xml_path"));
}

void bind_loaders(pyb::module_& m) {
  m.doc() = "Dataset loading and format detection.";
  m.attr("FORMAT_CVAT") = FORMAT_CVAT;
  m.attr("FORMAT_COCO") = FORMAT_COCO;
  m.attr("FORMAT_YOLO") = FORMAT_YOLO;
  m.attr("FORMAT_VOC") = FORMAT_VOC;
  m.attr("FORMAT_LABELME") = FORMAT_LABELME;
  m.attr("ALL_FORMATS") = pyb::cast(ALL_FORMATS);
  pyb::set exts;
  // The length is passed explicitly because a string_view need not end in a null character.
  for (std::string_view e : kImageExtensions) exts.add(pyb::str(e.data(), e.size()));
  m.attr("_IMAGE_EXTS") = exts;

  m.def(
      "load_dataset",
      [](const pyb::object& path, const pyb::object& img_dir, const pyb::object& fmt, const pyb::object& log_fn) {
        // Any false path or format counts as not given (0, [], "" alike).
        std::string p = truthy(path) ? text_of(path) : "";
        // Only None counts as not given for img_dir, whereas path and fmt are tested for truth: a
        // path of 0 becomes "", but an img_dir of 0 becomes "0".
        std::string dir = opt_text(img_dir);
        std::string f = truthy(fmt) ? text_of(fmt) : "";
        LogFn log = to_log_fn(log_fn);
        // load_dataset finishes and the GIL is taken back before dataset_to_py runs; building
        // Python objects inside the lambda would break that rule.
        return dataset_to_py(without_gil([&] { return load_dataset(p, dir, f, log); }));
      },
      pyb::arg("path"), pyb::arg("img_dir") = pyb::none(), pyb::arg("fmt") = pyb::none(),
      pyb::arg("log_fn") = pyb::none(),
      "load_dataset(path, img_dir=None, fmt=None, log_fn=None) -> (images, labels)");
  m.def(
      "detect_format", [](const std::string& path) { return without_gil([&] { return detect_format(path); }); },
      pyb::arg("path"));
  // Both sniffers are bound directly, so unlike detect_format they run with the GIL held.
  m.def("_sniff_xml", &_sniff_xml, pyb::arg("path"));
  m.def("_sniff_json", &_sniff_json, pyb::arg("path"));
  def_reader(m, "_load_cvat", &_load_cvat);
  def_reader(m, "_load_coco", &_load_coco);
  def_reader(m, "_load_yolo", &_load_yolo);
  def_reader(m, "_load_voc", &_load_voc);
  def_reader(m, "_load_labelme", &_load_labelme);
  m.def(
      "_empty_image",
      [](const pyb::object& img_id, const std::string& name, const pyb::object& width, const pyb::object& height) {
        // The id is turned into text before it is wrapped, so an integer id of 7 ends up as "7".
        // The width and height keep their scalar form through value_of.
        std::string id = text_of(img_id);
        PyLabels labels;
        return record_to_py(_empty_image(Value(id), name, value_of(width), value_of(height)), labels);
      },
      pyb::arg("img_id"), pyb::arg("name"), pyb::arg("width"), pyb::arg("height"));
  m.def(
      "_collect_labels", [](const pyb::iterable& images) { return _collect_labels(records_from_py(images, true)); },
      pyb::arg("images"));
  m.def(
      "_report_skipped",
      [](const pyb::dict& skipped, const pyb::object& log_fn) {
        SkipCounter c;
        // Keys are compared as text, so 1 and "1" fall into one entry and the later count replaces
        // the earlier. pyb::int_ follows Python's int(), so a count of 2.9 is cut to 2.
        for (auto [k, v] : skipped) c[text_of(k)] = int64_of(pyb::int_(pyb::reinterpret_borrow<pyb::object>(v)), "a count");
        _report_skipped(c, to_log_fn(log_fn));
      },
      pyb::arg("skipped"), pyb::arg("log_fn") = pyb::none());
  m.def(
      "_name_for", [](const std::string& p, const pyb::object& dir) { return _name_for(p, opt_text(dir)); },
      pyb::arg("img_path"), pyb::arg("img_dir") = pyb::none());
}

void bind_coco_to_yolo(pyb::module_& m) {
  m.doc() = "The YOLO dataset writer.";
  m.def(
      "xml_to_yolo",
      [](const pyb::iterable& images, const std::string& ann_type, const std::vector<std::string>& label_names,
         const pyb::object& img_dir, const std::string& output_dir, double val_ratio, int64_t random_seed) {
        // Full records are read here, not labels only, because the writer needs names, sizes and
        // coordinates. This happens before the GIL is released.
        auto recs = records_from_py(images, false);
        std::string dir = opt_text(img_dir);
        return without_gil(
            [&] { return xml_to_yolo(recs, ann_type, label_names, dir, output_dir, val_ratio, random_seed); });
      },
      pyb::arg("images"), pyb::arg("ann_type"), pyb::arg("label_names"), pyb::arg("img_dir"),
      pyb::arg("output_dir"), pyb::arg("val_ratio") = 0.15, pyb::arg("random_seed") = 42);
  m.def("_flat_name", [](const std::string& f) { return _flat_name(f); }, pyb::arg("fname"));
}

void bind_splits(pyb::module_& m) {
  m.doc() = "The stable train/validation split.";
  m.attr("SPLIT_SCHEME") = SPLIT_SCHEME;
  m.def("_split_key", [](const pyb::object& name) { return _split_key(text_of(name)); }, pyb::arg("name"));
  // Both arguments are reduced to text, so the seeds 42 and "42" are the same, while 42.0 is
  // passed on as "42.0".
  m.def(
      "_unit", [](const pyb::object& key, const pyb::object& seed) { return _unit(text_of(key), text_of(seed)); },
      pyb::arg("key"), pyb::arg("seed"));
  m.def(
      "stable_split",
      [](const pyb::iterable& items, const pyb::object& name_of, const pyb::object& val_ratio,
         const pyb::object& seed) {
        // The items are gathered first because the iterable may be readable only once. The vector
        // holds a reference to each item, so the same objects can be handed back.
        std::vector<pyb::object> all;
        for (auto it : items) all.push_back(pyb::reinterpret_borrow<pyb::object>(it));
        auto sides = split_by_sides(all, [&](const std::vector<pyb::object>& xs) {
          std::vector<std::string> names;
          // name_of is Python code, so the GIL stays held for this function. An exception it
          // raises ends the split and comes before any complaint about val_ratio.
          for (const auto& x : xs) names.push_back(text_of(name_of(x)));
          // This check is stricter than the conversion below, which would also parse a string:
          // "0.2" is refused here, while an int or a bool passes.
          if (!PyFloat_Check(val_ratio.ptr()) && !PyLong_Check(val_ratio.ptr())) {
            throw TypeError("'<' not supported between instances of 'float' and '" + type_name(val_ratio) + "'");
          }
          return split_flags(names, pyb::float_(val_ratio).cast<double>(), text_of(seed));
        });
        // The first side is the training part and the second the validation part; the returned
        // tuple keeps that order.
        pyb::list train, val;
        for (const auto& x : sides.first) train.append(x);
        for (const auto& x : sides.second) val.append(x);
        return pyb::make_tuple(train, val);
      },
      pyb::arg("items"), pyb::arg("name_of"), pyb::arg("val_ratio"), pyb::arg("seed"),
      "(train, val): the items themselves, each part in input order.");
}

void bind_merge(pyb::module_& m) {
  m.doc() = "The CVAT XML merge tool.";
  m.def(
      "main",
      [](const pyb::object& argv) {
        const std::vector<std::string> args = cli_arguments(argv);
        auto res = data::merge::main(args, "merge_xml_annotations");
        // An exit requested by the argument parser becomes SystemExit with its status, as a Python
        // command-line tool would raise. Other outcomes, including a refused merge, come back as
        // an ordinary return value.
        if (res.parser_exit) {
          PyErr_SetObject(PyExc_SystemExit, pyb::int_(res.status).ptr());
          // error_already_set takes up the exception set just above, and pybind11 restores it when
          // control goes back to Python.
          throw pyb::error_already_set();
        }
        return res.status;
      },
      pyb::arg("argv") = pyb::none(),
      "Runs the merge tool on argv (default sys.argv[1:]); returns the exit status (1: merge refused).");
}

}  // namespace

// This is defined outside the unnamed namespace because the trainer bindings call it through
// image_records.h. It reads full records, so each key must be present.
std::vector<ImageRecord> image_records_from_py(const pyb::iterable& images) { return records_from_py(images, false); }

}  // namespace orvane::py

ORVANE_PY_SUBMODULE("orvane_data.split_annotations", 20, ::orvane::py::bind_split_annotations)
ORVANE_PY_SUBMODULE("orvane_data.loaders", 21, ::orvane::py::bind_loaders)
ORVANE_PY_SUBMODULE("orvane_data.coco_to_yolo", 22, ::orvane::py::bind_coco_to_yolo)
ORVANE_PY_SUBMODULE("splits", 20, ::orvane::py::bind_splits)
ORVANE_PY_SUBMODULE("merge_xml_annotations", 20, ::orvane::py::bind_merge)
