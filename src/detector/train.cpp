/*
 * Trains a detection or segmentation network from a YOLO start and writes checkpoints, args.yaml
 * and results.csv into a run folder. Keyword values pass through one table of setting readers into
 * TrainSettings, and the same table turns them back into a Dict. Trainer holds the state that
 * callbacks see, while a TrainingRun made per call does the work: setup first, then train,
 * validate, record and save per epoch, then a final rewrite of the checkpoints. The setup steps
 * depend on each other's results, and record_epoch must run before save_checkpoint, which stores
 * the fitness and metrics it leaves in the trainer.
 */
#include "detector/train.h"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <c10/core/GradMode.h>
#include <torch/nn/utils/clip_grad.h>
#include <torch/optim/adamw.h>
#include <torch/optim/sgd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/interrupt.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "common/yaml_text.h"
#include "detector/checkpoint.h"
#include "detector/dataset.h"
#include "detector/ema.h"
#include "detector/logger.h"
#include "detector/loss.h"
#include "detector/masks.h"
#include "detector/metrics.h"
#include "detector/nms.h"
#include "detector/one_sample_batch.h"
#include "weights/weights_file.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

using at::indexing::Slice;

// ---- settings from keyword values ----

[[noreturn]] void bad_setting(const std::string& key, const Value& v, const std::string& want) {
  // Being noreturn, this lets the as_* readers below end without a return statement once no
  // accepted type matched.
  throw ValueError("training setting '" + key + "' must be " + want + ", got " + pytext::repr(v));
}

// Tries the exact type first, then widens: True gives 1, and a double passes only when whole_of
// yields an integer for it. Text is refused, not parsed.
int64_t as_int(const std::string& k, const Value& v) {
  if (auto i = v.get_if<int64_t>()) return *i;
  if (auto b = v.get_if<bool>()) return *b ? 1 : 0;
  if (auto d = v.get_if<double>()) {
    if (auto i = numbers::whole_of(*d)) return *i;
  }
  bad_setting(k, v, "an integer");
}

// Integers and booleans widen to double, so lr0=1 reads as 1.0. No range is checked here, and
// number_field adds none.
double as_float(const std::string& k, const Value& v) {
  if (auto d = v.get_if<double>()) return *d;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  bad_setting(k, v, "a number");
}

// Besides real booleans only the integers 0 and 1 pass; 2 or 1.0 is refused, not taken as truthy.
bool as_bool(const std::string& k, const Value& v) {
  if (auto b = v.get_if<bool>()) return *b;
  if (auto i = v.get_if<int64_t>(); i && (*i == 0 || *i == 1)) return *i == 1;
  bad_setting(k, v, "True or False");
}

// None turns into the empty text, which later code reads as "not given". With none_ok false, as
// for the optimizer, None is an error instead.
std::string as_text(const std::string& k, const Value& v, bool none_ok = true) {
  if (auto s = v.get_if<std::string>()) return *s;
  if (none_ok && v.is_none()) return "";
  // A device may be given as a bare index, so device=0 becomes the text "0". For other keys an
  // integer is still refused.
  if (k == "device") {
    if (auto i = v.get_if<int64_t>()) return std::to_string(*i);
  }
  bad_setting(k, v, "a text");
}

// Both bounds are inclusive. The range test runs on the 64-bit value before the cast, so hi must
// fit an int for the cast to keep the value.
int as_count(const std::string& k, const Value& v, int64_t lo, int64_t hi) {
  const int64_t x = as_int(k, v);
  if (x < lo || x > hi)
    throw ValueError("training setting '" + k + "' must lie between " + std::to_string(lo) + " and " +
                     std::to_string(hi) + ", got " + std::to_string(x));
  return static_cast<int>(x);
}

// ---- small helpers ----

double interp1(double x, double x0, double x1, double y0, double y1) {
  // Outside [x0, x1] the result sticks to the nearer end value. These two tests also keep the
  // division below from seeing x1 == x0, since then one of them has already returned.
  if (x <= x0) return y0;
  if (x >= x1) return y1;
  return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

// The format must hold exactly one conversion for a double. Output longer than 63 characters is
// cut off by snprintf, not overrun.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The conversion to float makes a new tensor as long as the input has another type, so the
// in-place division leaves the batch's own images alone. Pixel 255 becomes 1.0.
at::Tensor to_float_input(const at::Tensor& images_u8, const c10::Device& device) {
  return images_u8.to(device, /*non_blocking=*/true).to(at::kFloat).div_(255.0);
}

// Returns the path itself if it is free or may be reused, else the first free name with a number
// appended: "train", then "train2", then "train3". It creates nothing; setup_run_folder does that.
// An error while probing counts as "does not exist", because the error_code overload returns false
// then.
fs::path increment_path(const fs::path& p, bool exist_ok) {
  std::error_code ec;
  if (exist_ok || !fs::exists(p, ec)) return p;
  for (int n = 2; n < 100000; ++n) {
    fs::path c = p.parent_path() / (p.filename().string() + std::to_string(n));
    if (!fs::exists(c, ec)) return c;
  }
  throw RuntimeError("no free run folder name next to " + p.string());
}

// Gives the text of one value for args.yaml. Strings go through the quoting helper so that special
// characters do not change the YAML's meaning, and an empty string needs explicit quotes, since a
// bare blank would read back as null.
std::string yaml_scalar(const Value& v) {
  if (v.is_none()) return "null";
  if (auto b = v.get_if<bool>()) return *b ? "true" : "false";
  if (auto i = v.get_if<int64_t>()) return std::to_string(*i);
  if (auto d = v.get_if<double>()) return pytext::float_str(*d);
  if (auto s = v.get_if<std::string>()) {
    if (s->empty()) return "''";
    std::string out;
    append_yaml_quoted(out, *s);
    return out;
  }
  return pytext::json_dumps(v);
}

// Hides which optimizer is in use behind one way to set the rate and momentum of a parameter
// group. The static_casts are unchecked, so sgd must be set before the groups are built and must
// agree with the class of opt.
struct OptimizerBox {
  std::unique_ptr<torch::optim::Optimizer> opt;
  bool sgd = false;
  // The base rate per group, which the schedule multiplies; it stays fixed while the groups'
  // current rates change.
  std::vector<double> initial_lr;

  // Changes one group in place, effective from the next optimizer step.
  void set(size_t g, double lr, double momentum) {
    auto& group = opt->param_groups()[g];
    if (sgd) {
      auto& o = static_cast<torch::optim::SGDOptions&>(group.options());
      o.lr(lr);
      o.momentum(momentum);
    } else {
      auto& o = static_cast<torch::optim::AdamWOptions&>(group.options());
      o.lr(lr);
      // AdamW has no momentum option; its first beta plays that part. The second beta is carried
      // over unchanged.
      o.betas({momentum, std::get<1>(o.betas())});
    }
  }
  double lr(size_t g) const {
    const auto& group = opt->param_groups()[g];
    if (sgd) return static_cast<const torch::optim::SGDOptions&>(group.options()).lr();
    return static_cast<const torch::optim::AdamWOptions&>(group.options()).lr();
  }
};

// Hand-written dynamic loss scaling for float16 training on CUDA.
struct LossScaler {
  // While this is false the loss is not scaled, and optimizer_step neither unscales nor tests
  // gradients for overflow.
  bool enabled = false;
  double scale = 65536.0;
  // Steps without overflow since the scale last changed; optimizer_step doubles the scale when
  // this reaches 2000.
  int good_steps = 0;
};

// What one validation pass hands to record_epoch. While ran is false the other members keep their
// defaults and are not results; record_epoch then writes zeros in their place.
struct ValResult {
  ClassMetrics box, mask;
  std::vector<double> loss;  // mean parts
  bool ran = false;
  int64_t images = 0, instances = 0;
};

}  // namespace

// ---- settings ----

