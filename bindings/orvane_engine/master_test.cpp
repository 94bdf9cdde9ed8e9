// orvane_engine.master_test: the batch tester, callable from Python as
// main(argv=None). Refusals and option errors leave as SystemExit, as the
// host's argument parser raises them; "No models found" returns normally.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/cli_main.h"
#include "common/convert.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/master_test/master_test.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

// The module's drawing switches as they stand when the run starts.
void copy_draw_switches(const pyb::module_& m) {
  draw::Layers& s = master_test::draw_switches();
  s.masks = pyb::bool_(m.attr("DRAW_MASKS"));
  s.boxes = pyb::bool_(m.attr("DRAW_BOXES"));
  s.polylines = pyb::bool_(m.attr("DRAW_POLYLINES"));
  s.keypoints = pyb::bool_(m.attr("DRAW_KEYPOINTS"));
  s.tags = pyb::bool_(m.attr("DRAW_TAGS"));
}

void master_test_main(const pyb::handle& argv) {
  run_cli(argv, [](const std::vector<std::string>& args) { return master_test::main(args, "master_test"); });
}

// The settings Python sees, one row each (a text or a number field): the
// module attributes and settings() both read this table.
using master_test::Settings;
struct SettingRow {
  const char* name;
  std::string Settings::*text = nullptr;
  double Settings::*number = nullptr;
};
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

pyb::object value_of(const SettingRow& row, const Settings& s) {
  if (row.text) return text_to_python(s.*row.text);
  return pyb::float_(s.*row.number);
}

pyb::dict settings_dict() {
  const Settings& s = master_test::settings();
  pyb::dict d;
  for (const SettingRow& row : kSettingRows) d[row.name] = value_of(row, s);
  return d;
}

// One setting by name. Only the settings' own names fix them: any other
// lookup (import machinery, inspect, a typo) reads no environment variable.
pyb::object setting(const std::string& name) {
  for (const SettingRow& row : kSettingRows) {
    if (name == row.name) return value_of(row, master_test::settings());
  }
  throw pyb::attribute_error("module 'orvane_engine.master_test' has no attribute '" + name + "'");
}

void bind_master_test(pyb::module_& m) {
  m.doc() = "The batch tester: every trained head of a run folder or bundle over a folder of images.";
  for (const char* name : {"DRAW_MASKS", "DRAW_BOXES", "DRAW_POLYLINES", "DRAW_KEYPOINTS", "DRAW_TAGS"}) {
    m.attr(name) = true;
  }
  m.def(
      "main",
      [m](const pyb::handle& argv) {
        copy_draw_switches(m);
        master_test_main(argv);
      },
      "argv"_a = pyb::none(),
        "Runs the batch tester on argv (None: the process's arguments after the program name). Returns None; a "
        "refusal raises SystemExit with its message, an option error SystemExit(2).");
  m.def("settings", &settings_dict,
        "The tester's settings (folders, model paths, thresholds), fixed on first use from the environment and "
        "the configuration.");
  m.attr("POLYGON_HUGE_AREA_PCT") = master_test::POLYGON_HUGE_AREA_PCT;
  pyb::set exts;
  for (const char* e : master_test::IMAGE_EXTS) exts.add(pyb::str(e));
  m.attr("IMAGE_EXTS") = exts;
  // Module attributes read lazily, so importing reads no environment variable.
  m.attr("__getattr__") = pyb::cpp_function(&setting);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("master_test", 86, orvane::py::bind_master_test)
