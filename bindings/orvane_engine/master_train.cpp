// orvane_engine.master_train: the training run `run(...)`, the pipeline entry
// `main()`, and the run's helpers (naming, base-bundle guard, split check,
// path validation, version note, metrics, the per-task child, the fp32 retry
// and salvage, seeding).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "common/convert.h"
#include "common/knobs.h"
#include "knob_args.h"
#include "common/registry.h"
#include "common/value_convert.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_infer/payload.h"

namespace orvane::py {
namespace {

namespace mt = orvane::master_train;

// Binds the training run and its helpers to Python. run() gathers its arguments into one RunArgs
// while the GIL is held, trains with the GIL released and returns the bundle path as text or None.
// The helpers are thin calls into the same C++ functions: optional results become None, and
// structured ones travel as Value through out(). Two helpers also call back into Python, for a
// training function supplied by the caller. The real trainers are installed when the module is
// bound, before Python can start a run.
std::string refused_value(const char* type) { return std::string("cannot return a ") + type + " value"; }
// Common exit for structured results. A kind of Value that has no Python form is refused with the
// text refused_value builds from its type name.
pyb::object out(const Value& v) { return value_to_python(v, &refused_value); }

pyb::object opt_text(const std::optional<std::string>& s) {
  if (!s) return pyb::none();
  return text_to_python(*s);
}

// Every conversion that can refuse an argument happens before mt::run starts, so a bad keyword
// raises before any training has begun. Keywords that are not named parameters arrive in overrides
// and are treated as knobs.
pyb::object run(const pyb::object& dataset, const pyb::object& images, const pyb::object& save_dir,
                const pyb::object& log_fn, const pyb::object& sign_key, const pyb::object& model_name,
                const pyb::object& model_id, const pyb::object& base_bundle, const pyb::object& base_verify_key,
                const pyb::object& base_require_signature, const pyb::kwargs& overrides) {
  mt::RunArgs a;
  a.dataset = optional_path_arg(dataset, "dataset");
  a.images = optional_path_arg(images, "images");
  a.save_dir = optional_path_arg(save_dir, "save_dir");
  // Without save_dir the run folder is the store's SAVE_DIR.
  if (!a.save_dir) a.names.output = "SAVE_DIR";
  // For None the field keeps the default that RunArgs gives it, rather than being filled with a
  // wrapper around None.
  if (!log_fn.is_none()) a.log_fn = to_log_fn(log_fn);
  a.sign_key = payload::optional_key(sign_key);
  // A sign key that is present but falsy is dropped, so from here on it counts the same as None.
  // base_verify_key gets no such step and is passed on as given.
  if (a.sign_key && !a.sign_key->truthy()) a.sign_key.reset();
  a.model_name = knob_from_python(model_name, "model_name");
  a.model_id = knob_from_python(model_id, "model_id");
  a.base_bundle = optional_path_arg(base_bundle, "base_bundle");
  a.base_verify_key = payload::optional_key(base_verify_key);
  // bool_ applies Python's truth test, so the argument need not be a bool: None and 0 count as
  // False, a non-empty string as True.
  a.base_require_signature = pyb::bool_(base_require_signature);
  for (auto [k, v] : overrides) {
    std::string key = text_from_python(k);
    // Converted before the next line moves key away. For tag_lr=0.1 a refusal quotes the rule of
    // TAG_LR, while the stored pair keeps the spelling tag_lr.
    Value value = override_value(v, key);
    a.overrides.emplace_back(std::move(key), std::move(value));
  }
  std::optional<std::string> result = without_gil([&] { return mt::run(a); });
  return opt_text(result);
}

void bind_master_train(pyb::module_& m) {
  // The module's runs and per-task children train with the real trainers.
  task_runner::install_trainers();
  m.doc() = "The training run: every planned head from one dataset into one bundle.";
  m.attr("DEFAULT_BUNDLE_NAME") = mt::DEFAULT_BUNDLE_NAME;
  m.attr("RESULT_SENTINEL") = mt::RESULT_SENTINEL;
  m.attr("_ULTRA_DIVERGES_FROM") = pyb::make_tuple(8, 4, 91);
  m.attr("_ULTRA_SEG_FIXED") = pyb::make_tuple(8, 4, 52);
  m.attr("_DIAG_KEYS") = pyb::tuple(pyb::cast(mt::detail::DIAG_KEYS));
  using pyb::arg;
  m.def("run", &run, arg("dataset") = pyb::none(), arg("images") = pyb::none(), arg("save_dir") = pyb::none(),
        arg("log_fn") = pyb::none(), arg("sign_key") = pyb::none(), arg("model_name") = pyb::none(),
        arg("model_id") = pyb::none(), arg("base_bundle") = pyb::none(), arg("base_verify_key") = pyb::none(),
        arg("base_require_signature") = false,
        "Train every planned head; returns the bundle path this run wrote, or None. Further keywords are "
        "configuration keys in any case.");
  m.def("main", [] { without_gil([] { mt::main(); }); }, "The pipeline with every setting from the environment.");
  m.def("log", [](const std::string& msg) { mt::log(msg); }, arg("msg") = "");
  m.def(
      "_resolve_bundle_name",
      [](const pyb::object& name, const pyb::object& id) {
        // Uses the same conversions and argument names as run(), so a name or id refused there is
        // refused here with the same wording.
        return opt_text(mt::_resolve_bundle_name(knob_from_python(name, "model_name"), knob_from_python(id, "model_id")));
      },
      arg("model_name") = pyb::none(), arg("model_id") = pyb::none());
  m.def(
      "_name_from_id", [](const pyb::object& id) { return mt::_name_from_id(knob_from_python(id, "model_id")); },
      arg("model_id"));
  m.def(
      "_refuse_overwriting_base",
      [](const pyb::object& base, const pyb::object& save_dir, const pyb::object& name) {
        // A resolved_name of None becomes an empty optional; anything else has to convert as text.
        mt::_refuse_overwriting_base(optional_path_arg(base, "base_bundle"), optional_path_arg(save_dir, "save_dir"),
                                     name.is_none() ? std::nullopt : std::optional<std::string>(text_from_python(name)));
      },
      arg("base_bundle"), arg("save_dir"), arg("resolved_name"));
  m.def(
      "_open_base_bundle",
      [](const pyb::object& path, const pyb::object& verify_key, bool require_signature) -> pyb::object {
        std::optional<std::string> p = optional_path_arg(path, "path");
        std::optional<signing::KeyArg> key = payload::optional_key(verify_key);
        auto h = without_gil([&] { return mt::_open_base_bundle(p, key, require_signature); });
        // An empty result becomes None. Otherwise the two fields are copied into a dict, so no
        // handle class has to be registered for Python.
        if (!h) return pyb::none();
        Dict d;
        d.set("dir", h->dir);
        d.set("meta", h->meta);
        return out(Value(d));
      },
      arg("path"), arg("verify_key") = pyb::none(), arg("require_signature") = false);
  m.def("_split_now", [] { return out(Value(mt::_split_now())); });
  m.def(
      "_split_check",
      [](const pyb::object& trained_with) {
        return out(Value(mt::_split_check(payload::from_python(trained_with))));
      },
      arg("trained_with"));
  m.def("validate_paths", [] { mt::validate_paths(); });
  m.def(
      "_ultralytics_note",
      [](const std::vector<std::string>& plan, const pyb::object& polygon_as_seg, const pyb::object& version) {
        std::optional<std::string> v;
        // str() lets the caller pass a version object as well as a string; None leaves v empty.
        if (!version.is_none()) v = pyb::str(version).cast<std::string>();
        return opt_text(mt::_ultralytics_note(plan, pyb::bool_(polygon_as_seg), v));
      },
      arg("plan"), arg("polygon_as_seg"), arg("version") = pyb::none());
  m.def(
      "_collect_metrics",
      [](const pyb::object& results) {
        mt::HeadResults r;
        if (!results.is_none()) {
          for (auto [k, v] : pyb::reinterpret_borrow<pyb::dict>(results)) {
            // A head whose checkpoint is None stays in the list with an empty path, so
            // _collect_metrics still receives its name. The order is that of the Python dict.
            r.emplace_back(text_from_python(k), optional_path_arg(v, "checkpoint"));
          }
        }
        return out(Value(without_gil([&] { return mt::_collect_metrics(r); })));
      },
      arg("results"));
  m.def(
      "_train_yolo_with_fp32_fallback",
      [](const pyb::object& train_fn, const pyb::object& images, const pyb::object& log) {
        // The callback stores its result here because _retry_in_fp32 takes it as a plain action.
        // If train_fn is called a second time, the second result replaces the first, and that is
        // what Python receives.
        pyb::object result = pyb::none();
        LogFn log_fn = to_log_fn(log);
        mt::_retry_in_fp32(
            [&] { result = calling_python([&] { return train_fn(pyb::arg("images") = images, pyb::arg("log_fn") = log); }); },
            log_fn);
        return result;
      },
      arg("train_fn"), arg("images"), arg("log"));
  m.def(
      "_salvage_yolo_best",
      [](const pyb::object& save_dir, double run_start) {
        return opt_text(mt::_salvage_yolo_best(*optional_path_arg(save_dir, "save_dir"), run_start));
      },
      arg("save_dir"), arg("run_start"));
  m.def(
      "_train_task",
      [](const std::string& task, const pyb::object& images, const pyb::object& log, const pyb::object& in_process_fn) {
        (void)images;
        // Without a child process the caller's function runs right here, with no arguments.
        // Otherwise in_process_fn is never called: the child gets just the task name, and its
        // result comes back as text.
        if (!mt::detail::task_in_child()) return calling_python([&] { return in_process_fn(); });
        LogFn log_fn = to_log_fn(log);
        // The explicit pyb::object gives this return the same type as the one above, which a
        // lambda with a deduced return type requires.
        return pyb::object(text_to_python(without_gil([&] { return mt::_run_task_subprocess(task, log_fn); })));
      },
      arg("task"), arg("images"), arg("log"), arg("in_process_fn"));
  m.def(
      "_run_task_subprocess",
      [](const std::string& task, const pyb::object& log) {
        LogFn log_fn = to_log_fn(log);
        return text_to_python(without_gil([&] { return mt::_run_task_subprocess(task, log_fn); }));
      },
      arg("task"), arg("log"));
  m.def("_cfg_snapshot", [] { return out(Value(mt::_cfg_snapshot())); });
  m.def(
      "_forwarded_knobs",
      [](const pyb::object& snap) {
        Value v = knob_from_python(snap, "snap");
        // knob_from_python accepts other kinds than a dict, so the kind is checked here before
        // as<Dict>() relies on it.
        if (!v.is<Dict>()) throw TypeError("snap must be a dict");
        return mt::_forwarded_knobs(v.as<Dict>());
      },
      arg("snap"));
  m.def("_child_cmd", &mt::_child_cmd, arg("task"), arg("cfg_path"));
  m.def("_set_seed", [](int64_t seed) { mt::_set_seed(seed); }, arg("seed"));
  m.def("_free_gpu", [] { mt::_free_gpu(); });
}

ORVANE_PY_SUBMODULE("master_train", 80, bind_master_train)

}  // namespace
}  // namespace orvane::py