namespace {

// One row per training setting: its key, how a keyword value is read into
// the settings and how the settings give it back. The table's order is the
// order of train_args and args.yaml.
struct SettingField {
  const char* key;
  // Throws ValueError on a value it refuses. The key is passed in so that one reader can name the
  // right setting in its message.
  std::function<void(TrainSettings&, const std::string&, const Value&)> read;
  std::function<Value(const TrainSettings&)> write;
};

// The lambdas keep the pointer to member by value, so one row works for whichever TrainSettings
// object it is later given.
template <typename M>
SettingField text_field(const char* key, M TrainSettings::*m, bool none_ok = true) {
  return {key, [m, none_ok](TrainSettings& s, const std::string& k, const Value& v) { s.*m = as_text(k, v, none_ok); },
          [m](const TrainSettings& s) { return Value(s.*m); }};
}

// The number is stored as read; a setting that needs a range has its own row in the table, as
// mosaic does.
SettingField number_field(const char* key, double TrainSettings::*m) {
  return {key, [m](TrainSettings& s, const std::string& k, const Value& v) { s.*m = as_float(k, v); },
          [m](const TrainSettings& s) { return Value(s.*m); }};
}

SettingField flag_field(const char* key, bool TrainSettings::*m) {
  return {key, [m](TrainSettings& s, const std::string& k, const Value& v) { s.*m = as_bool(k, v); },
          [m](const TrainSettings& s) { return Value(s.*m); }};
}

// An integer refused outside [lo, hi].
SettingField count_field(const char* key, int TrainSettings::*m, int64_t lo, int64_t hi) {
  return {key, [m, lo, hi](TrainSettings& s, const std::string& k, const Value& v) { s.*m = as_count(k, v, lo, hi); },
          [m](const TrainSettings& s) { return Value(static_cast<int64_t>(s.*m)); }};
}

// An integer brought into [lo, hi].
SettingField clamped_field(const char* key, int TrainSettings::*m, int64_t lo, int64_t hi) {
  return {key,
          [m, lo, hi](TrainSettings& s, const std::string& k, const Value& v) {
            // The clamp comes before the narrowing cast, so a huge request ends at hi instead of
            // wrapping. With bounds -1 and 1 << 30, patience=-5 is stored as -1.
            s.*m = static_cast<int>(std::clamp<int64_t>(as_int(k, v), lo, hi));
          },
          [m](const TrainSettings& s) { return Value(static_cast<int64_t>(s.*m)); }};
}

// A list such as [640, 480] gives its largest side, 640, as training uses one square size. An
// empty list leaves m at 0, which the clamp lifts to 1. A list is clamped to the range where a
// single number outside it is refused. setup_model rounds the result up to the network's stride
// later.
void read_imgsz(TrainSettings& s, const std::string& k, const Value& v) {
  if (auto l = v.get_if<List>()) {
    int64_t m = 0;
    for (const auto& x : l->items) m = std::max(m, as_int(k, x));
    s.imgsz = static_cast<int>(std::clamp<int64_t>(m, 1, 16384));
  } else {
    s.imgsz = as_count(k, v, 1, 16384);
  }
}

// Zero and negative sizes are errors, while a size above 1 << 20 is silently lowered to that
// limit, which keeps the cast to int in range.
void read_batch(TrainSettings& s, const std::string& k, const Value& v) {
  const int64_t b = as_int(k, v);
  if (b <= 0) throw ValueError("training setting 'batch' must be a positive integer, got " + pytext::repr(v));
  s.batch = static_cast<int>(std::min<int64_t>(b, 1 << 20));
}

// The setting is kept as a plain on/off flag: "ram", "disk" and "true" in any letter case all mean
// on, "false" and the empty text mean off. Reading it back therefore gives True or False, not the
// word that was passed.
void read_cache(TrainSettings& s, const std::string& k, const Value& v) {
  if (auto t = v.get_if<std::string>()) {
    const std::string c = pytext::lower(*t);
    if (c != "ram" && c != "disk" && c != "true" && c != "false" && !c.empty())
      bad_setting(k, v, "True, False, 'ram' or 'disk'");
    s.cache = c == "ram" || c == "disk" || c == "true";
  } else {
    s.cache = v.is_none() ? false : as_bool(k, v);
  }
}

// Built once on first use and then shared. A new setting needs a row here to be accepted, to reach
// args.yaml and to be stored in checkpoints.
const std::vector<SettingField>& setting_fields() {
  using S = TrainSettings;
  auto int_value = [](int S::*m) { return [m](const S& s) { return Value(static_cast<int64_t>(s.*m)); }; };
  static const std::vector<SettingField> fields = {
      text_field("model", &S::model),
      text_field("data", &S::data),
      count_field("epochs", &S::epochs, 1, 1000000),
      {"imgsz", read_imgsz, int_value(&S::imgsz)},
      {"batch", read_batch, int_value(&S::batch)},
      count_field("workers", &S::workers, 0, 1024),
      {"cache", read_cache, [](const S& s) { return Value(s.cache); }},
      number_field("lr0", &S::lr0),
      number_field("lrf", &S::lrf),
      number_field("momentum", &S::momentum),
      number_field("weight_decay", &S::weight_decay),
      number_field("warmup_epochs", &S::warmup_epochs),
      number_field("warmup_momentum", &S::warmup_momentum),
      number_field("warmup_bias_lr", &S::warmup_bias_lr),
      count_field("nbs", &S::nbs, 1, 1 << 20),
      clamped_field("patience", &S::patience, -1, 1 << 30),
      flag_field("amp", &S::amp),
      {"device", [](S& s, const std::string& k, const Value& v) { s.device = as_text(k, v); },
       [](const S& s) { return s.device.empty() ? Value() : Value(s.device); }},
      text_field("project", &S::project),
      text_field("name", &S::name),
      flag_field("exist_ok", &S::exist_ok),
      flag_field("augment", &S::augment),
      flag_field("val", &S::val),
      flag_field("save", &S::save),
      clamped_field("save_period", &S::save_period, -1, 1 << 30),
      flag_field("verbose", &S::verbose),
      {"seed", [](S& s, const std::string& k, const Value& v) { s.seed = as_int(k, v); },
       [](const S& s) { return Value(s.seed); }},
      flag_field("overlap_mask", &S::overlap_mask),
      count_field("mask_ratio", &S::mask_ratio, 1, 64),
      text_field("optimizer", &S::optimizer, /*none_ok=*/false),
      {"mosaic", [](S& s, const std::string& k, const Value& v) { s.mosaic = std::clamp(as_float(k, v), 0.0, 1.0); },
       [](const S& s) { return Value(s.mosaic); }},
      count_field("close_mosaic", &S::close_mosaic, 0, 1 << 30),
      flag_field("retina_masks", &S::retina_masks),
      number_field("box", &S::box),
      number_field("cls", &S::cls),
      number_field("dfl", &S::dfl),
      number_field("hsv_h", &S::hsv_h),
      number_field("hsv_s", &S::hsv_s),
      number_field("hsv_v", &S::hsv_v),
      number_field("degrees", &S::degrees),
      number_field("translate", &S::translate),
      number_field("scale", &S::scale),
      number_field("shear", &S::shear),
      number_field("fliplr", &S::fliplr),
      number_field("flipud", &S::flipud),
      number_field("conf", &S::conf),
      number_field("iou", &S::iou),
      count_field("max_det", &S::max_det, 1, 100000),
  };
  return fields;
}

// The pointer leads into the static table, so it stays valid for the life of the program; null
// means the key is unknown.
const SettingField* find_field(const std::string& key) {
  const auto& fields = setting_fields();
  const auto field = std::find_if(fields.begin(), fields.end(), [&](const SettingField& f) { return key == f.key; });
  return field == fields.end() ? nullptr : &*field;
}

}  // namespace

// The names are matched exactly, upper and lower case included, when setup_model checks the
// optimizer setting.
const std::vector<std::string>& optimizer_names() {
  static const std::vector<std::string> names = {"auto", "SGD", "AdamW", "Adam"};
  return names;
}

// Sets one value and is stricter than train_settings: keys that train_settings accepts and
// ignores, such as "plots", are refused here because they have no row in the table.
void read_setting(TrainSettings& s, const std::string& key, const Value& value) {
  const SettingField* field = find_field(key);
  if (!field) throw ValueError("'" + key + "' is not a valid training setting");
  field->read(s, key, value);
}

