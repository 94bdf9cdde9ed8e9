// orvane_engine.api and the package's top level: the API class Orvane, the
// shortcut tables and _build_overrides, and the re-exported Results of the
// inference package.
//
// Orvane is a plain Python class (defined from the source below) so that it
// behaves as one: subclasses, class methods, instance attributes. Its work is
// done in C++: the training call (_train, through api::train) and the
// inference model of orvane_infer.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/convert.h"
#include "common/errors.h"
#include "common/knobs.h"
#include "knob_args.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/api/api.h"
#include "orvane_infer/payload.h"

namespace orvane::py {
namespace {

using namespace pybind11::literals;

// Copies the keyword dict into a list of pairs in the dict's own order. None gives an empty list;
// anything else must already be a dict, because the borrow below doesn't check the type.
config::Overrides overrides_of(const pyb::handle& mapping) {
  config::Overrides out;
  if (mapping.is_none()) return out;
  for (auto [k, v] : pyb::reinterpret_borrow<pyb::dict>(mapping)) {
    std::string key = text_from_python(k);
    // The key goes along with the value, so this call has to come before the key is moved into the
    // list.
    Value value = override_value(v, key);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The heads of a `tasks` argument: the command line's comma-separated text,
// or a list or tuple of names (api::task_names reads both alike).
std::optional<std::vector<std::string>> tasks_of(const pyb::handle& tasks) {
  // None means the argument was not given and stays distinct from an empty list, which goes on to
  // api::task_names as an empty set of names.
  if (tasks.is_none()) return std::nullopt;
  // A str is itself iterable, so it must be caught before the loop, which would otherwise read
  // "ab" as the two names "a" and "b".
  if (PyUnicode_Check(tasks.ptr())) return api::tasks_from_text(text_from_python(tasks));
  std::vector<std::string> names;
  for (auto item : tasks) {
    if (!PyUnicode_Check(item.ptr())) {
      throw TypeError(std::string("a task name must be a str, not '") + Py_TYPE(item.ptr())->tp_name + "'");
    }
    names.push_back(text_from_python(item));
  }
  return api::task_names(names);
}

// Gathers the shortcut arguments of a training call for both _build_overrides and _train, so the
// two read them alike. Each value is converted together with its argument name and a configuration
// key: the first key of its table for epochs, batch and imgsz, a fixed key for the others. The C++
// parameter `fmt` is passed on as "format", the keyword that Orvane.train takes.
api::Shortcuts shortcuts_of(const pyb::handle& epochs, const pyb::handle& batch, const pyb::handle& imgsz,
                            const pyb::handle& amp, const pyb::handle& device, const pyb::handle& fmt,
                            const pyb::handle& tasks) {
  api::Shortcuts s;
  s.epochs = shortcut_value(epochs, "epochs", api::kEpochKeys[0]);
  s.batch = shortcut_value(batch, "batch", api::kBatchKeys[0]);
  s.imgsz = shortcut_value(imgsz, "imgsz", api::kImgszKeys[0]);
  s.amp = shortcut_value(amp, "amp", "YOLO_AMP");
  s.device = shortcut_value(device, "device", "DEVICE");
  s.fmt = shortcut_value(fmt, "format", "DATASET_FORMAT");
  s.tasks = tasks_of(tasks);
  return s;
}

// Builds a new Python list from a table of C strings of any length. Changing that list from Python
// leaves the C++ table as it was.
pyb::list names(const auto& table) {
  pyb::list out;
  for (const char* k : table) out.append(k);
  return out;
}

// The model is built on first use and kept in _m. train() clears _m after _train returns, so the
// next predict() builds a model from the new bundle. When _train returns None, model_source
// becomes None as well, and predict() raises RuntimeError until a source is set again; when _train
// raises, both fields keep their earlier values. A device given to train() serves that call only,
// while the model uses the one given to the constructor.
const char* const kOrvaneSource = R"PY(
from orvane_infer import OrvaneModel, Results


class Orvane:
    """Train heads on an annotated dataset and predict with the bundle.

    Orvane(model=None, device=None, **infer_kwargs): `model` is a bundle file
    or an unpacked model folder; `device` and the further keywords go to
    OrvaneModel, which is built on first use.
    """

    def __init__(self, model=None, device=None, **infer_kwargs):
        unknown = [name for name in infer_kwargs if name not in _MODEL_OPTIONS]
        if unknown:
            raise TypeError("Orvane() got unexpected keyword argument(s) %s: the model's options are %s"
                            % (", ".join(map(repr, unknown)), ", ".join(_MODEL_OPTIONS)))
        self.model_source = model
        self.device = device
        self._infer_kwargs = infer_kwargs
        self._m = None

    def train(self, dataset, images, output=None, epochs=None, batch=None, imgsz=None, amp=None,
              device=None, format=None, tasks=None, log=None, sign_key=None, model_name=None,
              model_id=None, base_bundle=None, base_verify_key=None, base_require_signature=False,
              **overrides):
        """Train every planned head into `output` and pack the bundle.

        Returns the bundle path (and predicts with it from now on), or None
        when the run produced no bundle. Further keywords are configuration
        keys in any case; epochs/batch/imgsz/amp/device/format/tasks fill the
        keys they reach unless set explicitly.
        """
        result = _train(dataset, images, output, epochs, batch, imgsz, amp, device, format, tasks, log,
                        sign_key, model_name, model_id, base_bundle, base_verify_key,
                        base_require_signature, overrides)
        self.model_source = result
        self._m = None
        return result

    def _ensure_model(self):
        if self._m is not None:
            return self._m
        if self.model_source is None or self.model_source == "":
            raise RuntimeError(_NO_MODEL)
        self._m = OrvaneModel(self.model_source, device=self.device, **self._infer_kwargs)
        return self._m

    def predict(self, source, **overrides):
        """Results of every loaded head on an image path, a BGR array, a folder or a list of these."""
        return self._ensure_model().predict(source, **overrides)

    @property
    def tasks(self):
        """The loaded sub-models, alphabetically (builds the model on first use)."""
        return self._ensure_model().tasks()

    @classmethod
    def load(cls, model, **kwargs):
        """A new instance of this class on `model`."""
        return cls(model, **kwargs)
)PY";

void bind_api(pyb::module_& m) {
  m.doc() = "The engine's API class Orvane and the merging of training shortcuts into configuration overrides.";
  m.attr("_EPOCH_KEYS") = names(api::kEpochKeys);
  m.attr("_BATCH_KEYS") = names(api::kBatchKeys);
  m.attr("_SEG_BATCH_KEYS") = names(api::kSegBatchKeys);
  m.attr("_IMGSZ_KEYS") = names(api::kImgszKeys);
  m.attr("_ALL_TASKS") = names(api::kAllTasks);
  m.attr("_NO_MODEL") = api::kNoModel;
  // OrvaneModel's options besides its source and device, in its order.
  pyb::tuple options(model::kPredictKnobs.size() + 3);
  {
    const char* const order[] = {"poly_thresh", "kp_thresh", "polyline_thresh", "tag_thresh", "yolo_conf", "yolo_iou",
                                 "tag_input_size", "poly_epsilon", "poly_min_area", "polyline_gap_bridge",
                                 "verify_key", "require_signature"};
    // Ties this list to the knob table by length only: the 12 names here require 9 predict knobs
    // plus 3. A knob added to the table without a name here stops the build, but a misspelt or
    // misplaced name does not.
    static_assert(std::size(order) == model::kPredictKnobs.size() + 3);
    // The tuple is created at its full size with empty slots, so each slot must be filled before
    // Python sees it.
    for (size_t i = 0; i < std::size(order); ++i) options[i] = pyb::str(order[i]);
  }
  // Orvane.__init__ checks its further keywords against this tuple and lists it in the error, so
  // an option left out here is refused before OrvaneModel is ever built.
  m.attr("_MODEL_OPTIONS") = options;

  m.def(
      "_build_overrides",
      [](const pyb::object& epochs, const pyb::object& batch, const pyb::object& imgsz, const pyb::object& amp,
         const pyb::object& device, const pyb::object& fmt, const pyb::object& tasks, const pyb::object& overrides) {
        api::Shortcuts s = shortcuts_of(epochs, batch, imgsz, amp, device, fmt, tasks);
        config::Overrides ov = overrides_of(overrides);
        // Everything Python is converted before this call and the result is turned back after it,
        // because the merge runs without the GIL and must not touch Python objects.
        config::Overrides out = without_gil([&] { return api::_build_overrides(s, ov); });
        pyb::dict d;
        for (const auto& [k, v] : out) d[text_to_python(k)] = knob_to_python(v);
        return d;
      },
      pyb::kw_only(), "epochs"_a, "batch"_a, "imgsz"_a, "amp"_a, "device"_a, "fmt"_a, "tasks"_a, "overrides"_a,
      "The override mapping of a training call: the explicit keys as given, then the shortcuts' keys that were "
      "not set explicitly. NOTE lines go to standard error.");

  // The parameters carry no Python names, so Orvane.train passes all 18 by position. Both lists
  // must change together: since every parameter is a plain object, the binding can't notice two
  // that were swapped.
  m.def(
      "_train",
      [](const pyb::object& dataset, const pyb::object& images, const pyb::object& output, const pyb::object& epochs,
         const pyb::object& batch, const pyb::object& imgsz, const pyb::object& amp, const pyb::object& device,
         const pyb::object& fmt, const pyb::object& tasks, const pyb::object& log, const pyb::object& sign_key,
         const pyb::object& model_name, const pyb::object& model_id, const pyb::object& base_bundle,
         const pyb::object& base_verify_key, const pyb::object& base_require_signature,
         const pyb::object& overrides) -> pyb::object {
        api::TrainArgs a;
        a.dataset = optional_path_arg(dataset, "dataset");
        a.images = optional_path_arg(images, "images");
        a.output = optional_path_arg(output, "output");
        // The shortcuts and the explicit overrides are handed over separately and not merged here,
        // so api::train can still tell which keys the caller set.
        a.shortcuts = shortcuts_of(epochs, batch, imgsz, amp, device, fmt, tasks);
        a.log = to_log_fn(log);
        a.sign_key = payload::optional_key(sign_key);
        a.model_name = knob_from_python(model_name, "model_name");
        a.model_id = knob_from_python(model_id, "model_id");
        a.base_bundle = optional_path_arg(base_bundle, "base_bundle");
        a.base_verify_key = payload::optional_key(base_verify_key);
        a.base_require_signature = truthy(base_require_signature);
        a.overrides = overrides_of(overrides);
        master_train::RunReport report;
        // The report is a local that the training call reaches through this pointer. It outlives
        // the call, and the code below reads it to tell a run that planned nothing from one whose
        // heads produced no bundle.
        a.report = &report;
        std::optional<std::string> bundle = without_gil([&] { return api::train(a); });
        // A bundle path settles the result before the report is looked at, so a run that packed a
        // bundle returns normally even if the report holds failed heads.
        if (bundle) return text_to_python(*bundle);
        // Heads were planned and no bundle came of them: an error naming each
        // failed head's cause. A run that planned no head returns None, its
        // log saying why.
        if (!report.plan.empty()) throw RuntimeError(master_train::no_model_message(report));
        return pyb::none();
      },
      "The training call of Orvane.train: merges the shortcuts and runs the training; the bundle path, None when "
      "the run planned no head, or RuntimeError naming each failed head when heads were planned and no bundle was "
      "written.");

  // Runs the class source with the module's own dict as its globals. Orvane becomes an attribute
  // of the module, and its methods find _train, _NO_MODEL and _MODEL_OPTIONS there by name when
  // they are called, so renaming one of these attributes means changing the source text too. The
  // source imports orvane_infer at once, so if that import fails, importing the engine fails with
  // it.
  pyb::exec(kOrvaneSource, m.attr("__dict__"));
}

// Fills the top-level package by copying references from modules that already exist. The `api`
// attribute read here is set when that submodule is created, so this function can only run after
// bind_api.
void bind_top(pyb::module_& m) {
  pyb::module_ api_mod = m.attr("api");
  m.attr("Orvane") = api_mod.attr("Orvane");
  // The inference package's class itself, not a copy.
  m.attr("Results") = pyb::module_::import("orvane_infer").attr("Results");
  pyb::list all;
  all.append("Orvane");
  all.append("Results");
  // Limits a star import to the two classes; `api` and the other submodules remain reachable as
  // attributes.
  m.attr("__all__") = all;
}

}  // namespace
}  // namespace orvane::py

// The order numbers carry a real dependency: 80 creates and fills `api` before 81 binds the top
// level, which takes Orvane from it. These lines only store the functions while the library is
// loading; the binding itself happens later, in the module's init function.
ORVANE_PY_SUBMODULE("api", 80, orvane::py::bind_api)
ORVANE_PY_SUBMODULE("", 81, orvane::py::bind_top)
