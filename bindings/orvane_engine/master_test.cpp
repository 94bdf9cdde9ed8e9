// orvane_engine.master_test: the batch tester. main(argv=None) runs it;
// the loaders, head runners and drawing are its steps, thin over the C++
// ones. The settings (folders, model paths, thresholds), the drawing
// switches and the colour map read and write as module attributes that live
// in the C++ state the run reads, so an assignment from Python is seen by
// every later call. Importing reads no environment variable: the settings
// are fixed at their first use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/arrays.h"
#include "common/cli_main.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/infer_values.h"
#include "common/knobs.h"
#include "common/module_class.h"
#include "common/network_arg.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "detector/yolo.h"
#include "orvane_engine/master_test/master_test.h"
#include "orvane_infer/records.h"

// A namespace of its own: the binding files share unity translation units.
namespace orvane::py::master_test_binding {
namespace {

using namespace pybind11::literals;
namespace mt = orvane::master_test;
using mt::Settings;
using SegPtr = std::shared_ptr<models::HRNetSegModelImpl>;
using TagPtr = std::shared_ptr<models::TagClassifierImpl>;
using YoloPtr = std::shared_ptr<detector::YOLO>;

// Exposes the batch tester's steps to Python, along with the state they read. A loader returns a
// network with the data its runner needs, a runner turns one image file into detection records,
// and draw_predictions takes such records back and paints them. Each binding converts its Python
// arguments first, does the C++ work with the GIL released, and converts the result once the GIL
// is held again. Settings, switches and the colour map are not copied into the module: two tables
// of member pointers map attribute names to fields of the C++ state.
const char* const kModule = "orvane_engine.master_test";

// ---- Attributes -------------------------------------------------------------

// The settings, one row each (a text or a number field).
struct SettingRow {
  // Serves both as the attribute's name in Python and as the argument name handed to path_arg or
  // number_arg when a value is assigned.
  const char* name;
  // Each row sets exactly one of text and number. Readers and the setter test text first and
  // otherwise use number unchecked, so a row with neither would go through a null member pointer.
  std::string Settings::*text = nullptr;
  double Settings::*number = nullptr;
};
// A new row here is enough to make a setting readable, assignable, listed among the module's names
// and present in settings(). Text rows leave number at its default; number rows must pass nullptr
// for text first, because the fields are filled in order.
const SettingRow kSettingRows[] = {
    {"IMAGES_DIR", &Settings::IMAGES_DIR},
    {"OUTPUT_DIR", &Settings::OUTPUT_DIR},
    {"BBOX_MODEL_PATH", &Settings::BBOX_MODEL_PATH},
    {"POLYGON_MODEL_PATH", &Settings::POLYGON_MODEL_PATH},
    {"POLYGON_SEG_PATH", &Settings::POLYGON_SEG_PATH},
    {"KEYPOINT_SEG_PATH", &Settings::KEYPOINT_SEG_PATH},
    {"POLYLINE_SEG_PATH", &Settings::POLYLINE_SEG_PATH},
    {"TAG_MODEL_PATH", &Settings::TAG_MODEL_PATH},
    {"TAG_NAMES_PATH", &Settings::TAG_NAMES_PATH},
    {"BBOX_SCORE_THRESH", nullptr, &Settings::BBOX_SCORE_THRESH},
    {"POLY_SCORE_THRESH", nullptr, &Settings::POLY_SCORE_THRESH},
    {"KP_SEG_THRESH", nullptr, &Settings::KP_SEG_THRESH},
    {"KP_SEG_NMS_MIN_DIST", nullptr, &Settings::KP_SEG_NMS_MIN_DIST},
    {"POLY_SEG_THRESH", nullptr, &Settings::POLY_SEG_THRESH},
    {"TAG_THRESH", nullptr, &Settings::TAG_THRESH},
};

// The drawing switches.
struct SwitchRow {
  const char* name;
  bool draw::Layers::*field;
};
// Each row selects one bool in the draw::Layers object that mt::draw_switches() returns, so the
// attribute and the drawing share that flag.
const SwitchRow kSwitchRows[] = {
    {"DRAW_MASKS", &draw::Layers::masks},         {"DRAW_BOXES", &draw::Layers::boxes},
    {"DRAW_POLYLINES", &draw::Layers::polylines}, {"DRAW_KEYPOINTS", &draw::Layers::keypoints},
    {"DRAW_TAGS", &draw::Layers::tags},
};

// Returns a pointer into the static table, valid for the whole run, or null when the name is no
// setting. The attribute callbacks use that null to go on to the next kind of name.
const SettingRow* setting_row(const std::string& name) {
  for (const SettingRow& row : kSettingRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Same contract as setting_row, for the drawing switches.
const SwitchRow* switch_row(const std::string& name) {
  for (const SwitchRow& row : kSwitchRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// Reads the field through the row's member pointer, so one function serves all settings: a text
// row gives a Python string, any other row a Python float.
pyb::object value_of(const SettingRow& row, const Settings& s) {
  if (row.text) return text_to_python(s.*row.text);
  return pyb::float_(s.*row.number);
}

// The fixed values: the drawing's constants and palette, the run constant
// and the image extensions. The drawing and the run read their own C++
// constants, so these cannot be changed from Python.
pyb::dict constants() {
  pyb::dict d;
  d["POLYGON_HUGE_AREA_PCT"] = mt::POLYGON_HUGE_AREA_PCT;
  // The extensions are gathered in a mutable set and then frozen, so the attribute Python sees can
  // be tested for membership but not added to.
  pyb::set exts;
  for (const char* e : mt::IMAGE_EXTS) exts.add(pyb::str(e));
  d["IMAGE_EXTS"] = pyb::frozenset(exts);
  d["MASK_ALPHA"] = draw::MASK_ALPHA;
  d["BOX_THICKNESS"] = draw::BOX_THICKNESS;
  d["POLY_THICKNESS"] = draw::POLY_THICKNESS;
  d["KP_RADIUS"] = draw::KP_RADIUS;
  d["FONT_SCALE"] = draw::FONT_SCALE;
  d["LABEL_THICKNESS"] = draw::LABEL_THICKNESS;
  pyb::list palette;
  for (const draw::Color& c : draw::kPalette) palette.append(color_tuple(c));
  d["_PALETTE"] = palette;
  return d;
}

// Converts the map anew at each read instead of caching it, so a map replaced by build_color_map
// or by an assignment shows up in the next read of CLASS_COLOR_MAP.
pyb::dict color_map_to_python() { return records::color_map_to_python(mt::class_color_map()); }

// Builds the four callbacks that forward_attributes installs on the module. The fixed constants
// are converted once and held by a shared pointer copied into every callback, so the dict outlives
// this function.
ForwardedAttributes attributes() {
  auto fixed = std::make_shared<pyb::dict>(constants());
  ForwardedAttributes a;
  a.has = [fixed](const std::string& name) {
    // These four sources must stay in step with get, set and names. The last line of get looks in
    // the fixed dict without a test of its own, so a name that is in none of them would end there
    // as a KeyError.
    return setting_row(name) || switch_row(name) || name == "CLASS_COLOR_MAP" || fixed->contains(name);
  };
  a.get = [fixed](const std::string& name) -> pyb::object {
    // mt::settings() is called inside the callback, not while attributes() runs during import.
    // Moving it out of the lambda would fix the settings at import, before the program could
    // prepare its environment.
    if (const SettingRow* row = setting_row(name)) return value_of(*row, mt::settings());
    if (const SwitchRow* row = switch_row(name)) return pyb::bool_(mt::draw_switches().*(row->field));
    if (name == "CLASS_COLOR_MAP") return color_map_to_python();
    return (*fixed)[pyb::str(name)];
  };
  a.set = [fixed](const std::string& name, const pyb::handle& value) {
    if (const SettingRow* row = setting_row(name)) {
      Settings& s = mt::settings();
      if (row->text) {
        // The conversion runs before the assignment, so a value that path_arg refuses raises and
        // leaves the old setting in place. The same holds for numbers below.
        s.*(row->text) = path_arg(value, row->name);
      } else {
        s.*(row->number) = number_arg(value, row->name);
      }
    } else if (const SwitchRow* row = switch_row(name)) {
      mt::draw_switches().*(row->field) = truthy(value);
    } else if (name == "CLASS_COLOR_MAP") {
      mt::set_class_color_map(records::color_map_of(value));
    } else {
      // Only names from the fixed dict are left at this point. Storing a new value there would
      // change what Python reads but not what the run uses, hence the AttributeError.
      throw pyb::attribute_error(name + " of module '" + kModule + "' is a fixed constant and cannot be changed");
    }
  };
  // Lists the names in table order, not sorted: 15 settings, 5 switches, the colour map and 9
  // constants, 30 in all.
  a.names = [fixed] {
    std::vector<std::string> out;
    for (const SettingRow& row : kSettingRows) out.emplace_back(row.name);
    for (const SwitchRow& row : kSwitchRows) out.emplace_back(row.name);
    out.emplace_back("CLASS_COLOR_MAP");
    for (const auto& [k, v] : *fixed) out.push_back(pyb::str(k));
    return out;
  };
  return a;
}

// Builds a new dict on each call. Changing an entry of it has no effect on the run; a setting is
// changed by assigning the module attribute.
pyb::dict settings_dict() {
  const Settings& s = mt::settings();
  pyb::dict d;
  for (const SettingRow& row : kSettingRows) d[row.name] = value_of(row, s);
  return d;
}

// ---- Arguments --------------------------------------------------------------

mt::SegHead seg_head_of(const pyb::handle& model, const pyb::handle& classes, int64_t input_size) {
  // Puts the three values of a loader's tuple back into one head. The caller may pass other
  // classes or another size than the loader gave, and the head then carries those.
  mt::SegHead head;
  head.model = models::HRNetSegModel(network_arg<models::HRNetSegModelImpl>(model, "model", "an HRNetSegModel"));
  head.classes = records::texts_of(classes);
  head.input_size = input_size;
  return head;
}

pyb::tuple seg_head_to_python(const mt::SegHead& head) {
  // Casting a type that pybind11 has not registered raises, so the network classes have to be in
  // place before the cast on the next line.
  need_network_classes();
  return pyb::make_tuple(pyb::cast(SegPtr(head.model.ptr())), head.classes, head.input_size);
}

// Goes through Value records instead of binding Detection as a class, so Python gets plain data
// that it can edit and pass on to draw_predictions.
pyb::list detections_to_python(const std::vector<mt::Detection>& dets) {
  std::vector<Value> values;
  values.reserve(dets.size());
  for (const mt::Detection& d : dets) values.push_back(postprocess::detection_to_value(d));
  return records::records_to_python(values);
}

// ---- The module -------------------------------------------------------------

using SegLoader = mt::SegHead (*)(const std::string&, const c10::Device&);
using SegRunner = std::vector<mt::Detection> (*)(const mt::SegHead&, const std::string&, int64_t, int64_t,
                                                 const c10::Device&);
using DetectorRunner = std::vector<mt::Detection> (*)(const detector::YOLO&, const std::string&, int64_t, int64_t,
                                                      const std::vector<std::string>&, const std::string&);

// One binding body for the three segmentation loaders, which share a signature. The function
// pointer is captured by value because the lambda lives on in the module after this function
// returns.
void def_seg_loader(pyb::module_& m, const char* name, SegLoader load) {
  m.def(
      name,
      [load](const pyb::handle& path, const pyb::handle& device) {
        // Path and device become C++ values while the GIL is still held, since the load below runs
        // without it and must not touch Python objects.
        const std::string p = path_arg(path, "path");
        const c10::Device dev = device_arg(device);
        return seg_head_to_python(without_gil([&] { return load(p, dev); }));
      },
      "path"_a, "device"_a,
      "Rebuilds the segmentation head from its checkpoint alone: (model, classes, input_size), the network on the "
      "device in evaluation mode.");
}

// Takes the head as its first three arguments in the order a loader returns them, so Python can
// spread the tuple: run_keypoints_seg(*head, path, h, w, device).
void def_seg_runner(pyb::module_& m, const char* name, SegRunner run) {
  m.def(
      name,
      [run](const pyb::handle& model, const pyb::handle& classes, int64_t input_size, const pyb::handle& img_path,
            int64_t orig_h, int64_t orig_w, const pyb::handle& device) {
        const mt::SegHead head = seg_head_of(model, classes, input_size);
        const std::string p = path_arg(img_path, "img_path");
        const c10::Device dev = device_arg(device);
        return detections_to_python(without_gil([&] { return run(head, p, orig_h, orig_w, dev); }));
      },
      "model"_a, "classes"_a, "input_size"_a, "img_path"_a, "orig_h"_a, "orig_w"_a, "device"_a,
      "The head's detections of one image file (read from img_path); [] when it cannot be read.");
}

void def_detector_runner(pyb::module_& m, const char* name, DetectorRunner run) {
  m.def(
      name,
      [run](const pyb::handle& model, const pyb::handle& img_path, int64_t orig_h, int64_t orig_w,
            const pyb::handle& class_names, const pyb::handle& device) {
        // The shared pointer keeps the detector alive for the whole call, even if another Python
        // thread drops its last reference while the GIL is released.
        const YoloPtr yolo = shared_arg<detector::YOLO>(model, "model", "a detector model from load_yolo");
        const std::string p = path_arg(img_path, "img_path");
        const std::vector<std::string> names = records::texts_of(class_names);
        // The detector runners take the device as text, unlike the segmentation runners, so str()
        // is applied here: both "cuda:0" and torch.device("cuda:0") arrive as cuda:0.
        const std::string dev = pyb::str(device).cast<std::string>();
        return detections_to_python(without_gil([&] { return run(*yolo, p, orig_h, orig_w, names, dev); }));
      },
      "model"_a, "img_path"_a, "orig_h"_a, "orig_w"_a, "class_names"_a, "device"_a,
      "The detector model's detections of one image file; a class id beyond class_names is labelled class_<id>.");
}

void bind_master_test(pyb::module_& m) {
  m.doc() = "The batch tester: every trained head of a run folder or bundle over a folder of images.";

  // The shared_ptr holder lets Python and a running call own the detector together. No constructor
  // is bound, so Python code cannot create a YOLO by calling the class.
  pyb::class_<detector::YOLO, YoloPtr>(m, "YOLO", "A detector model as load_yolo returns it.")
      .def_property_readonly("names",
                             [](const detector::YOLO& y) {
                               pyb::dict d;
                               for (const auto& [id, name] : y.names()) d[pyb::int_(id)] = text_to_python(name);
                               return d;
                             })
      .def_property_readonly("task", &detector::YOLO::task);

  m.def(
      "main",
      [](const pyb::handle& argv) {
        // The result of run_cli is dropped here, so this main returns None, whereas the main of
        // the cli module passes it on.
        run_cli(argv, [](const std::vector<std::string>& args) { return mt::main(args, "master_test"); });
      },
      "argv"_a = pyb::none(),
      "Runs the batch tester on argv (None: the process's arguments after the program name). Returns None; a "
      "refusal raises SystemExit with its message, an option error SystemExit(2).");
  m.def("settings", &settings_dict,
        "The tester's settings (folders, model paths, thresholds), fixed on first use from the environment and "
        "the configuration.");

  m.def(
      "model_exists",
      [](const pyb::handle& path) {
        const std::optional<std::string> p = optional_path_arg(path, "path");
        return mt::model_exists(p);
      },
      "path"_a, "False for None; otherwise whether anything (file or folder) exists at path.");
  m.def(
      "load_yolo",
      [](const pyb::handle& path) {
        const std::string p = path_arg(path, "path");
        return without_gil([&] { return mt::load_yolo(p); });
      },
      "path"_a, "The detector model of a detector checkpoint.");
  def_seg_loader(m, "load_keypoint_seg", &mt::load_keypoint_seg);
  def_seg_loader(m, "load_polygon_seg", &mt::load_polygon_seg);
  def_seg_loader(m, "load_polyline_seg", &mt::load_polyline_seg);
  m.def(
      "load_tag_model",
      [](const pyb::handle& path, int64_t num_tags, const pyb::handle& device) {
        const std::string p = path_arg(path, "path");
        const c10::Device dev = device_arg(device);
        const mt::TagHead head = without_gil([&] { return mt::load_tag_model(p, num_tags, dev); });
        need_network_classes();
        // The second item fits the thresholds parameter of run_tags as it is, including None,
        // which makes that call use TAG_THRESH.
        return pyb::make_tuple(pyb::cast(TagPtr(head.model.ptr())), payload::to_python(head.thresholds));
      },
      "path"_a, "num_tags"_a, "device"_a,
      "(model, thresholds): the tag network in evaluation mode and the checkpoint's stored thresholds (None "
      "when it stores none).");

  m.def(
      "preprocess",
      [](const pyb::handle& img_path, int64_t size) -> pyb::tuple {
        const std::string p = path_arg(img_path, "img_path");
        const std::optional<mt::TagInput> in = without_gil([&] { return mt::preprocess(p, size); });
        // An unreadable image still gives a tuple of four, so callers can unpack the result first
        // and test for None afterwards.
        if (!in) return pyb::make_tuple(pyb::none(), pyb::none(), pyb::none(), pyb::none());
        return pyb::make_tuple(tensor_to_numpy(in->tensor), mat_to_numpy(in->image), in->height, in->width);
      },
      "img_path"_a, "size"_a,
      "(input, image, height, width): the tag network's (1, 3, size, size) float32 input, the image as read "
      "(BGR) and its size; four None when the file cannot be read as an image.");
  def_detector_runner(m, "run_bbox", &mt::run_bbox);
  def_detector_runner(m, "run_polygon", &mt::run_polygon);
  def_seg_runner(m, "run_polygon_seg", &mt::run_polygon_seg);
  def_seg_runner(m, "run_keypoints_seg", &mt::run_keypoints_seg);
  def_seg_runner(m, "run_polylines_seg", &mt::run_polylines_seg);
  m.def(
      "run_tags",
      [](const pyb::handle& model, const pyb::handle& img_path, const pyb::handle& tag_names,
         const pyb::handle& device, const pyb::handle& thresholds) {
        models::TagClassifier net(network_arg<models::TagClassifierImpl>(model, "model", "a TagClassifier"));
        const std::string p = path_arg(img_path, "img_path");
        const std::vector<std::string> names = records::texts_of(tag_names);
        const c10::Device dev = device_arg(device);
        // Turned into a Value up front so that run_tags can look thresholds up without the GIL.
        const Value th = records::to_value(thresholds);
        return detections_to_python(without_gil([&] { return mt::run_tags(net, p, names, dev, th); }));
      },
      "model"_a, "img_path"_a, "tag_names"_a, "device"_a, "thresholds"_a = pyb::none(),
      "The tags of one image file whose probability is above their threshold: thresholds[i] when thresholds is "
      "a sequence, else TAG_THRESH.");

  m.def(
      "draw_predictions",
      [](const pyb::handle& image, const pyb::handle& all_preds) {
        // Holds the array whose pixels img refers to. It is declared before img so that it is
        // destroyed after it, and it must live until the drawing has finished.
        ByteArray keep;
        const cv::Mat img = bgr_view(image, keep, "image");
        const std::vector<Value> dets = records::records_of(all_preds);
        return mat_to_numpy(without_gil([&] { return mt::draw_predictions(img, dets); }));
      },
      "image"_a, "all_preds"_a,
      "A new image with the detections drawn in the run's class colours, the layers the DRAW_* switches leave "
      "on; the input is not changed.");
  // Names beyond the palette wrap around: with 15 colours, the name at index 15 gets the colour of
  // index 0, so two classes can share one.
  m.def(
      "build_color_map", [](const pyb::handle& class_names) { mt::build_color_map(records::texts_of(class_names)); },
      "class_names"_a, "Replaces CLASS_COLOR_MAP: the i-th name gets _PALETTE[i % 15].");
  m.def(
      "get_color", [](const std::string& class_name) { return color_tuple(mt::get_color(class_name)); },
      "class_name"_a, "The class's colour in CLASS_COLOR_MAP, grey (200, 200, 200) when it has none.");

  forward_attributes(m, attributes());
  runnable_as_program(m);
}

}  // namespace
}  // namespace orvane::py::master_test_binding

ORVANE_PY_SUBMODULE("master_test", 86, orvane::py::master_test_binding::bind_master_test)