// Starts from the default settings and applies the keywords in their given order; the first bad
// name or value throws and no settings are returned.
TrainSettings train_settings(const Dict& kw) {
  TrainSettings s;
  for (const auto& [kv, v] : kw.items) {
    if (!kv.is<std::string>()) throw ValueError("training setting names must be texts, got " + pytext::repr(kv));
    const std::string& k = kv.as<std::string>();
    if (const SettingField* field = find_field(k)) {
      field->read(s, k, v);
    } else if (k == "plots" || k == "rect" || k == "pretrained" || k == "task") {
      continue;  // the host's keys that change nothing here
    } else if (k == "cos_lr" || k == "single_cls") {
      // These options are tolerated while switched off, so a caller may pass its full set of
      // defaults, but asking for them is an error and not a silent no-op.
      if (as_bool(k, v)) throw ValueError("training setting '" + k + "=True' is not supported");
    } else {
      throw ValueError("'" + k + "' is not a valid training setting");
    }
  }
  return s;
}

// The reverse of train_settings, with values as stored: clamped numbers, and None for an empty
// device.
Dict settings_dict(const TrainSettings& s) {
  Dict d;
  for (const auto& f : setting_fields()) d.set(Value(f.key), f.write(s));
  return d;
}

// Relies on keys and values running in parallel, as record_epoch fills them. A missing key gives
// NaN, so test the result with isnan, not by comparing it.
double EpochMetrics::get(const std::string& key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return values[i];
  return std::numeric_limits<double>::quiet_NaN();
}

// Copies tensors whose name and shape agree in both models and returns how many were copied out of
// the target's total. A checkpoint trained on another number of classes thus still lends its other
// layers, while tensors of another shape keep the values they were built with.
std::pair<int64_t, int64_t> transfer_matching(const DetectionModelImpl& from, DetectionModelImpl& to) {
  // Without this guard autograd refuses the in-place copy into parameters that require gradients.
  at::NoGradGuard no_grad;
  auto src = state_dict(from);
  std::map<std::string, at::Tensor> by_name(src.begin(), src.end());
  auto dst = state_dict(to);
  int64_t copied = 0;
  for (auto& [k, t] : dst) {
    auto it = by_name.find(k);
    if (it == by_name.end() || it->second.sizes() != t.sizes()) continue;
    // Converts to the target's device and type first, so float16 checkpoint weights can fill a
    // float32 model.
    t.copy_(it->second.to(t.device(), t.dtype()));
    ++copied;
  }
  return {copied, static_cast<int64_t>(dst.size())};
}

// Turns a resumable checkpoint into a finished one in the same file: the averaged weights take the
// model's place, and the EMA, optimizer and update count are cleared.
void strip_checkpoint(const std::string& path) {
  Value ck = weights::load(path);
  if (!is_detector_checkpoint(ck)) throw RuntimeError(path + " is not a detector checkpoint");
  Dict& d = ck.as<Dict>();
  Value* ema = d.find("ema");
  // Must happen before "ema" is cleared further down, or the averaged weights would be lost.
  if (ema && ema->truthy()) d.set(Value("model"), *ema);
  // Records already hold float16 weights when written by the trainer;
  // convert any float32 left over.
  if (Dict* rec = d.find("model")->get_if<Dict>()) {
    if (Value* sd = rec->find("state_dict"); sd && sd->is<Dict>()) {
      for (auto& [k, t] : sd->as<Dict>().items) {
        if (!t.is<TensorValue>()) continue;
        at::Tensor x = weights::to_torch(t.as<TensorValue>());
        // Only float32 and float64 are narrowed; integer tensors such as batch counters keep their
        // type, since float16 cannot hold large counts exactly.
        if (x.scalar_type() == at::kFloat || x.scalar_type() == at::kDouble)
          t = Value(weights::from_torch(x.to(at::kHalf).contiguous()));
      }
    }
  }
  d.set(Value("ema"), Value());
  d.set(Value("optimizer"), Value());
  d.set(Value("updates"), Value());
  // An epoch of -1 marks the file as finished; during training the field holds a zero-based epoch.
  d.set(Value("epoch"), Value(int64_t{-1}));
  save_checkpoint(ck, path);
}

// ---- trainer ----

Trainer::Trainer(const YOLO& start, TrainSettings settings) : args(std::move(settings)), start_(start) {}

namespace {

// Maps the text names callers may use to the enum. An event left out here can still be registered
// through the enum overload.
const std::pair<const char*, TrainEvent> kEventNames[] = {
    {"on_train_start", TrainEvent::TrainStart},     {"on_train_epoch_start", TrainEvent::TrainEpochStart},
    {"on_train_epoch_end", TrainEvent::TrainEpochEnd}, {"on_fit_epoch_end", TrainEvent::FitEpochEnd},
    {"on_model_save", TrainEvent::ModelSave},       {"on_train_end", TrainEvent::TrainEnd},
    {"on_train_batch_skipped", TrainEvent::BatchSkipped},
};

}  // namespace

// Callbacks for one event add up and run in the order they were added.
void Trainer::add_callback(TrainEvent event, Callback fn) { callbacks_[event].push_back(std::move(fn)); }

// An unknown name throws at registration, so a misspelt event does not go unnoticed until the run
// is over.
void Trainer::add_callback(const std::string& event, Callback fn) {
  for (const auto& [name, e] : kEventNames) {
    if (event == name) return add_callback(e, std::move(fn));
  }
  throw ValueError("unknown training event '" + event + "'");
}

// Runs on the training thread, and an exception from a callback ends the training. A callback must
// not add another one for the same event, since that may move the vector being walked here.
void Trainer::run_callbacks(TrainEvent event) {
  auto it = callbacks_.find(event);
  if (it == callbacks_.end()) {
    // The log line is the default reaction to a skipped batch; registering a callback for the
    // event replaces it.
    if (event == TrainEvent::BatchSkipped) log_info(kOneSampleBatchSkipped);
    return;
  }
  for (auto& fn : it->second) fn(*this);
}

namespace {

// One training from start to end, in named steps: setup (device, model, run
// folder, data, optimizer, results.csv), then per epoch run_epoch,
// validate, record_epoch and save_checkpoint, then finish. The trainer's
// public fields are what callbacks read; `notify` runs the callbacks.
class TrainingRun {
 public:
  // Keeps references to the trainer, its settings and the start, so those must outlive the run.
  TrainingRun(Trainer& trainer, const YOLO& start, std::function<void(TrainEvent)> notify)
      : t_(trainer), a_(trainer.args), start_(start), notify_(std::move(notify)) {}

  // Drives the run epoch by epoch. Callbacks may set t_.stop, but it is read only at the bottom of
  // the loop, so the current epoch still finishes its training, validation and bookkeeping before
  // the run ends.
  TrainResult run() {
    setup();
    TrainResult result;
    result.save_dir = t_.save_dir;
    result.best = best_pt_;
    result.last = last_pt_;
    const auto t0 = std::chrono::steady_clock::now();
    for (t_.epoch = 0; t_.epoch < a_.epochs; ++t_.epoch) {
      notify_(TrainEvent::TrainEpochStart);
      const auto te = std::chrono::steady_clock::now();
      run_epoch();
      notify_(TrainEvent::TrainEpochEnd);
      const double epoch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - te).count();
      const bool final_epoch = t_.epoch + 1 >= a_.epochs;
      ValResult vr;
      // Validation uses the averaged EMA copy, not the model being trained. The last scheduled
      // epoch is validated even with val=False, so the final metrics can be real ones.
      if (a_.val || final_epoch) vr = validate(*ema_->ema);
      // Must come before the patience test and the save, both of which read the best epoch and
      // fitness it updates.
      const bool improved = record_epoch(vr, epoch_s);
      // Epochs are zero-based: with patience 50 and the best epoch at index 9, the run stops after
      // index 59. A patience of 0 or -1 switches this off, and so does best_epoch -1, meaning no
      // finite fitness yet.
      const bool patience_stop =
          a_.patience > 0 && t_.epoch - t_.best_epoch >= a_.patience && t_.best_epoch >= 0;
      if (a_.save || final_epoch) save_checkpoint(improved);
      notify_(TrainEvent::FitEpochEnd);
      result.epochs_run = t_.epoch + 1;
      if (patience_stop) {
        log_info("Early stop: fitness has not improved for " + std::to_string(a_.patience) +
                 " epochs; the best epoch was " + std::to_string(t_.best_epoch + 1) + ".");
      }
      if (patience_stop || t_.stop) break;
    }
    finish(result, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return result;
  }

