#include "orvane_engine/api/api.h"

#include <algorithm>
#include <map>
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

namespace {

// The value a knob of this call will hold: the caller's (converted) when
// the call sets it, else the store's, converted as the run converts it.
Value value_for(const config::Overrides& explicit_values, const char* key) {
  if (const Value* mine = explicit_value(explicit_values, key)) return *mine;
  return config::get_typed(key);
}

std::string batch_note(const Value& batch, const config::Overrides& explicit_values) {
  std::vector<std::pair<const char*, Value>> kept;
  int64_t smallest = 0;
  for (const char* key : kSegBatchKeys) {
    Value v = value_for(explicit_values, key);
    const int64_t n = v.as<int64_t>();
    if (kept.empty() || n < smallest) smallest = n;
    kept.emplace_back(key, std::move(v));
  }
  if (batch.as<int64_t>() <= smallest) return {};
  const bool alike = std::all_of(kept.begin(), kept.end(), [&](const std::pair<const char*, Value>& k) {
    return k.second.as<int64_t>() == smallest;
  });
  std::string which;
  if (alike) {
    which = "keep their batch (" + std::to_string(smallest) + ")";
  } else {
    for (const auto& [key, v] : kept) which += (which.empty() ? "" : ", ") + std::string(key) + " " + pytext::str(v);
    which = "keep their own batches (" + which + ")";
  }
  return "NOTE: batch=" + pytext::str(batch) + " is applied to the YOLO + tag heads only; the HRNet seg heads " + which +
         " to avoid OOM. Override per-head with --set POLYGON_SEG_BATCH_SIZE=N.";
}

// The shortcut that filled each knob of the merged mapping beyond the
// caller's own entries, named as the caller gave it ("--epochs", "format").
std::map<std::string, std::string> shortcut_sources(const config::Overrides& merged, size_t explicit_count,
                                                    const std::string& prefix) {
  auto in = [](const auto& keys, const std::string& key) {
    return std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end();
  };
  std::map<std::string, std::string> out;
  for (size_t i = explicit_count; i < merged.size(); ++i) {
    const std::string& key = merged[i].first;
    const char* label = in(kEpochKeys, key) ? "epochs"
                        : in(kBatchKeys, key) ? "batch"
                        : in(kImgszKeys, key) ? "imgsz"
                        : key == "YOLO_AMP"   ? "amp"
                        : key == "DEVICE"     ? "device"
                        : key == "DATASET_FORMAT" ? "format"
                                                  : "tasks";
    out[key] = prefix + label;
  }
  return out;
}

}  // namespace

config::Overrides _build_overrides(const Shortcuts& given, const config::Overrides& overrides,
                                   std::vector<std::string>* notes, std::string_view channel) {
  config::ensure_initialised();
  // Every value read as the heads will read it: the shortcuts in their keys'
  // kinds, and each explicit key's last value in its knob's kind.
  const Shortcuts s = typed_shortcuts(given);
  config::Overrides result = overrides;
  config::Overrides explicit_values;  // upper-cased key -> the caller's last value for it, converted
  for (const auto& [key, value] : overrides) {
    const std::string up = pytext::upper(key);
    auto it = std::find_if(explicit_values.begin(), explicit_values.end(), [&](const auto& e) { return e.first == up; });
    // None is "not set" (the store skips it): the shortcut and the default
    // apply, unless another spelling of the key gives it a value.
    if (value.is_none()) continue;
    if (it != explicit_values.end()) {
      it->second = value;
    } else {
      explicit_values.emplace_back(up, value);
    }
  }
  for (auto& [up, value] : explicit_values) {
    // The last spelling of a knob is the one applied and the one named.
    std::string spelled = up;
    for (const auto& [key, v] : overrides) {
      if (!v.is_none() && pytext::upper(key) == up) spelled = key;
    }
    if (config::is_knob(up) && up != config::kBaseBundleDir) {
      value = config::knob_value(up, value, std::string(channel) + " " + spelled);
    }
  }

  std::vector<std::string> written;
  auto fan = [&](const auto& keys, const Value& val, const char* label) {
    for (const char* key : keys) {
      if (const Value* mine = explicit_value(explicit_values, key)) {
        written.push_back(std::string("NOTE: ") + label + "=" + pytext::str(val) + " does not override " + key +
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
    // What the segmentation heads will train with: this call's values where
    // it sets them, else the store's.
    if (std::string note = batch_note(s.batch, explicit_values); !note.empty()) written.push_back(std::move(note));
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
  for (std::string& line : written) {
    if (notes != nullptr) {
      notes->push_back(std::move(line));
    } else {
      print_err(line);
    }
  }
  return result;
}

std::optional<std::string> train(const TrainArgs& a) {
  // A key that names one of train's own keywords arrives twice (the command
  // line's --set epochs=3): refused before anything loads, as the host does.
  refuse_keyword(a.overrides, kTrainKeywords, kTrainName, a.log_keyword ? nullptr : "log");
  // Each shortcut in the kind of the keys it fills, named as the caller
  // gave it; then the merge, whose notes wait until every value the run
  // will apply has been judged: a refusal is the only line.
  std::vector<std::string> notes;
  config::Overrides merged =
      _build_overrides(typed_shortcuts(a.shortcuts, a.shortcut_prefix), a.overrides, &notes, a.overrides_channel);
  refuse_keyword(merged, kRunKeywords, kRunName);
  (void)config::checked_overrides(merged, a.overrides_channel);
  for (const std::string& line : notes) print_err(line);

  master_train::RunArgs r;
  r.dataset = a.dataset;
  r.images = a.images;
  r.save_dir = a.output;
  r.log_fn = a.log;
  r.sign_key = a.sign_key;
  r.model_name = a.model_name;
  r.model_id = a.model_id;
  r.base_bundle = a.base_bundle;
  r.base_verify_key = a.base_verify_key;
  r.base_require_signature = a.base_require_signature;
  r.overrides = std::move(merged);
  r.channel = a.overrides_channel;
  r.names = a.shortcut_prefix == "--" ? master_train::ArgNames::command_line() : master_train::ArgNames::keywords();
  r.filled_by = shortcut_sources(r.overrides, a.overrides.size(), a.shortcut_prefix);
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
