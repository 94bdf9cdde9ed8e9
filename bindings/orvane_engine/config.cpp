// orvane_engine.config: the configuration store as a module whose knobs read
// and write as attributes (config.YOLO_EPOCHS, config.YOLO_AMP = False). The
// store initialises at the first knob access or call, never at import.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/registry.h"
#include "common/convert.h"
#include "common/knobs.h"
#include "knob_args.h"
#include "common/module_class.h"
#include "common/value_convert.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"

namespace orvane::py {
namespace {

namespace cfg = orvane::config;

// Puts the configuration store behind a Python module, as plain functions and as forwarded
// attributes over the same C++ calls. A read fetches a Value by knob name and converts it to a
// Python object; a write first converts the object under the knob's name, so a refused value never
// reaches the store. apply_overrides is the bulk route: it sorts raw Python arguments into three
// paths and a list of knob values, then hands them to the store in one call.
pyb::object to_python(const Value& v) { return knob_to_python(v); }


// Binds its arguments by hand because a keyword it doesn't know is a knob, not an error. Called as
// apply_overrides("d", images="i", YOLO_EPOCHS=3), it fills given[0] and given[1], leaves given[2]
// None and puts one pair in overrides.
void apply_overrides(const pyb::args& args, const pyb::kwargs& kwargs) {
  static const char* const kNames[] = {"dataset", "images", "save_dir"};
  // Must come before the copy into given, which has three slots: a fourth positional would be
  // written past its end.
  if (args.size() > 3) {
    throw TypeError("apply_overrides() takes from 0 to 3 positional arguments but " +
                    std::to_string(args.size()) + " were given");
  }
  pyb::object given[3] = {pyb::none(), pyb::none(), pyb::none()};
  for (size_t i = 0; i < args.size(); ++i) given[i] = args[i];
  cfg::Overrides overrides;
  for (auto [k, v] : kwargs) {
    const std::string key = text_from_python(k);
    bool named = false;
    for (size_t i = 0; i < 3; ++i) {
      if (key != kNames[i]) continue;
      // Positionals fill the slots from the left, so a slot below args.size() is already taken:
      // after two positionals, images= is refused while save_dir= is still accepted.
      if (i < args.size()) {
        throw TypeError(std::string("apply_overrides() got multiple values for argument '") + kNames[i] + "'");
      }
      given[i] = pyb::reinterpret_borrow<pyb::object>(v);
      named = true;
    }
    // The key is stored as the caller spelled it; override_value uppercases it only to look up the
    // knob's rule for the refusal text.
    if (!named) overrides.emplace_back(key, override_value(v, key));
  }
  cfg::apply_overrides(optional_path_arg(given[0], "dataset"), optional_path_arg(given[1], "images"),
                       optional_path_arg(given[2], "save_dir"), overrides);
}

void bind_config(pyb::module_& m) {
  m.doc() = "The engine's configuration store: knobs as module attributes.";
  m.def("_is_knob", [](const std::string& name) { return cfg::is_knob(name); }, pyb::arg("name"));
  m.def("_knob_names", [] { return cfg::knob_names(); });
  m.def("_accepts", [](const std::string& name) { return cfg::accepts(cfg::value_rule(name)); }, pyb::arg("name"),
        "What the knob takes, as a refusal of its value says it.");
  m.def("_get", [](const std::string& name) { return to_python(cfg::get(name)); }, pyb::arg("name"));
  m.def("_set", [](const std::string& name, const pyb::object& value) { cfg::set(name, knob_from_python(value, name)); },
        pyb::arg("name"), pyb::arg("value"));
  m.def(
      "listing",
      [] {
        pyb::list out;
        for (const auto& [name, value] : cfg::list()) out.append(pyb::make_tuple(name, to_python(value)));
        return out;
      },
      "Every knob with its value, as (name, value) pairs in ascending order of name.");
  m.def("apply_overrides", &apply_overrides,
        "apply_overrides(dataset=None, images=None, save_dir=None, **overrides): set the dataset path, "
        "the image folder, the output folder (and the run-folder paths derived from it) and any knobs "
        "(names in any letter case; None values are skipped, unknown names reported and ignored).");
  m.def("use_polygon_seg", [] { return without_gil([] { return cfg::use_polygon_seg(); }); },
        "True when the polygon head is trained by the segmentation network, False for YOLO.");
  m.def(
      "_env_bool", [](const std::string& key, const pyb::object& fallback) {
        // An empty Value is passed as the default so that a none result selects the caller's
        // fallback, which goes back as the same Python object without a conversion.
        Value v = cfg::env_bool(key, Value());
        return v.is_none() ? fallback : to_python(v);
      },
      pyb::arg("key"), pyb::arg("default"));
  m.def(
      "_env_int", [](const std::string& key, const pyb::object& fallback) {
        Value v = cfg::env_int(key, Value());
        return v.is_none() ? fallback : to_python(v);
      },
      pyb::arg("key"), pyb::arg("default"));
  m.def("_reset_for_testing", &cfg::reset_for_testing, "Drop the store; the next use initialises it again.");

  // Knob attributes live in the store, not in the module's dict.
  forward_attributes(m, {[](const std::string& name) { return cfg::is_knob(name); },
                         [](const std::string& name) { return to_python(cfg::get(name)); },
                         [](const std::string& name, const pyb::handle& value) { cfg::set(name, knob_from_python(value, name)); },
                         [] { return cfg::knob_names(); }});
}

}  // namespace
}  // namespace orvane::py

ORVANE_PY_SUBMODULE("config", 10, orvane::py::bind_config)