 private:
  // ---- setup ----

  void setup() {
    // The order of these steps matters. The model step settles segment_ and the rounded imgsz,
    // which the folder and the loaders use; the optimizer needs the loaders' batch count and the
    // model on its device; the CSV needs the run folder.
    check_settings();
    setup_model();
    setup_run_folder();
    setup_data();
    setup_optimizer();
    start_results_csv();
    t_.epochs = a_.epochs;
    // Clears what an earlier call of train() on the same trainer may have left, so old bests do
    // not count against this run.
    t_.has_best = false;
    t_.best_fitness = 0;
    t_.best_epoch = -1;
    // Taken after the steps above, so checkpoints record the settings as resolved, for example the
    // rounded imgsz.
    train_args_ = settings_dict(a_);
    train_args_.set(Value("task"), Value(segment_ ? "segment" : "detect"));
    train_args_.set(Value("optimizer"), Value(a_.optimizer));
    if (a_.verbose)
      log_info("Training " + std::to_string(a_.epochs) + " epochs at " + std::to_string(a_.imgsz) + " px (" +
               std::to_string(train_loader_->options().workers) + " loader workers); results in " + t_.save_dir);
    notify_(TrainEvent::TrainStart);
  }

  // Device (CUDA asked for but not usable is an error) and the settings
  // every later step relies on.
  void check_settings() {
    device_ = c10::Device(resolve_device(a_.device));
    // Asking for amp on the CPU is no error; it just stays off, along with the loss scaling.
    amp_ = a_.amp && device_.is_cuda();
    // Repeats read_batch's test because a TrainSettings can also be filled in directly, and
    // setup_optimizer divides by the batch size.
    if (a_.batch <= 0)
      throw ValueError("training setting 'batch' must be a positive integer, got " + std::to_string(a_.batch));
    if (a_.data.empty()) throw ValueError("training needs 'data', the path of a dataset description (dataset.yaml)");
  }

  // The start's description built with the dataset's classes, pretrained
  // tensors copied over when the start is a checkpoint.
  void setup_model() {
    const auto start_model = start_.model();
    segment_ = start_model->task() == "segment";
    // An unnamed start gets a name for the records: its checkpoint path, else the description's
    // yaml_file, else the model's class name.
    if (a_.model.empty()) {
      const Value* yf =
          start_model->yaml().get_if<Dict>() ? start_model->yaml().as<Dict>().find("yaml_file") : nullptr;
      a_.model = !start_.checkpoint_path().empty() ? start_.checkpoint_path()
                 : (yf && yf->is<std::string>())   ? yf->as<std::string>()
                                                   : start_model->class_name();
    }
    data_ = read_dataset_yaml(a_.data);
    // Seeded before the model is built so that the same seed gives the same initial weights for
    // layers that no checkpoint fills.
    at::manual_seed(static_cast<uint64_t>(a_.seed));
    {
      // The inner block limits the quieter log level to the building of the model; warnings still
      // get through.
      LoggerLevelGuard quiet(a_.verbose ? logger_level() : LogLevel::Warning);
      t_.model = build_model(start_model->class_name(), start_model->yaml(), data_.nc, a_.verbose);
    }
    for (int64_t i = 0; i < data_.nc; ++i) t_.model->names[i] = data_.names[static_cast<size_t>(i)];
    if (!start_.checkpoint_path().empty()) {
      auto [copied, total] = transfer_matching(*start_model, *t_.model);
      log_info("Start weights: " + std::to_string(copied) + " of " + std::to_string(total) +
               " tensors taken from the checkpoint");
    }
    // Done before the optimizer and the EMA copy exist, so both are made from tensors already on
    // the training device.
    t_.model->to(device_);
    // The cast to the segment head is unchecked and relies on the task being "segment".
    nm_ = segment_ ? static_cast<const SegmentImpl&>(t_.model->head()).nm : 0;

    const int gs = std::max(32, static_cast<int>(t_.model->max_stride()));
    if (a_.imgsz % gs != 0) {
      // Integer arithmetic rounds up to the next multiple: 650 with a stride of 32 gives 681 / 32
      // = 21, then 21 * 32 = 672. The new size goes back into the settings, where the loaders pick
      // it up.
      const int fixed = (a_.imgsz + gs - 1) / gs * gs;
      log_warning("imgsz " + std::to_string(a_.imgsz) + " is not a multiple of the network's stride " +
                  std::to_string(gs) + ": training at " + std::to_string(fixed));
      a_.imgsz = fixed;
    }
    // Checked before the run folder is made, so a wrong optimizer name leaves no empty folder
    // behind.
    const std::vector<std::string>& known = optimizer_names();
    if (std::find(known.begin(), known.end(), a_.optimizer) == known.end())
      throw ValueError("optimizer '" + a_.optimizer + "' is not supported; use 'auto', 'SGD', 'AdamW' or 'Adam'");
  }

  void setup_run_folder() {
    if (a_.project.empty()) a_.project = segment_ ? "runs/segment" : "runs/detect";
    // With exist_ok false, an existing folder is not written into; a numbered sibling is chosen
    // instead.
    run_ = increment_path(fs::path(a_.project) / a_.name, a_.exist_ok);
    wdir_ = run_ / "weights";
    fs::create_directories(wdir_);
    t_.save_dir = run_.string();
    last_pt_ = (wdir_ / "last.pt").string();
    best_pt_ = (wdir_ / "best.pt").string();
    std::string yaml;
    // One line per setting, in the order of the settings table.
    for (const auto& [k, v] : settings_dict(a_).items) yaml += k.as<std::string>() + ": " + yaml_scalar(v) + "\n";
    files::write_file((run_ / "args.yaml").string(), yaml);
  }

  void setup_data() {
    auto train_images = list_labelled_images(data_.train_dir, data_.nc);
    auto val_images = list_labelled_images(data_.val_dir, data_.nc);
    // Missing training images end the run here, whereas missing validation images only bring a
    // warning below and leave the epochs unvalidated.
    if (train_images.empty()) throw RuntimeError("no training images found in " + data_.train_dir);
    // hardware_concurrency may return 0 when the count is unknown, which would otherwise bring the
    // worker count down to 0.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    LoaderOptions lo;
    lo.imgsz = a_.imgsz;
    lo.batch = a_.batch;
    // More workers than images in a batch or than processors are not started: 8 asked for with
    // batch 4 on 16 processors gives 4.
    lo.workers = std::min({a_.workers, a_.batch, static_cast<int>(cpus)});
    lo.cache = a_.cache;
    lo.segments = segment_;
    lo.mask_ratio = a_.mask_ratio;
    lo.overlap_mask = a_.overlap_mask;
    lo.seed = static_cast<uint64_t>(a_.seed);
    lo.augment.enabled = a_.augment;
    lo.augment.hsv_h = a_.hsv_h, lo.augment.hsv_s = a_.hsv_s, lo.augment.hsv_v = a_.hsv_v;
    lo.augment.degrees = a_.degrees, lo.augment.translate = a_.translate, lo.augment.scale = a_.scale;
    lo.augment.shear = a_.shear, lo.augment.fliplr = a_.fliplr, lo.augment.flipud = a_.flipud;
    lo.augment.mosaic = a_.mosaic;
    lo.copied_from = t_.copied_from;
    // Copied before train and shuffle are switched on, so the validation loader keeps the defaults
    // for both. Moving this line below them would make validation use the training behaviour.
    LoaderOptions vo = lo;
    lo.train = true;
    lo.shuffle = true;
    // Validation keeps no gradients, so it can take twice the batch; compute the worker limit
    // after this, since it uses the doubled value.
    vo.batch = a_.batch * 2;
    vo.workers = std::min({a_.workers * 2, vo.batch, static_cast<int>(cpus)});
    train_loader_ = std::make_unique<DataLoader>(std::move(train_images), lo);
    val_loader_ = std::make_unique<DataLoader>(std::move(val_images), vo);
    if (val_loader_->size() == 0)
      log_warning("no validation images found in " + data_.val_dir + ": epochs are not validated");
  }

