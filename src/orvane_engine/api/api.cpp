#include "orvane_engine/api/api.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/output.h"
#include "common/pytext.h"
#include "orvane_engine/config/knob_limits.h"

namespace orvane::api {

const char* const kNoModel = "No model loaded \u2014 pass a model path to Orvane(...) or call .train(...) first.";

namespace {

detail::RunFn& run_fn() {
  static detail::RunFn fn;
  return fn;
}

// The value of an explicit key (upper-cased), the later of two spellings
// winning; nullptr when the caller did not set it.
const Value* explicit_value(const config::Overrides& explicit_values, const std::string& key) {
  for (const auto& [k, v] : explicit_values) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The numbers a batch size can be compared as; nullopt for anything else.
std::optional<double> number_of(const Value& v) {
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) return *d;
  return std::nullopt;
}

// a < b (op "<") or a > b (op ">").
bool compare(const Value& a, const Value& b, char op) {
  auto x = number_of(a), y = number_of(b);
  if (!x || !y) {
    throw TypeError(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
                    b.type_name() + "'");
  }
  return op == '<' ? *x < *y : *x > *y;
}

template <typename Names>
void refuse_keyword(const config::Overrides& entries, const Names& names, const char* function,
                    const char* passed_over = nullptr) {
  for (const auto& [key, value] : entries) {
    for (const char* name : names) {
      if (passed_over != nullptr && std::string_view(name) == passed_over) continue;
      if (key == name) {
        throw TypeError(std::string(function) + "() got multiple values for keyword argument '" + key + "'");
      }
    }
  }
}

}  // namespace

std::vector<std::string> task_names(const std::vector<std::string>& names) {
  const bool any_named =
      std::any_of(names.begin(), names.end(), [](const std::string& n) { return !pytext::strip(n).empty(); });
  std::vector<std::string> out, unknown;
  for (const std::string& name : names) {
    std::string word = pytext::lower(pytext::strip(name));
    if (word.empty() && any_named) continue;
    if (std::find(kAllTasks.begin(), kAllTasks.end(), word) == kAllTasks.end()) {
      std::string shown = pytext::repr_str(pytext::strip(name));
      if (std::find(unknown.begin(), unknown.end(), shown) == unknown.end()) unknown.push_back(std::move(shown));
    } else {
      out.push_back(std::move(word));
    }
  }
  if (!unknown.empty()) {
    std::string known;
    for (const char* t : kAllTasks) known += (known.empty() ? "" : ", ") + std::string(t);
    std::string listed;
    for (const std::string& u : unknown) listed += (listed.empty() ? "" : ", ") + u;
    throw ValueError(std::string(unknown.size() == 1 ? "unknown task " : "unknown tasks ") + listed +
                     " (the tasks are " + known + ")");
  }
  return out;
}

std::optional<std::vector<std::string>> tasks_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return task_names(parts);
}

Shortcuts typed_shortcuts(const Shortcuts& s, std::string_view prefix) {
  const std::string p(prefix);
  Shortcuts out = s;
  out.epochs = config::knob_value(kEpochKeys[0], s.epochs, {}, p + "epochs");
  out.batch = config::knob_value(kBatchKeys[0], s.batch, {}, p + "batch");
  out.imgsz = config::knob_value(kImgszKeys[0], s.imgsz, {}, p + "imgsz");
  out.amp = config::knob_value("YOLO_AMP", s.amp, {}, p + "amp");
  out.device = config::knob_value("DEVICE", s.device, {}, p + "device");
  out.fmt = config::knob_value("DATASET_FORMAT", s.fmt, {}, p + "format");
  return out;
}

