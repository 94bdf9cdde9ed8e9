// orvane_engine.test_polyline_seg: the polyline test tool. main(argv) runs it
// with the arguments orvane-test-polyline takes; load_seg_model,
// _infer_image and _draw_annotations are its steps. The
// settings (MODEL_PATH, IMAGES_DIR, OUTPUT_DIR, SCORE_THRESH, DEVICE) are read
// from the configuration store at their first use, not when the package is
// imported (importing reads no environment variable); a host may assign them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <iterator>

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
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "orvane_infer/records.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;
namespace tps = orvane::test_polyline_seg;
using SegPtr = std::shared_ptr<models::HRNetSegModelImpl>;

// The shared pointer it returns keeps the network alive through a call that runs without the GIL,
// even if Python drops its own reference meanwhile.
SegPtr network_of(const pyb::handle& model) {
  return network_arg<models::HRNetSegModelImpl>(model, "model", "an HRNetSegModel");
}

// Keys follow the order of per_class, since a Python dict keeps insertion order. A class without
// chains still gets its key, with an empty list. Should a name occur twice, the later chains
// replace the earlier ones.
pyb::dict chains_to_python(const tps::PerClassChains& per_class) {
  pyb::dict out;
  for (const auto& [name, chains] : per_class) {
    pyb::list l;
    for (const auto& chain : chains) {
      pyb::list pts;
      for (const auto& p : chain) pts.append(pyb::make_tuple(p.x, p.y));
      l.append(pts);
    }
    out[pyb::str(name)] = l;
  }
  return out;
}

// Points as the host converts them for drawing: int() of each coordinate.
tps::PerClassChains chains_from_python(const pyb::handle& mapping) {
  tps::PerClassChains out;
  // A real dict is used as it is; anything else goes through dict(), so a list of (name, chains)
  // pairs is accepted too.
  const pyb::dict d(pyb::reinterpret_borrow<pyb::object>(mapping));
  for (const auto& [k, v] : d) {
    std::vector<postprocess::PixelChain> chains;
    for (const pyb::handle& chain : v) {
      postprocess::PixelChain c;
      for (const pyb::handle& pt : chain) {
        pyb::sequence xy = pyb::reinterpret_borrow<pyb::sequence>(pt);
        // Only the first two items of a point are read and any further ones are ignored. int()
        // cuts towards zero, so (3.7, -2.9) becomes {3, -2}.
        c.push_back({int64_of(pyb::int_(xy[0]), "a chain point"), int64_of(pyb::int_(xy[1]), "a chain point")});
      }
      chains.push_back(std::move(c));
    }
    // Appended in the mapping's own order, without sorting or merging names.
    out.emplace_back(pyb::str(k).cast<std::string>(), std::move(chains));
  }
  return out;
}

// The settings as module attributes living in the tool's own state: an
// assignment from Python is seen by main() and the steps. Only the
// settings' own names fix them (at their first use), so importing the
// package reads no environment variable.
const char* const kSettingNames[] = {"MODEL_PATH", "IMAGES_DIR", "OUTPUT_DIR", "SCORE_THRESH", "DEVICE"};

// Finds the field behind a text setting, so that the getter and the setter share one lookup. The
// pointer leads into the tool's own state, so a write through it is what the tool reads next.
// SCORE_THRESH is a number and has no field here: it gives nullptr, as an unknown name does.
// tps::settings() is called before the name is looked at, so each call counts as a use of the
// settings.
std::string* text_setting(const std::string& name) {
  tps::Settings& s = tps::settings();
  if (name == "MODEL_PATH") return &s.model_path;
  if (name == "IMAGES_DIR") return &s.images_dir;
  if (name == "OUTPUT_DIR") return &s.output_dir;
  if (name == "DEVICE") return &s.device;
  return nullptr;
}

// The callbacks handed to forward_attributes. get and set dereference text_setting() without a
// null check, so they must be called only with names that has() accepts, and a new text setting
// needs both an entry in kSettingNames and a branch in text_setting().
ForwardedAttributes setting_attributes() {
  ForwardedAttributes a;
  a.has = [](const std::string& name) {
    // Compares with the fixed names only and does not call tps::settings(), so asking for some
    // other attribute leaves the configuration unread.
    return std::find(std::begin(kSettingNames), std::end(kSettingNames), name) != std::end(kSettingNames);
  };
  a.get = [](const std::string& name) -> pyb::object {
    if (name == "SCORE_THRESH") return pyb::float_(tps::settings().score_thresh);
    return text_to_python(*text_setting(name));
  };
  a.set = [](const std::string& name, const pyb::handle& value) {
    if (name == "SCORE_THRESH") {
      // Converted before the fields are touched, so a value that is not accepted as a number
      // leaves the threshold and its text as they were.
      const double thresh = number_arg(value, "SCORE_THRESH");
      tps::Settings& s = tps::settings();
      s.score_thresh = thresh;
      // The text goes with the number and has to be replaced together with it. It is Python's
      // str() of the value as given, so 0.50 is kept as "0.5" and 1 as "1".
      s.score_thresh_text = pyb::str(value).cast<std::string>();
      return;
    }
    *text_setting(name) = path_arg(value, name.c_str());
  };
  a.names = [] { return std::vector<std::string>(std::begin(kSettingNames), std::end(kSettingNames)); };
  return a;
}