  // Biases (pg0), weights with decay (pg1), batch-norm weights (pg2);
  // "auto" picks the optimizer and its rates from the run's length.
  void setup_optimizer() {
    nb_ = static_cast<int64_t>(train_loader_->batches());
    // Gradients are summed over this many batches to imitate a batch of nbs images: nbs 64 with
    // batch 16 gives 4, and a batch larger than nbs gives 1.
    accumulate0_ = std::max(static_cast<int>(std::lround(static_cast<double>(a_.nbs) / a_.batch)), 1);
    // Scales the decay by the images per step actually reached. With nbs 64 and batch 24,
    // accumulation is 3, so the factor is 24 * 3 / 64 = 1.125; with batch 16 it is exactly 1.
    const double weight_decay = a_.weight_decay * a_.batch * accumulate0_ / a_.nbs;
    std::vector<at::Tensor> g_bias, g_decay, g_bn;
    for (const auto& p : t_.model->named_parameters()) {
      // Frozen parameters join no group, so the optimizer leaves them alone.
      if (!p.value().requires_grad()) continue;
      const std::string& n = p.key();
      // The bias test comes first, so the biases of batch-norm layers land in the bias group and
      // not among the norm weights.
      if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".bias") == 0) g_bias.push_back(p.value());
      else if (n.find(".bn.") != std::string::npos) g_bn.push_back(p.value());
      else g_decay.push_back(p.value());
    }
    std::string opt_name = a_.optimizer;
    double lr = a_.lr0;
    momentum_ = a_.momentum;
    if (opt_name == "auto") {
      // The more classes, the lower the rate: 1 class gives 0.01 / 5 = 0.002, and 80 classes give
      // 0.01 / 84, rounded to 0.000119.
      const double lr_fit = pytext::round(0.002 * 5 / (4 + static_cast<double>(data_.nc)), 6);
      // Estimates the optimizer steps of the full run. 1000 images with batch 16 and nbs 64 make
      // ceil(15.6) = 16 per epoch, so 100 epochs give 1600 and AdamW is chosen; SGD needs more
      // than 10000.
      const int64_t iterations = static_cast<int64_t>(std::ceil(static_cast<double>(train_loader_->size()) /
                                                                std::max(a_.batch, a_.nbs))) *
                                 a_.epochs;
      if (iterations > 10000) {
        opt_name = "SGD", lr = 0.01, momentum_ = 0.9;
      } else {
        opt_name = "AdamW", lr = lr_fit, momentum_ = 0.9;
      }
      a_.warmup_bias_lr = 0.0;  // no higher than the base lr for Adam
      log_info("optimizer \"auto\" picks the optimizer, learning rate and momentum itself: lr0=" +
               pytext::float_str(a_.lr0) + " and momentum=" + pytext::float_str(a_.momentum) + " are not used");
    }
    opt_.sgd = opt_name == "SGD";
    std::vector<torch::optim::OptimizerParamGroup> groups;
    const double momentum = momentum_;
    // Every group carries its own options object, which is what lets OptimizerBox::set change one
    // group's rate without touching the others. Nesterov SGD refuses a momentum of zero when it is
    // constructed.
    auto group = [&](std::vector<at::Tensor> ps, double wd) {
      if (opt_.sgd)
        groups.emplace_back(std::move(ps), std::make_unique<torch::optim::SGDOptions>(
                                               torch::optim::SGDOptions(lr).momentum(momentum).nesterov(true).weight_decay(wd)));
      else
        groups.emplace_back(std::move(ps), std::make_unique<torch::optim::AdamWOptions>(
                                               torch::optim::AdamWOptions(lr).betas({momentum, 0.999}).weight_decay(wd)));
    };
    // The order is fixed: warm_up treats group 0 as the biases, and the CSV columns lr/pg0 to
    // lr/pg2 follow these indices.
    group(g_bias, 0.0);
    group(g_decay, weight_decay);
    group(g_bn, 0.0);
    if (opt_.sgd)
      opt_.opt = std::make_unique<torch::optim::SGD>(groups, torch::optim::SGDOptions(lr).momentum(momentum).nesterov(true));
    else
      opt_.opt = std::make_unique<torch::optim::AdamW>(groups, torch::optim::AdamWOptions(lr).betas({momentum, 0.999}));
    opt_.initial_lr = {lr, lr, lr};
    if (a_.verbose)
      log_info("optimizer " + opt_name + ", lr " + pytext::float_str(lr) + ", momentum " + pytext::float_str(momentum) +
               "; " + std::to_string(g_decay.size()) + " weights with decay " + pytext::float_str(weight_decay) + ", " +
               std::to_string(g_bn.size()) + " norm weights and " + std::to_string(g_bias.size()) +
               " biases without");
    // Gives the groups their rates for epoch 0, where the schedule factor is 1.
    set_epoch_lr(0);