config::Overrides _build_overrides(const Shortcuts& s, const config::Overrides& overrides) {
  config::ensure_initialised();
  config::Overrides result = overrides;
  config::Overrides explicit_values;  // upper-cased key -> the caller's last value for it
  for (const auto& [key, value] : overrides) {
    const std::string up = pytext::upper(key);
    auto it = std::find_if(explicit_values.begin(), explicit_values.end(), [&](const auto& e) { return e.first == up; });
    if (it != explicit_values.end()) {
      it->second = value;
    } else {
      explicit_values.emplace_back(up, value);
    }
  }

  auto fan = [&](const auto& keys, const Value& val, const char* label) {
    for (const char* key : keys) {
      if (const Value* mine = explicit_value(explicit_values, key)) {
        print_err(std::string("NOTE: ") + label + "=" + pytext::str(val) + " does not override " + key +
                  " \u2014 you set it explicitly to " + pytext::str(*mine) + "; the explicit value wins.");
      } else {
        result.emplace_back(key, val);
      }
    }
  };
  auto single = [&](const Value& val, const char* key) {
    if (!val.is_none() && !explicit_value(explicit_values, key)) result.emplace_back(key, val);
  };

  if (!s.epochs.is_none()) fan(kEpochKeys, s.epochs, "epochs");
  if (!s.batch.is_none()) {
    fan(kBatchKeys, s.batch, "batch");
    // The store as it stands when the call starts, not this call's values;
    // a key whose variable of the environment was refused counts only when
    // the call leaves it to that variable (the run then refuses it).
    std::optional<Value> smallest;
    for (const char* key : kSegBatchKeys) {
      Value v;
      try {
        v = config::get(key);
      } catch (const ValueError&) {
        if (explicit_value(explicit_values, key)) continue;
        throw;
      }
      if (!smallest || compare(v, *smallest, '<')) smallest = std::move(v);
    }
    if (smallest && compare(s.batch, *smallest, '>')) {
      print_err("NOTE: batch=" + pytext::str(s.batch) +
                " is applied to the YOLO + tag heads only; the HRNet seg heads keep their default (batch " +
                pytext::str(*smallest) + ") to avoid OOM. Override per-head with --set POLYGON_SEG_BATCH_SIZE=N.");
    }
  }
  if (!s.imgsz.is_none()) fan(kImgszKeys, s.imgsz, "imgsz");
  single(s.amp, "YOLO_AMP");
  single(s.device, "DEVICE");
  single(s.fmt, "DATASET_FORMAT");
  if (s.tasks) {
    for (const char* name : kAllTasks) {
      const std::string key = "TRAIN_" + pytext::upper(name);
      if (explicit_value(explicit_values, key)) continue;
      const bool wanted = std::find(s.tasks->begin(), s.tasks->end(), name) != s.tasks->end();
      result.emplace_back(key, Value(wanted));
    }
  }
  return result;
}

std::optional<std::string> train(const TrainArgs& a) {
  // A key that names one of train's own keywords arrives twice (the command
  // line's --set epochs=3): refused before anything loads, as the host does.
  refuse_keyword(a.overrides, kTrainKeywords, kTrainName, a.log_keyword ? nullptr : "log");
  // Each shortcut in the kind of the keys it fills, named as the caller
  // gave it; the explicit keys are converted by the run.
  config::Overrides merged = _build_overrides(typed_shortcuts(a.shortcuts, a.shortcut_prefix), a.overrides);
  refuse_keyword(merged, kRunKeywords, kRunName);

  master_train::RunArgs r;
  r.dataset = a.dataset;
  r.images = a.images;
  r.save_dir = a.output;
  r.output_option = a.shortcut_prefix == "--" ? "--output" : "output=";
  r.log_fn = a.log;
  r.sign_key = a.sign_key;
  r.model_name = a.model_name;
  r.model_id = a.model_id;
  r.base_bundle = a.base_bundle;
  r.base_verify_key = a.base_verify_key;
  r.base_require_signature = a.base_require_signature;
  r.overrides = std::move(merged);
  r.report = a.report;
  const detail::RunFn& fn = run_fn();
  return fn ? fn(r) : master_train::run(r);
}

Orvane::Orvane(std::optional<std::string> model, std::optional<std::string> dev, model::ModelOptions options)
    : model_source(std::move(model)), device(std::move(dev)), infer_options_(std::move(options)) {}

Orvane::~Orvane() = default;

std::optional<std::string> Orvane::train(const TrainArgs& args) {
  std::optional<std::string> result = api::train(args);
  model_source = result;
  m_.reset();
  return result;
}

model::OrvaneModel& Orvane::_ensure_model() {
  if (m_) return *m_;
  if (!model_source || model_source->empty()) throw RuntimeError(kNoModel);
  model::ModelOptions o = infer_options_;
  o.device = device;
  m_ = std::make_unique<model::OrvaneModel>(*model_source, o);
  return *m_;
}

model::Results Orvane::predict(const model::Source& source, const model::Overrides& overrides) {
  return _ensure_model().predict(source, overrides);
}

std::vector<std::string> Orvane::tasks() { return _ensure_model().tasks(); }

namespace detail {
RunFn set_run(RunFn fn) { return std::exchange(run_fn(), std::move(fn)); }
}  // namespace detail

}  // namespace orvane::api