void bind_test_polyline_seg(pyb::module_& m) {
  m.doc() = "Standalone test of the polyline head: traced chains drawn on every image of IMG_DIR.";
  m.attr("LINE_THICKNESS") = tps::LINE_THICKNESS;
  m.attr("VERTEX_RADIUS") = tps::VERTEX_RADIUS;
  m.attr("FONT_SCALE") = tps::FONT_SCALE;
  m.attr("LEGEND_BG") = color_tuple(tps::LEGEND_BG);
  m.attr("LEGEND_FG") = color_tuple(tps::LEGEND_FG);
  pyb::list exts;
  for (auto e : tps::IMAGE_EXTS) exts.append(pyb::str(std::string(e)));
  m.attr("IMAGE_EXTS") = exts;
  pyb::list palette;
  for (size_t i = 0; i < tps::kPaletteSize; ++i) palette.append(color_tuple(tps::palette_color(i)));
  m.attr("_PALETTE") = palette;

  m.def(
      "load_seg_model",
      [](const std::string& model_path, const pyb::object& device) {
        // Read from its Python object while the GIL is held; the loading below works on C++ values
        // only.
        const c10::Device dev = device_arg(device);
        tps::LoadedModel loaded = without_gil([&] { return tps::load_seg_model(model_path, dev); });
        // The cast below throws for a type that has no Python class registered, so this call stays
        // ahead of it.
        need_network_classes();
        SegPtr net = loaded.model.ptr();
        return pyb::make_tuple(pyb::cast(net), loaded.classes, loaded.input_size, loaded.mask_thick);
      },
      "model_path"_a, "device"_a,
      "Loads the polyline checkpoint: (model, classes, input_size, mask_thick), the network in evaluation mode.");

  m.def(
      "_infer_image",
      [](const pyb::object& model, const pyb::object& bgr, int64_t input_size, const pyb::object& classes,
         const pyb::object& device) {
        SegPtr net = network_of(model);
        // Holds the array whose memory image looks into, so it has to live until the inference is
        // over.
        ByteArray keep;
        const cv::Mat image = bgr_view(bgr, keep, "bgr");
        const std::vector<std::string> names = records::texts_of(classes);
        const c10::Device dev = device_arg(device);
        // Wraps the same network in the holder type the tool takes; no weights are copied.
        models::HRNetSegModel holder(net);
        // The model, image, names and device are all C++ values by now, as no Python object may be
        // touched inside this block. The chains become Python objects only after it, with the GIL
        // held again.
        const tps::PerClassChains out =
            without_gil([&] { return tps::_infer_image(holder, image, input_size, names, dev); });
        return chains_to_python(out);
      },
      "model"_a, "bgr"_a, "input_size"_a, "classes"_a, "device"_a,
      "One image's chains per class: {name: [[(x, y), ...], ...]}, every class present, in class order.");

  m.def(
      "_draw_annotations",
      [](const pyb::object& bgr, const pyb::object& per_class_chains, const pyb::object& classes) {
        ByteArray keep;
        const cv::Mat image = bgr_view(bgr, keep, "bgr");
        const tps::PerClassChains chains = chains_from_python(per_class_chains);
        const std::vector<std::string> names = records::texts_of(classes);
        // Only the drawing runs without the GIL. The finished image leaves the lambda first and is
        // made into an array once the GIL is back.
        return mat_to_numpy(without_gil([&] { return tps::_draw_annotations(image, chains, names); }));
      },
      "bgr"_a, "per_class_chains"_a, "classes"_a,
      "A new image with the chains and the legend drawn; bgr itself is not changed.");

  m.def(
      "main",
      [](const pyb::handle& argv) {
        // None runs the tool as a call from Python always has; `-m` hands
        // over the command line's arguments.
        run_cli(argv.is_none() ? pyb::list() : argv, [](const std::vector<std::string>& args) {
          // Whatever program() returns is not looked at: coming back normally counts as status 0,
          // and any other outcome has to arrive as an exception.
          tps::program(args, "test_polyline_seg");
          return 0;
        });
      },
      "argv"_a = pyb::none(),
      "Runs the tool over IMAGES_DIR with the checkpoint at MODEL_PATH; prints per-image lines and a summary. "
      "argv (None: no arguments) takes only -h/--help, which prints the help and raises SystemExit(0); any "
      "other argument raises SystemExit(2) before anything is read. Run with -m, it takes the command line's.");
  // Forwarded and not set with m.attr(): a plain attribute would be a value fixed at import, and
  // assigning to it would never reach the C++ settings.
  forward_attributes(m, setting_attributes());
  runnable_as_program(m, /*with_argv=*/true);
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("test_polyline_seg", 90, orvane::py::bind_test_polyline_seg)
