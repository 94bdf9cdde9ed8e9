#include "orvane_engine/config/config.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <torch/cuda.h>

#include "common/device_name.h"
#include "common/errors.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/train.h"
#include "orvane_engine/config/knob_limits.h"

namespace orvane::config {
namespace {

// How a knob takes its first value: its default, or its variable of the
// environment read by its kind (Env), or one of the path rules.
enum class Rule { None, Env, SaveDir, DatasetPath, Derived };

struct Knob {
  std::string name;
  Value fallback;   // built-in default
  Rule rule;
  std::string env;  // variable name, when the rule reads one
  ValueRule check;  // what a value must be (knob_limits.h)
};

// The kinds and limits the knobs share.
ValueRule kind(ValueKind k) {
  ValueRule r;
  r.kind = k;
  return r;
}
ValueRule ranged(ValueKind k, double lo, double hi = std::numeric_limits<double>::infinity()) {
  ValueRule r = kind(k);
  r.lo = lo;
  r.hi = hi;
  return r;
}
ValueRule above(double lo) {
  ValueRule r = kind(ValueKind::Number);
  r.lo = lo;
  r.above_lo = true;
  return r;
}
// A side of no pixel draws nothing and resizes to nothing; every network
// takes one pixel and more (the detector rounds up to its stride).
ValueRule pixels(double lo) {
  ValueRule r = ranged(ValueKind::Whole, lo, static_cast<double>(MAX_IMAGE_SIZE));
  r.unit = "pixels";
  return r;
}
const ValueRule kText = kind(ValueKind::Text);
const ValueRule kFlag = kind(ValueKind::Flag);
const ValueRule kWhole = kind(ValueKind::Whole);
const ValueRule kNumber = kind(ValueKind::Number);
const ValueRule kSize = pixels(1);
const ValueRule kEpochs = ranged(ValueKind::Whole, 1, static_cast<double>(MAX_EPOCHS));
const ValueRule kCount = ranged(ValueKind::Whole, 1);    // a batch, an epoch interval
const ValueRule kRate = above(0);                       // a learning rate
const ValueRule kDecay = ranged(ValueKind::Number, 0);  // a weight decay
const ValueRule kNames = kind(ValueKind::Texts);

// The 99 knobs, in the order the initialisation resolves them.
const std::vector<Knob>& table() {
  static const std::vector<Knob> knobs = [] {
    std::vector<Knob> k;
    auto add = [&](const std::string& name, Value v, const ValueRule& check, Rule rule = Rule::None,
                   const char* env = nullptr) {
      k.push_back({name, std::move(v), rule, env ? std::string(env) : rule == Rule::None ? "" : name, check});
    };
    auto floats = [](std::initializer_list<double> xs) {
      List l;
      for (double x : xs) l.items.emplace_back(x);
      return Value(std::move(l));
    };
    // Dataset and output folder.
    add("CVAT_XML", "", kText, Rule::Env);
    add("DATASET_PATH", "", kText, Rule::DatasetPath);
    add("DATASET_FORMAT", "", kText, Rule::Env);
    add("IMG_DIR", "", kText, Rule::Env);
    add("SAVE_DIR", "mp_output", kText, Rule::SaveDir);
    // Derived run-folder paths.
    for (const char* d : {"DATA_DIR", "YOLO_BBOX_DIR", "YOLO_POLYGON_DIR", "BBOX_SAVE_DIR", "POLYGON_SAVE_DIR",
                          "KEYPOINT_SAVE_DIR", "POLYLINE_SAVE_DIR", "TAG_SAVE_DIR", "MASTER_LOG"}) {
      add(d, "", kText, Rule::Derived);
    }
    // Heads to train.
    for (const char* t : {"TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG"}) {
      add(t, true, kFlag, Rule::Env);
    }
    // General training settings.
    add("DEVICE", "cuda", kind(ValueKind::Device), Rule::Env);
    add("INPUT_SIZE", 640, kSize, Rule::Env);
    ValueRule share = ranged(ValueKind::Number, 0, 1);
    share.below_hi = true;
    add("VAL_RATIO", 0.2, share);
    add("RANDOM_SEED", 42, kWhole);
    add("NUM_WORKERS", 4, ranged(ValueKind::Whole, 0, static_cast<double>(MAX_WORKERS)), Rule::Env);
    add("TASK_SUBPROCESS", false, kFlag, Rule::Env, "ORVANE_TASK_SUBPROCESS");
    add("PROGRESS_EVENTS", true, kFlag, Rule::Env, "ORVANE_PROGRESS");
    // Red, green and blue; the deviation divides.
    ValueRule mean = kind(ValueKind::Numbers);
    mean.count = 3;
    ValueRule deviation = above(0);
    deviation.kind = ValueKind::Numbers;
    deviation.count = 3;
    add("PIXEL_MEAN", floats({0.485, 0.456, 0.406}), mean);
    add("PIXEL_STD", floats({0.229, 0.224, 0.225}), deviation);
    // Detector heads.
    add("YOLO_BBOX_MODEL_SIZE", "yolov8s.pt", kText);
    add("YOLO_POLYGON_MODEL_SIZE", "yolov8s-seg.pt", kText);
    add("YOLO_EPOCHS", 50, kEpochs, Rule::Env);
    add("YOLO_BATCH_SIZE", 8, kCount, Rule::Env);
    add("YOLO_LR", 0.01, kRate);
    add("YOLO_PATIENCE", 20, kWhole);
    add("YOLO_AMP", true, kFlag, Rule::Env);
    add("YOLO_SCORE_THRESH", 0.25, kNumber);
    add("YOLO_NMS_THRESH", 0.45, kNumber);
    add("YOLO_AUGMENT", true, kFlag);
    ValueRule optimizer = kind(ValueKind::Choice);
    optimizer.choices = detector::optimizer_names();
    add("YOLO_OPTIMIZER", "AdamW", optimizer);
    add("YOLO_MOSAIC", 1, kNumber);  // a share, though its default is whole
    add("YOLO_RETINA_MASKS", true, kFlag);
    // Polygon routing: the words use_polygon_seg() reads; anything else would
    // mean "auto".
    ValueRule routing = kind(ValueKind::Choice);
    routing.choices = {"auto"};
    routing.fold = true;
    routing.or_flag = true;
    add("POLYGON_USE_SEG", "auto", routing, Rule::Env);
    // A segmentation family: prefix + suffix, with its extra knobs after
    // MASK/DISK placement as the store defines them.
    using Extra = std::vector<std::tuple<std::string, Value, ValueRule>>;
    auto family = [&](const std::string& p, const Extra& extra_mid, const Extra& extra_end) {
      add(p + "BACKBONE", "hrnet_w18", kText);
      add(p + "PRETRAINED", true, kFlag);
      add(p + "INPUT_SIZE", 640, kSize, Rule::Env);
      add(p + "EPOCHS", 50, kEpochs, Rule::Env);
      add(p + "BATCH_SIZE", 4, kCount, Rule::Env);
      add(p + "LR", 0.0001, kRate);
      add(p + "WEIGHT_DECAY", 0.0001, kDecay);
      add(p + "WARMUP_ITERS", 500, kWhole);
      for (const auto& [n, v, r] : extra_mid) add(p + n, v, r);
      add(p + "BCE_WEIGHT", 1.0, kNumber);
      add(p + "DICE_WEIGHT", 1.0, kNumber);
      add(p + "THRESH", 0.5, kNumber);
      add(p + "CHECKPOINT_EVERY", 20, kWhole);  // 0: no periodic checkpoint
      add(p + "CLASSES", Value(List{}), kNames);
      for (const auto& [n, v, r] : extra_end) add(p + n, v, r);
    };
    family("POLYGON_SEG_", {}, {{"MIN_AREA", 100, kNumber}, {"EPSILON_RATIO", 0.002, kNumber}});
    // Tag head.
    add("TAG_BACKBONE", "efficientnet_b0", kText);
    add("TAG_PRETRAINED", true, kFlag);
    add("TAG_EPOCHS", 40, kEpochs, Rule::Env);
    add("TAG_BATCH_SIZE", 64, kCount, Rule::Env);
    add("TAG_LR", 0.0001, kRate);
    add("TAG_WEIGHT_DECAY", 0.0001, kDecay);
    add("TAG_SCORE_THRESH", 0.5, kNumber);
    add("TAG_CHECKPOINT_EVERY", 10, kCount, Rule::Env);
    add("TAG_NEG_RATIO", 0.3, kNumber, Rule::Env);
    // The positive weight is clamped to [1, max]: inf clamps nothing.
    ValueRule cap = kNumber;
    cap.inf_uncaps = true;
    add("TAG_POS_WEIGHT_MAX", 10.0, cap, Rule::Env);
    add("TAG_PER_CLASS_THRESH", false, kFlag, Rule::Env);
    family("POLY_SEG_", {{"MASK_THICKNESS", 5, pixels(1)}}, {});
    family("KP_SEG_", {{"DISK_RADIUS", 6, pixels(0)}}, {{"NMS_MIN_DIST", 8, kNumber}});
    // Warm start.
    add("_BASE_BUNDLE_DIR", "", kText);
    add("BASE_BUNDLE_STRICT", false, kFlag, Rule::Env, "ORVANE_BASE_BUNDLE_STRICT");
    return k;
  }();
  return knobs;
}

const std::map<std::string, size_t, std::less<>>& index() {
  static const std::map<std::string, size_t, std::less<>> idx = [] {
    std::map<std::string, size_t, std::less<>> m;
    for (size_t i = 0; i < table().size(); ++i) m[table()[i].name] = i;
    return m;
  }();
  return idx;
}

// A knob's value, or the refusal of the variable of the environment it was
// to take its first value from: a read of the knob raises that refusal until
// a write gives the knob a value.
struct Slot {
  Value value;
  std::optional<std::string> refused;
};

struct Store {
  std::mutex mutex;
  std::unique_ptr<std::vector<Slot>> values;  // by table index; null until initialised
};

Store& store() {
  static Store s;
  return s;
}

std::optional<std::string> getenv_opt(const std::string& key) {
  if (key.empty()) return std::nullopt;
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The nine derived paths from SAVE_DIR, written through `put`.
template <typename Put>
void derive_paths(const std::string& save_dir, Put&& put) {
  const std::string data = paths::join(save_dir, "data");
  put("DATA_DIR", data);
  put("YOLO_BBOX_DIR", paths::join(data, "yolo_bbox"));
  put("YOLO_POLYGON_DIR", paths::join(data, "yolo_polygon"));
  put("BBOX_SAVE_DIR", paths::join(save_dir, "orvane_bb"));
  put("POLYGON_SAVE_DIR", paths::join(save_dir, "orvane_polygon"));
  put("KEYPOINT_SAVE_DIR", paths::join(save_dir, "orvane_keypoint"));
  put("POLYLINE_SAVE_DIR", paths::join(save_dir, "orvane_polyline"));
  put("TAG_SAVE_DIR", paths::join(save_dir, "orvane_tag"));
  put("MASTER_LOG", paths::join(save_dir, "master_train_log.txt"));
}

std::unique_ptr<std::vector<Slot>> initial_values() {
  const auto& knobs = table();
  auto values = std::make_unique<std::vector<Slot>>(knobs.size());
  auto put = [&](std::string_view name, Value v) { (*values)[index().find(name)->second].value = std::move(v); };
  for (size_t i = 0; i < knobs.size(); ++i) {
    const Knob& k = knobs[i];
    Slot& slot = (*values)[i];
    const std::optional<std::string> env = getenv_opt(k.env);
    switch (k.rule) {
      case Rule::None:
        slot.value = k.fallback;
        break;
      case Rule::Env:
        slot.value = k.fallback;
        if (!env) break;
        try {
          // A text knob takes the text exactly; any other is converted as a
          // --set value would be, and refused (when read) as one would be.
          slot.value = converted(k.check, Value(*env), "environment variable " + k.env, k.name);
        } catch (const ValueError& e) {
          slot.refused = e.what();
        }
        break;
      case Rule::DatasetPath:
        slot.value = env && !env->empty() ? Value(*env) : (*values)[index().find("CVAT_XML")->second].value;
        break;
      case Rule::SaveDir: {
        const std::string dir = paths::abspath(env && !env->empty() ? *env : k.fallback.as<std::string>());
        slot.value = dir;
        derive_paths(dir, put);
        break;
      }
      case Rule::Derived:
        break;  // set with SAVE_DIR, which comes first
    }
  }
  return values;
}

// Runs `fn(values)` under the lock with the store initialised.
template <typename Fn>
auto with_store(Fn&& fn) {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.values) s.values = initial_values();
  return fn(*s.values);
}

size_t knob_index(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) throw KeyError(std::string(name));
  return it->second;
}

[[noreturn]] void wrong_kind(std::string_view name, const Value& v, const char* wanted) {
  throw TypeError("config knob " + std::string(name) + " holds " + v.type_name() + " " + pytext::repr(v) +
                  ", not " + wanted);
}

// The items of a list or tuple knob value.
const std::vector<Value>& sequence_items(std::string_view name, const Value& v, const char* wanted) {
  if (const auto* items = orvane::sequence_items(v)) return *items;
  wrong_kind(name, v, wanted);
}

}  // namespace

