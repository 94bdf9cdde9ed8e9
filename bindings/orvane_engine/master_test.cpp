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

pyb::dict settings_dict() {
  const master_test::Settings& s = master_test::settings();
  pyb::dict d;
  d["IMAGES_DIR"] = text_to_python(s.IMAGES_DIR);
  d["OUTPUT_DIR"] = text_to_python(s.OUTPUT_DIR);
  d["BBOX_MODEL_PATH"] = text_to_python(s.BBOX_MODEL_PATH);
  d["POLYGON_MODEL_PATH"] = text_to_python(s.POLYGON_MODEL_PATH);
  d["POLYGON_SEG_PATH"] = text_to_python(s.POLYGON_SEG_PATH);
  d["KEYPOINT_SEG_PATH"] = text_to_python(s.KEYPOINT_SEG_PATH);
  d["POLYLINE_SEG_PATH"] = text_to_python(s.POLYLINE_SEG_PATH);
  d["TAG_MODEL_PATH"] = text_to_python(s.TAG_MODEL_PATH);
  d["TAG_NAMES_PATH"] = text_to_python(s.TAG_NAMES_PATH);
  d["BBOX_SCORE_THRESH"] = s.BBOX_SCORE_THRESH;
  d["POLY_SCORE_THRESH"] = s.POLY_SCORE_THRESH;
  d["KP_SEG_THRESH"] = s.KP_SEG_THRESH;
  d["KP_SEG_NMS_MIN_DIST"] = s.KP_SEG_NMS_MIN_DIST;
  d["POLY_SEG_THRESH"] = s.POLY_SEG_THRESH;
  d["TAG_THRESH"] = s.TAG_THRESH;
  return d;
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
  pyb::cpp_function getattr([](const std::string& name) -> pyb::object {
    // Probes of dunder names (import machinery, inspect) never fix the settings.
    if (name.rfind("__", 0) != 0) {
      pyb::dict d = settings_dict();
      if (d.contains(name.c_str())) return d[name.c_str()];
    }
    throw pyb::attribute_error("module 'orvane_engine.master_test' has no attribute '" + name + "'");
  });
  m.attr("__getattr__") = getattr;
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("master_test", 86, orvane::py::bind_master_test)