    // Copied after the pretrained weights are in, so the average starts from them and not from
    // random values.
    ema_ = std::make_unique<ModelEMA>(*t_.model);
    gains_ = LossGains{a_.box, a_.cls, a_.dfl};
    scaler_.enabled = amp_;
    // Warm-up lasts at least 100 iterations: 3 epochs of 20 batches would be 60 and become 100.
    // The value -1 means none, because iteration 0 is already past it.
    nw_ = a_.warmup_epochs > 0 ? std::max<int64_t>(std::lround(a_.warmup_epochs * nb_), 100) : -1;
  }

  // results.csv starts afresh with each training, so a retried training in
  // the same run folder does not mix its rows with those of the first try.
  void start_results_csv() {
    // The names must follow the order of the loss functions' parts, since check_finite and
    // log_epoch pair them by index.
    loss_names_ = segment_ ? std::vector<std::string>{"box_loss", "seg_loss", "cls_loss", "dfl_loss"}
                           : std::vector<std::string>{"box_loss", "cls_loss", "dfl_loss"};
    // The order in which keys are added is the column order, and record_epoch must push its values
    // in the same order. Detection has 3 + 4 + 3 + 3 = 13 columns after the epoch, segmentation 4
    // + 8 + 4 + 3 = 19.
    for (const auto& n : loss_names_) keys_.push_back("train/" + n);
    for (const char* k : {"metrics/precision(B)", "metrics/recall(B)", "metrics/mAP50(B)", "metrics/mAP50-95(B)"})
      keys_.push_back(k);
    if (segment_)
      for (const char* k : {"metrics/precision(M)", "metrics/recall(M)", "metrics/mAP50(M)", "metrics/mAP50-95(M)"})
        keys_.push_back(k);
    for (const auto& n : loss_names_) keys_.push_back("val/" + n);
    for (const char* k : {"lr/pg0", "lr/pg1", "lr/pg2"}) keys_.push_back(k);
    csv_ = run_ / "results.csv";
    // The per-epoch table: its header now, a row appended as each epoch ends.
    std::string header = "epoch";
    for (const auto& k : keys_) header += "," + k;
    files::write_file(csv_.string(), header + "\n");
  }

  // ---- one epoch of training ----

  double lf(double x) const { return (1 - x / a_.epochs) * (1.0 - a_.lrf) + a_.lrf; }

  // Sets the momentum as well, so it also restores the full value that warm-up may have lowered.
  void set_epoch_lr(int e) {
    for (size_t g = 0; g < 3; ++g) opt_.set(g, opt_.initial_lr[g] * lf(e), momentum_);
  }

  // Trains on the loader's batches once, then prepares the rates for the next epoch. The passes
  // over the batches happen inside for_each_batch, which calls train_batch for each of them.
  void run_epoch() {
    const int epoch = t_.epoch;
    // Epochs are zero-based: 100 epochs with close_mosaic 10 switch mosaic off at index 90, so the
    // last ten epochs see plain images.
    if (a_.close_mosaic > 0 && epoch == a_.epochs - a_.close_mosaic && a_.mosaic > 0) {
      log_info("Mosaic augmentation off for the remaining epochs");
      train_loader_->set_mosaic(0.0);
    }
    t_.model->train();
    // An undefined tensor means "nothing trained yet"; train_batch starts the mean from it, and
    // the failure test after the loop relies on it.
    tloss_ = at::Tensor();
    seen_ = 0;
    opt_.opt->zero_grad();
    size_t batches = 0;
    train_loader_->for_each_batch(epoch, [&](size_t i, Batch& b) {
      ++batches;
      train_batch(i, b);
    });
    // An epoch that trained on nothing (no batch, or only a one-image batch
    // that batch norm refuses) is a failure, not a result.
    if (!tloss_.defined()) {
      throw RuntimeError("no training batch ran in epoch " + std::to_string(epoch + 1) + ": " +
                         (batches == 0 ? std::string("the training set is empty")
                                       : "the training set makes one batch of a single image, which batch norm cannot "
                                         "train on at imgsz " + std::to_string(a_.imgsz)) +
                         "; give more training images" + (batches == 0 ? "" : " or a larger imgsz"));
    }
    // Read before the next line moves the schedule on, so the CSV shows the rates this epoch ended
    // with.
    for (size_t g = 0; g < 3; ++g) epoch_lr_[g] = opt_.lr(g);
    set_epoch_lr(epoch + 1);
  }

  // Warm-up of rates and momentum over the first nw iterations.
  int warm_up(int64_t ni) {
    int accumulate = accumulate0_;
    if (ni > nw_) return accumulate;
    // Accumulation grows with the rates: from 1 to nbs / batch. With nbs 64, batch 16 and 100
    // warm-up iterations, iteration 50 gives 1 + 3 * 0.5 = 2.5, rounded to 3.
    accumulate = std::max(1, static_cast<int>(std::lround(interp1(static_cast<double>(ni), 0, static_cast<double>(nw_), 1,
                                                                  static_cast<double>(a_.nbs) / a_.batch))));
    for (size_t g = 0; g < 3; ++g) {
      // Biases start at warmup_bias_lr, the other groups at 0, and they meet at the epoch's
      // scheduled rate. Halfway to 0.01 with a bias start of 0.1, the biases stand at 0.055 and
      // the others at 0.005.
      const double l = interp1(static_cast<double>(ni), 0, static_cast<double>(nw_), g == 0 ? a_.warmup_bias_lr : 0.0,
                               opt_.initial_lr[g] * lf(t_.epoch));
      const double mo = interp1(static_cast<double>(ni), 0, static_cast<double>(nw_), a_.warmup_momentum, momentum_);
      opt_.set(g, l, mo);
    }
    return accumulate;
  }

  // Runs one batch forward and backward and steps the optimizer once enough batches have been
  // gathered.
  void train_batch(size_t i, Batch& b) {
    check_interrupt();  // Ctrl-C ends a long epoch between batches, not only at its end
    // Counts iterations over the full run: batch 3 of epoch 2 with 50 batches per epoch is 103.
    const int64_t ni = static_cast<int64_t>(i) + nb_ * t_.epoch;
    const int accumulate = warm_up(ni);
    at::Tensor x = to_float_input(b.images, device_);
    LossResult l;
    const bool trained = one_sample_.run(*t_.model, x.size(0), [&] {
      HeadOutput out = forward(*t_.model, x, false);
      l = compute_loss(out, b.targets);
      // Before backward, so a NaN or infinite loss stops the run before it reaches the gradients
      // or weights.
      check_finite(l.parts, "training");
      // Only the value sent into backward is scaled; l.parts stays as it is, so logs and metrics
      // show the true loss.
      at::Tensor total = scaler_.enabled ? l.total * scaler_.scale : l.total;
      total.backward();
    });
    // A batch left out adds nothing to the mean loss, the image count or the gradients.
    if (!trained) return;
    // A running mean over batches: after a first loss of 4, a second of 2 gives (4 * 1 + 2) / 2 =
    // 3. The clone keeps the mean apart from the loss function's own tensor.
    tloss_ = tloss_.defined() ? (tloss_ * static_cast<double>(i) + l.parts) / static_cast<double>(i + 1) : l.parts.clone();
    seen_ += b.images.size(0);
    // With accumulation at 4 and no warm-up, last_opt_step_ starts at -1, so the first step falls
    // on iteration 3, after exactly four batches, and the next on 7.
    if (ni - last_opt_step_ >= accumulate) {
      optimizer_step();
      last_opt_step_ = ni;
    }
  }

  // Unscales (mixed precision), skips a step whose gradients overflowed,
  // clips, steps, and blends the model into the EMA copy.
  void optimizer_step() {
    auto params = t_.model->parameters();
    bool skip = false;
    if (scaler_.enabled) {
      // Dividing the scale out must come before clipping, otherwise the limit of 10 would apply to
      // gradients thousands of times too large.
      for (auto& p : params)
        if (p.grad().defined()) p.mutable_grad().div_(scaler_.scale);
      // One infinite or NaN entry in one parameter is enough to skip the step for the full model.
      for (auto& p : params)
        if (p.grad().defined() && !at::isfinite(p.grad()).all().item<bool>()) skip = true;
      if (skip) {
        // An overflow halves the scale, 65536 to 32768, and restarts the count; 2000 good steps in
        // a row double it again. The scale thus hovers near the largest value float16 can bear.
        scaler_.scale /= 2, scaler_.good_steps = 0;
      } else if (++scaler_.good_steps >= 2000) {
        scaler_.scale *= 2, scaler_.good_steps = 0;
      }
    }
    if (!skip) {
      // Limits the norm taken over all parameters together, so the direction of the update is
      // kept.
      torch::nn::utils::clip_grad_norm_(params, 10.0);
      opt_.opt->step();
    }
    // Also done after a skipped step, so the overflowed gradients do not spoil the next sum. The
    // EMA is left alone then, as the weights did not change.
    opt_.opt->zero_grad();
    if (!skip) ema_->update(*t_.model);
  }

  // Mixed precision covers just the network itself; the losses and box work run after autocast is
  // off again.
  HeadOutput forward(DetectionModelImpl& m, const at::Tensor& x, bool decode) {
    if (!amp_) return m.forward(x, decode);
    at::autocast::set_enabled(true);
    struct Off {
      // A destructor switches autocast off even when forward throws. Clearing the cache drops the
      // cast copies of the weights, which would be out of date after the next optimizer step.
      ~Off() {
        at::autocast::set_enabled(false);
        at::autocast::clear_cache();
      }
    } off;
    return m.forward(x, decode);
  }

  // Shared by training and validation. The casts go into the copy f, and the targets are copied to
  // the device while the batch keeps its own, which validate_batch reads afterwards.
  LossResult compute_loss(const HeadOutput& out, const BatchTargets& t) {
    HeadOutput f = out;
    if (amp_) {  // the loss in float32
      for (auto& x : f.feats) x = x.to(at::kFloat);
      if (f.mask_coef.defined()) f.mask_coef = f.mask_coef.to(at::kFloat);
      if (f.proto.defined()) f.proto = f.proto.to(at::kFloat);
    }
    BatchTargets td;
    td.batch_idx = t.batch_idx.to(device_);
    td.cls = t.cls.to(device_);
    td.bboxes = t.bboxes.to(device_);
    if (t.masks.defined()) td.masks = t.masks.to(device_);
    return segment_ ? segmentation_loss(f, td, t_.model->strides(), data_.nc, a_.overlap_mask, gains_)
                    : detection_loss(f, td, t_.model->strides(), data_.nc, gains_);
  }

  // Reading the result back with item() makes the CPU wait for the device. The message lists every
  // loss part by name, so it shows which one went wrong.
  void check_finite(const at::Tensor& parts, const std::string& where) const {
    if (at::isfinite(parts).all().item<bool>()) return;
    std::string vals;
    at::Tensor p = parts.to(at::kCPU, at::kDouble);
    for (int64_t i = 0; i < p.numel(); ++i)
      vals += (i ? ", " : "") + loss_names_[static_cast<size_t>(i)] + "=" + pytext::float_str(p[i].item<double>());
    throw RuntimeError("training stopped: the " + where + " loss is not finite (" + vals + ")" +
                       (amp_ ? "; mixed precision is on, try amp=False" : "; try a lower lr0"));
  }

  // ---- validation ----

  ValResult validate(DetectionModelImpl& m) {
    ValResult vr;
    if (val_loader_->size() == 0) return vr;
    vr.ran = true;
    MatchStats bs, ms;
    at::Tensor loss_sum;
    int64_t nbatches = 0;
    // Makes batch norm use its stored statistics, so a result does not depend on how images are
    // batched. The run passes the EMA copy, so the trained model's mode is untouched.
    m.eval();
    at::NoGradGuard no_grad;
    val_loader_->for_each_batch(0, [&](size_t, Batch& b) {
      check_interrupt();
      at::Tensor x = to_float_input(b.images, device_);
      // Asks for decoded boxes as well, which the suppression step needs; training does without
      // them.
      HeadOutput out = forward(m, x, true);
      // Despite its look, lr_ holds a loss result here, not a learning rate.
      LossResult lr_ = compute_loss(out, b.targets);
      loss_sum = loss_sum.defined() ? loss_sum + lr_.parts : lr_.parts.clone();
      ++nbatches;
      validate_batch(b, x, out, vr, bs, ms);
    });
    vr.box = ap_per_class(bs);
    if (segment_) vr.mask = ap_per_class(ms);
    // Averages over batches, not images, so a smaller last batch weighs as much as a full one.
    at::Tensor mean = (loss_sum / static_cast<double>(std::max<int64_t>(nbatches, 1))).to(at::kCPU, at::kDouble);
    check_finite(mean, "validation");
    for (int64_t i = 0; i < mean.numel(); ++i) vr.loss.push_back(mean[i].item<double>());
    return vr;
  }

  // Matches one batch's predictions to its targets, boxes and (segment)
  // masks.
  void validate_batch(const Batch& b, const at::Tensor& x, const HeadOutput& out, ValResult& vr, MatchStats& bs,
                      MatchStats& ms) {
    NmsOptions no;
    // nm_ tells the suppression step how many mask coefficients each candidate carries; it is 0
    // for plain detection.
    no.conf = a_.conf, no.iou = a_.iou, no.max_det = a_.max_det, no.nm = nm_;
    std::vector<at::Tensor> dets = non_max_suppression(out.decoded.to(at::kFloat), no);
    const int64_t h = x.size(2), w = x.size(3);
    at::Tensor bidx = b.targets.batch_idx;
    at::Tensor scale =
        at::tensor({static_cast<float>(w), static_cast<float>(h), static_cast<float>(w), static_cast<float>(h)});
    for (size_t si = 0; si < dets.size(); ++si) {
      // Targets of the full batch lie in one flat list; this picks the rows that belong to image
      // si. An image without targets gives an empty selection, and the code below works with zero
      // rows.
      at::Tensor sel = (bidx == static_cast<double>(si)).nonzero().view({-1});
      at::Tensor tcls = b.targets.cls.index_select(0, sel);
      at::Tensor tbox = b.targets.bboxes.index_select(0, sel);
      // Turns centre and size in fractions into corners in pixels: (0.5, 0.5, 0.2, 0.4) on a 640 x
      // 640 input becomes (256, 192, 384, 448), the same units as the predictions.
      at::Tensor gt = at::cat({tbox.narrow(1, 0, 2) - tbox.narrow(1, 2, 2) / 2, tbox.narrow(1, 0, 2) + tbox.narrow(1, 2, 2) / 2}, 1) * scale;
      // Matching runs on the CPU, where the targets are, while the device copy in dets[si] is kept
      // for the mask product.
      at::Tensor det = dets[si].to(at::kCPU, at::kFloat);
      // Each row holds four corner values, then confidence, then class; any mask coefficients
      // start at column 6.
      at::Tensor pbox = det.narrow(1, 0, 4), pconf = det.select(1, 4), pcls = det.select(1, 5);
      ++vr.images;
      vr.instances += tcls.size(0);
      at::Tensor tp = match_predictions(pcls, tcls, box_iou_matrix(gt, pbox));
      // Images without predictions are added too, so that their targets are part of the
      // statistics.
      bs.add(tp, pconf, pcls, tcls);
      if (segment_) {
        at::Tensor miou = mask_ious(b, sel, si, dets[si], out, tcls.size(0), h, w);
        ms.add(match_predictions(pcls, tcls, miou), pconf, pcls, tcls);
      }
    }
  }

  // IoUs of one image's predicted masks (prototypes x coefficients, cropped
  // to their boxes, at the target masks' size) with its target masks.
  at::Tensor mask_ious(const Batch& b, const at::Tensor& sel, size_t si, const at::Tensor& det_dev,
                       const HeadOutput& out, int64_t ng, int64_t h, int64_t w) const {
    const int64_t n = det_dev.size(0);
    at::Tensor gm;  // (ng, mh, mw)
    const at::Tensor& masks = b.targets.masks;
    const int64_t mh = masks.size(-2), mw = masks.size(-1);
    // With overlapping masks an image has a single map whose pixels hold the 1-based number of
    // their target. Comparing it with 1..ng splits it into layers: a pixel of 2 is set in the
    // second layer only. This needs sel to keep the targets in the order they were numbered.
    if (a_.overlap_mask) {
      at::Tensor idx = at::arange(1, ng + 1, at::kShort).view({-1, 1, 1});
      gm = masks[static_cast<int64_t>(si)].unsqueeze(0).eq(idx);
    } else {
      // Here each target of the batch has a mask of its own, so the same selection as for the
      // boxes applies.
      gm = masks.index_select(0, sel).gt(0);
    }
    at::Tensor pm = at::zeros({n, mh, mw}, at::kBool);
    if (n > 0) {
      at::Tensor coefs = det_dev.narrow(1, 6, nm_);
      at::Tensor proto = out.proto[static_cast<int64_t>(si)].to(at::kFloat);
      // The product (n, nm) x (nm, height * width) gives every prediction its own weighted sum of
      // the prototypes, and the sigmoid turns it into values from 0 to 1.
      at::Tensor raw = at::matmul(coefs.to(at::kFloat), proto.reshape({nm_, -1})).sigmoid().view({n, proto.size(1), proto.size(2)});
      // Boxes are in input pixels, masks in prototype cells: with 160 cells across 640 pixels the
      // factor is 0.25, so x = 256 becomes 64.
      at::Tensor s2 = at::tensor({static_cast<float>(proto.size(2)) / w, static_cast<float>(proto.size(1)) / h,
                                  static_cast<float>(proto.size(2)) / w, static_cast<float>(proto.size(1)) / h},
                                 raw.options());
      raw = crop_mask(raw, det_dev.narrow(1, 0, 4).to(at::kFloat) * s2);
      // Enlarged as smooth values first and cut at 0.5 afterwards, which gives finer edges than
      // enlarging a binary mask. The added leading dimension is what the upsampling call expects.
      pm = at::upsample_bilinear2d(raw.unsqueeze(0), {mh, mw}, false).squeeze(0).gt(0.5).to(at::kCPU);
    }
    // Explicit widths: an image with no prediction (or no target) has 0 rows.
    return mask_iou_matrix(gm.reshape({ng, mh * mw}), pm.reshape({n, mh * mw}));
  }

  // ---- after each epoch ----

  // Fitness, metrics, the results.csv row and the epoch's log lines; true
  // when the epoch is the best so far.
  bool record_epoch(const ValResult& vr, double epoch_s) {
    std::vector<double> tl;
    at::Tensor tcpu = tloss_.to(at::kCPU, at::kDouble);
    for (int64_t i = 0; i < tcpu.numel(); ++i) tl.push_back(tcpu[i].item<double>());

    // Fitness: box (+ mask) 0.1 mAP50 + 0.9 mAP50-95; without validation,
    // the negative training loss.
    if (vr.ran) {
      // For segmentation the box and mask scores are added, so the sum can reach 2.
      t_.fitness = detector::fitness(vr.box) + (segment_ ? detector::fitness(vr.mask) : 0.0);
    } else {
      t_.fitness = 0;
      // Losses of 1.2, 0.5 and 1.0 give -2.7, so a smaller loss still means a higher fitness.
      for (double v : tl) t_.fitness -= v;
    }
    EpochMetrics& metrics = t_.metrics;
    metrics.keys = keys_;
    metrics.values.clear();
    // From here on the pushes follow the order of keys_: training losses, box metrics, mask
    // metrics, validation losses, rates.
    for (double v : tl) metrics.values.push_back(v);
    auto put_cm = [&](const ClassMetrics& c) {
      // Epochs without validation get zeros, so that rows keep their width and values stay aligned
      // with their keys.
      for (double v : {c.mp, c.mr, c.map50, c.map}) metrics.values.push_back(vr.ran ? v : 0.0);
    };
    put_cm(vr.box);
    if (segment_) put_cm(vr.mask);
    for (size_t i = 0; i < tl.size(); ++i) metrics.values.push_back(vr.ran ? vr.loss[i] : 0.0);
    for (double v : epoch_lr_) metrics.values.push_back(v);
    std::string row = std::to_string(t_.epoch + 1);
    for (double v : metrics.values) row += "," + fmt("%.5g", v);
    files::append_file(csv_.string(), row + "\n");
    // A NaN or infinite fitness cannot become the best. The comparison is strict, so on a tie the
    // earlier epoch stays the best, and patience keeps counting from it.
    const bool improved = std::isfinite(t_.fitness) && (!t_.has_best || t_.fitness > t_.best_fitness);
    if (improved) {
      t_.has_best = true;
      t_.best_fitness = t_.fitness;
      t_.best_epoch = t_.epoch;
    }
    if (a_.verbose) log_epoch(vr, tl, epoch_s);
    return improved;
  }

  // The second line, with the validation scores, appears only if the epoch was validated.
  void log_epoch(const ValResult& vr, const std::vector<double>& tl, double epoch_s) const {
    std::string line = std::to_string(t_.epoch + 1) + "/" + std::to_string(a_.epochs);
    for (size_t i = 0; i < tl.size(); ++i) line += "  " + loss_names_[i] + " " + fmt("%.4g", tl[i]);
    line += "  " + std::to_string(seen_) + " images  " + fmt("%.1fs", epoch_s);
    log_info(line);
    if (!vr.ran) return;
    std::string v = "  all  " + std::to_string(vr.images) + " images  " + std::to_string(vr.instances) +
                    " instances  P " + fmt("%.3f", vr.box.mp) + "  R " + fmt("%.3f", vr.box.mr) + "  mAP50 " +
                    fmt("%.3f", vr.box.map50) + "  mAP50-95 " + fmt("%.3f", vr.box.map);
    if (segment_)
      v += "  |  mask P " + fmt("%.3f", vr.mask.mp) + "  R " + fmt("%.3f", vr.mask.mr) + "  mAP50 " +
           fmt("%.3f", vr.mask.map50) + "  mAP50-95 " + fmt("%.3f", vr.mask.map);
    log_info(v);
  }

  // weights/last.pt, best.pt when improved, epoch{N}.pt every save_period.
  void save_checkpoint(bool improved) {
    CheckpointParts parts;
    parts.epoch = t_.epoch;
    // Stays None until an epoch with a finite fitness has been seen, so that 0 is not mistaken for
    // a real score.
    parts.best_fitness = t_.has_best ? Value(t_.best_fitness) : Value();
    parts.model = t_.model.get();
    parts.ema = ema_->ema.get();
    parts.updates = Value(ema_->updates);
    parts.train_args = train_args_;
    Dict tm;
    for (size_t i = 0; i < t_.metrics.keys.size(); ++i) tm.set(Value(t_.metrics.keys[i]), Value(t_.metrics.values[i]));
    tm.set(Value("fitness"), std::isfinite(t_.fitness) ? Value(t_.fitness) : Value());
    parts.train_metrics = Value(std::move(tm));
    Value ck = make_checkpoint(parts);
    // The namespace is needed because this member function hides the free function of the same
    // name.
    detector::save_checkpoint(ck, last_pt_);
    if (improved) detector::save_checkpoint(ck, best_pt_);
    // File names count from 1: with save_period 10, the epoch at index 9 writes epoch10.pt. These
    // files are not stripped at the end and keep their EMA weights.
    if (a_.save_period > 0 && (t_.epoch + 1) % a_.save_period == 0)
      detector::save_checkpoint(ck, (wdir_ / ("epoch" + std::to_string(t_.epoch + 1) + ".pt")).string());
    // Sent after the files are written, so a callback can open or copy them.
    notify_(TrainEvent::ModelSave);
  }

  // The closing log line; checkpoints rewritten as finished ones.
  void finish(TrainResult& result, double seconds) {
    // A loop that ran to its end leaves epoch one past the last index; callbacks of the end event
    // should see the last epoch that ran. After an early stop the value is already right.
    if (t_.epoch >= a_.epochs) t_.epoch = a_.epochs - 1;
    if (a_.verbose)
      log_info("Training done: " + std::to_string(result.epochs_run) + " epochs in " + fmt("%.3f", seconds / 3600.0) +
               " hours");
    std::error_code ec;
    // The existence test matters because best.pt is written only after an epoch with a finite
    // fitness.
    for (const std::string& p : {last_pt_, best_pt_})
      if (fs::exists(p, ec)) strip_checkpoint(p);
    result.best_fitness = t_.best_fitness;
    result.final_metrics = t_.metrics;
    notify_(TrainEvent::TrainEnd);
  }

  Trainer& t_;
  // Refers to the trainer's own settings, so values filled in or rounded during setup are visible
  // to callbacks and to the caller afterwards.
  TrainSettings& a_;
  const YOLO& start_;
  std::function<void(TrainEvent)> notify_;

  c10::Device device_{c10::kCPU};
  bool amp_ = false;
  bool segment_ = false;
  int64_t nm_ = 0;  // mask coefficients (segment)
  DatasetInfo data_;
  fs::path run_, wdir_, csv_;
  std::string last_pt_, best_pt_;
  std::unique_ptr<DataLoader> train_loader_, val_loader_;
  Dict train_args_;
  std::vector<std::string> loss_names_, keys_;

  OptimizerBox opt_;
  double momentum_ = 0;
  int64_t nb_ = 0;  // batches per epoch
  int64_t nw_ = -1;  // warm-up iterations
  int accumulate0_ = 1;
  // An iteration number, not a count; -1 stands for "just before iteration 0".
  int64_t last_opt_step_ = -1;
  std::unique_ptr<ModelEMA> ema_;
  LossGains gains_{};
  LossScaler scaler_;

  // A last training batch of one sample that batch norm refuses is left out.
  OneSampleBatches one_sample_{[this] { notify_(TrainEvent::BatchSkipped); }};

  // The running epoch.
  at::Tensor tloss_;
  // Images trained on in this epoch, without those of skipped batches.
  int64_t seen_ = 0;
  std::vector<double> epoch_lr_ = std::vector<double>(3);
};

}  // namespace

// The loaders, optimizer and EMA copy live in the local run object and are freed on return; the
// model and the last metrics stay in the trainer.
TrainResult Trainer::train() {
  retain_freed_memory();  // every batch frees and reallocates its activations
  TrainingRun run(*this, start_, [this](TrainEvent event) { run_callbacks(event); });
  return run.run();
}

// Loads the start, registers the callbacks and trains in one call. An unknown event name throws
// before training begins.
TrainResult train(const TrainSettings& settings,
                  const std::map<std::string, std::vector<Trainer::Callback>>& callbacks) {
  // A model is required here because it is the only source of the start; a Trainer built directly
  // already has one, and setup_model can then fill in an empty name.
  if (settings.model.empty()) throw ValueError("training needs 'model': a checkpoint, a description or a stock name");
  YOLO start(settings.model);
  Trainer t(start, settings);
  for (const auto& [event, fns] : callbacks)
    for (const auto& fn : fns) t.add_callback(event, fn);
  return t.train();
}

}  // namespace orvane::detector