bool is_knob(std::string_view name) { return index().count(name) > 0; }

const ValueRule& value_rule(std::string_view name) { return table()[knob_index(name)].check; }

const std::string& env_variable(std::string_view name) {
  const Knob& k = table()[knob_index(name)];
  static const std::string none;
  // SAVE_DIR and DATASET_PATH read theirs by path rules; the derived paths none.
  return k.rule == Rule::Derived ? none : k.env;
}

const std::vector<std::string>& knob_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, i] : index()) n.push_back(name);
    return n;
  }();
  return names;
}

void ensure_initialised() {
  with_store([](std::vector<Slot>&) { return 0; });
}

Value get(std::string_view name) {
  const size_t i = knob_index(name);
  return with_store([&](std::vector<Slot>& v) {
    if (v[i].refused) throw ValueError(*v[i].refused);
    return v[i].value;
  });
}

void set(std::string_view name, Value value) {
  const size_t i = knob_index(name);
  with_store([&](std::vector<Slot>& v) {
    v[i] = Slot{std::move(value), std::nullopt};
    return 0;
  });
}

std::vector<std::pair<std::string, Value>> list() {
  return with_store([](std::vector<Slot>& v) {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [name, i] : index()) {  // the map is sorted
      if (v[i].refused) throw ValueError(*v[i].refused);
      out.emplace_back(name, v[i].value);
    }
    return out;
  });
}

std::string get_str(std::string_view name) {
  Value v = get_typed(name);
  if (auto s = v.get_if<std::string>()) return *s;
  wrong_kind(name, v, "str");
}

int64_t get_int(std::string_view name) {
  Value v = get_typed(name);
  if (auto i = v.get_if<int64_t>()) return *i;
  wrong_kind(name, v, "int");
}

double get_float(std::string_view name) {
  Value v = get_typed(name);
  if (auto d = v.get_if<double>()) return *d;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  wrong_kind(name, v, "float");
}

double get_float_or(std::string_view name, double fallback) {
  return is_knob(name) ? get_float(name) : fallback;
}

bool get_bool(std::string_view name) {
  Value v = get_typed(name);
  if (auto b = v.get_if<bool>()) return *b;
  wrong_kind(name, v, "bool");
}

std::vector<double> get_floats(std::string_view name) {
  Value v = get_typed(name);
  std::vector<double> out;
  for (const Value& e : sequence_items(name, v, "a list of floats")) {
    if (auto d = e.get_if<double>()) {
      out.push_back(*d);
    } else {
      wrong_kind(name, v, "a list of floats");
    }
  }
  return out;
}

std::vector<std::string> get_strs(std::string_view name) {
  Value v = get_typed(name);
  std::vector<std::string> out;
  for (const Value& e : sequence_items(name, v, "a list of str")) {
    if (auto s = e.get_if<std::string>()) {
      out.push_back(*s);
    } else {
      wrong_kind(name, v, "a list of str");
    }
  }
  return out;
}

void apply_overrides(const std::optional<std::string>& dataset, const std::optional<std::string>& images,
                     const std::optional<std::string>& save_dir, const Overrides& overrides) {
  ensure_initialised();
  if (dataset) set("DATASET_PATH", *dataset);
  if (images) set("IMG_DIR", *images);
  if (save_dir) {
    const std::string dir = paths::abspath(*save_dir);
    set("SAVE_DIR", dir);
    derive_paths(dir, [](std::string_view n, Value v) { set(n, std::move(v)); });
  }
  for (const auto& [key, value] : overrides) {
    if (value.is_none()) continue;
    const std::string upper = pytext::upper(key);
    // The warm-start folder is read and written by the run; only the run
    // itself sets it (config::set), never a user's mapping or --set.
    if (!is_knob(upper) || upper == kBaseBundleDir) {
      print_err("WARNING: unknown config key " + pytext::repr_str(key) +
                " (from --set / override) - ignored; it matches no orvane setting. Check for a typo.");
      continue;
    }
    set(upper, value);
  }
}

bool use_polygon_seg() {
  try {
    // True, False, or "auto" for anything the knob's rule does not take.
    Value v = get("POLYGON_USE_SEG");
    try {
      v = get_typed("POLYGON_USE_SEG");
    } catch (const ValueError&) {
    }
    if (auto b = v.get_if<bool>()) return *b;
    if (!torch::cuda::is_available()) return false;
    const Value device = get("DEVICE");
    const std::string* d = device.get_if<std::string>();
    return !(d && device_name::parse(*d).value_or("").starts_with("cpu"));
  } catch (const std::exception&) {
    return false;
  }
}

Value env_bool(const std::string& key, const Value& fallback) {
  const std::optional<std::string> v = getenv_opt(key);
  if (!v) return fallback;
  ValueRule flag;
  flag.kind = ValueKind::Flag;
  return converted(flag, Value(*v), "environment variable " + key, key);
}

Value env_int(const std::string& key, const Value& fallback) {
  const std::optional<std::string> v = getenv_opt(key);
  if (!v) return fallback;
  ValueRule whole;
  whole.kind = ValueKind::Whole;
  return converted(whole, Value(*v), "environment variable " + key, key);
}

Value parse_set_value(std::string_view raw) {
  const std::string word = pytext::lower(pytext::strip(raw));
  if (word == "true") return true;
  if (word == "false") return false;
  if (auto i = pytext::parse_int(raw)) return *i;
  if (auto d = pytext::parse_float(raw)) return *d;
  return std::string(raw);
}

void reset_for_testing() {
  Store& s = store();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.values.reset();
}

}  // namespace orvane::config
