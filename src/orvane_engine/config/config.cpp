#include "orvane_engine/config/config.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include <torch/cuda.h>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_sequence.h"
#include "detector/train.h"
#include "orvane_engine/config/knob_limits.h"

namespace orvane::config {
namespace {

constexpr std::string_view kBaseBundleDir = "_BASE_BUNDLE_DIR";

// How a knob takes its first value.
enum class Rule { None, Text, Int, Bool, Float, SaveDir, DatasetPath, Derived };

struct Knob {
  std::string name;
  Value fallback;   // built-in default (for Float: the default text)
  Rule rule;
  std::string env;  // variable name, when the rule reads one
  ValueRule check;  // what a value must stand for
};

// The kind of a knob's value, from its default: a whole number, a number or
// a flag by default stays one.
ValueKind kind_of(const Value& fallback, Rule rule) {
  if (rule == Rule::Float) return ValueKind::Number;
  if (fallback.is<bool>()) return ValueKind::Bool;
  if (fallback.is<int64_t>()) return ValueKind::Whole;
  if (fallback.is<double>()) return ValueKind::Number;
  return ValueKind::Any;
}

// The 99 knobs, in the order the initialisation resolves them.
const std::vector<Knob>& table() {
  static const std::vector<Knob> knobs = [] {
    std::vector<Knob> k;
    auto add = [&](const std::string& name, Value v, Rule rule = Rule::None, const char* env = nullptr) {
      ValueRule check;
      check.kind = kind_of(v, rule);
      k.push_back({name, std::move(v), rule, env ? std::string(env) : rule == Rule::None ? "" : name, check});
    };
    auto floats = [](std::initializer_list<double> xs) {
      List l;
      for (double x : xs) l.items.emplace_back(x);
      return Value(std::move(l));
    };
    // Dataset and output folder.
    add("CVAT_XML", "", Rule::Text);
    add("DATASET_PATH", "", Rule::DatasetPath);
    add("DATASET_FORMAT", "", Rule::Text);
    add("IMG_DIR", "", Rule::Text);
    add("SAVE_DIR", "mp_output", Rule::SaveDir);
    // Derived run-folder paths.
    for (const char* d : {"DATA_DIR", "YOLO_BBOX_DIR", "YOLO_POLYGON_DIR", "BBOX_SAVE_DIR", "POLYGON_SAVE_DIR",
                          "KEYPOINT_SAVE_DIR", "POLYLINE_SAVE_DIR", "TAG_SAVE_DIR", "MASTER_LOG"}) {
      add(d, "", Rule::Derived);
    }
    // Heads to train.
    for (const char* t : {"TRAIN_BBOX", "TRAIN_POLYGON", "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG"}) {
      add(t, true, Rule::Bool);
    }
    // General training settings.
    add("DEVICE", "cuda", Rule::Text);
    add("INPUT_SIZE", 640, Rule::Int);
    add("VAL_RATIO", 0.2);
    add("RANDOM_SEED", 42);
    add("NUM_WORKERS", 4, Rule::Int);
    add("TASK_SUBPROCESS", false, Rule::Bool, "ORVANE_TASK_SUBPROCESS");
    add("PROGRESS_EVENTS", true, Rule::Bool, "ORVANE_PROGRESS");
    add("PIXEL_MEAN", floats({0.485, 0.456, 0.406}));
    add("PIXEL_STD", floats({0.229, 0.224, 0.225}));
    // Detector heads.
    add("YOLO_BBOX_MODEL_SIZE", "yolov8s.pt");
    add("YOLO_POLYGON_MODEL_SIZE", "yolov8s-seg.pt");
    add("YOLO_EPOCHS", 50, Rule::Int);
    add("YOLO_BATCH_SIZE", 8, Rule::Int);
    add("YOLO_LR", 0.01);
    add("YOLO_PATIENCE", 20);
    add("YOLO_AMP", true, Rule::Bool);
    add("YOLO_SCORE_THRESH", 0.25);
    add("YOLO_NMS_THRESH", 0.45);
    add("YOLO_AUGMENT", true);
    add("YOLO_OPTIMIZER", "AdamW");
    add("YOLO_MOSAIC", 1);
    add("YOLO_RETINA_MASKS", true);
    // Polygon routing.
    add("POLYGON_USE_SEG", "auto", Rule::Text);
    // A segmentation family: prefix + suffix, with its extra knobs after
    // MASK/DISK placement as the store defines them.
    auto family = [&](const std::string& p, const std::vector<std::pair<std::string, Value>>& extra_mid,
                      const std::vector<std::pair<std::string, Value>>& extra_end) {
      add(p + "BACKBONE", "hrnet_w18");
      add(p + "PRETRAINED", true);
      add(p + "INPUT_SIZE", 640, Rule::Int);
      add(p + "EPOCHS", 50, Rule::Int);
      add(p + "BATCH_SIZE", 4, Rule::Int);
      add(p + "LR", 0.0001);
      add(p + "WEIGHT_DECAY", 0.0001);
      add(p + "WARMUP_ITERS", 500);
      for (const auto& [n, v] : extra_mid) add(p + n, v);
      add(p + "BCE_WEIGHT", 1.0);
      add(p + "DICE_WEIGHT", 1.0);
      add(p + "THRESH", 0.5);
      add(p + "CHECKPOINT_EVERY", 20);
      add(p + "CLASSES", Value(List{}));
      for (const auto& [n, v] : extra_end) add(p + n, v);
    };
    family("POLYGON_SEG_", {}, {{"MIN_AREA", 100}, {"EPSILON_RATIO", 0.002}});
    // Tag head.
    add("TAG_BACKBONE", "efficientnet_b0");
    add("TAG_PRETRAINED", true);
    add("TAG_EPOCHS", 40, Rule::Int);
    add("TAG_BATCH_SIZE", 64, Rule::Int);
    add("TAG_LR", 0.0001);
    add("TAG_WEIGHT_DECAY", 0.0001);
    add("TAG_SCORE_THRESH", 0.5);
    add("TAG_CHECKPOINT_EVERY", 10, Rule::Int);
    add("TAG_NEG_RATIO", "0.3", Rule::Float);
    add("TAG_POS_WEIGHT_MAX", "10.0", Rule::Float);
    add("TAG_PER_CLASS_THRESH", false, Rule::Bool);
    family("POLY_SEG_", {{"MASK_THICKNESS", 5}}, {});
    family("KP_SEG_", {{"DISK_RADIUS", 6}}, {{"NMS_MIN_DIST", 8}});
    // Warm start.
    add("_BASE_BUNDLE_DIR", "");
    add("BASE_BUNDLE_STRICT", false, Rule::Bool, "ORVANE_BASE_BUNDLE_STRICT");

    // What a value must stand for where its default's kind does not say.
    auto check = [&](const std::string& name) -> ValueRule& {
      return std::find_if(k.begin(), k.end(), [&](const Knob& x) { return x.name == name; })->check;
    };
    auto limit = [&](const std::string& name, ValueKind kind, double lo, double hi, bool below_hi = false) {
      ValueRule& r = check(name);
      r.kind = kind;
      r.lo = lo;
      r.hi = hi;
      r.below_hi = below_hi;
    };
    auto choice = [&](const std::string& name, std::vector<std::string> choices, bool fold) {
      ValueRule& r = check(name);
      r.kind = ValueKind::Choice;
      r.choices = std::move(choices);
      r.fold = fold;
    };
    // A side of no pixel draws nothing and resizes to nothing; every network
    // takes one pixel and more (the detector rounds up to its stride).
    constexpr double kMaxSize = static_cast<double>(MAX_IMAGE_SIZE);
    for (const char* size : {"INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE", "POLY_SEG_INPUT_SIZE", "KP_SEG_INPUT_SIZE"}) {
      limit(size, ValueKind::Whole, 1, kMaxSize);
    }
    limit("KP_SEG_DISK_RADIUS", ValueKind::Whole, 0, kMaxSize);
    limit("POLY_SEG_MASK_THICKNESS", ValueKind::Whole, 1, kMaxSize);
    limit("VAL_RATIO", ValueKind::Number, 0, 1, /*below_hi=*/true);
    // Shares and distances whose default happens to be whole.
    for (const char* n : {"YOLO_MOSAIC", "POLYGON_SEG_MIN_AREA", "KP_SEG_NMS_MIN_DIST"}) {
      check(n).kind = ValueKind::Number;
    }
    // The words use_polygon_seg() reads; anything else would mean "auto".
    choice("POLYGON_USE_SEG", {"auto", "true", "false", "1", "0", "yes", "no", "on", "off"}, /*fold=*/true);
    choice("YOLO_OPTIMIZER", detector::optimizer_names(), /*fold=*/false);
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

struct Store {
  std::mutex mutex;
  std::unique_ptr<std::vector<Value>> values;  // by table index; null until initialised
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

std::unique_ptr<std::vector<Value>> initial_values() {
  const auto& knobs = table();
  auto values = std::make_unique<std::vector<Value>>(knobs.size());
  auto put = [&](std::string_view name, Value v) { (*values)[index().find(name)->second] = std::move(v); };
  for (size_t i = 0; i < knobs.size(); ++i) {
    const Knob& k = knobs[i];
    Value& slot = (*values)[i];
    const std::optional<std::string> env = getenv_opt(k.env);
    switch (k.rule) {
      case Rule::None:
        slot = k.fallback;
        break;
      case Rule::Text:
        slot = env ? Value(*env) : k.fallback;
        break;
      case Rule::Int:
        slot = env_int(k.env, k.fallback);
        break;
      case Rule::Bool:
        slot = env_bool(k.env, k.fallback);
        break;
      case Rule::Float: {
        slot = numbers::to_float(env ? Value(*env) : k.fallback);
        break;
      }
      case Rule::DatasetPath:
        slot = env && !env->empty() ? Value(*env) : (*values)[index().find("CVAT_XML")->second];
        break;
      case Rule::SaveDir: {
        const std::string dir = paths::abspath(env && !env->empty() ? *env : k.fallback.as<std::string>());
        slot = dir;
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

const std::vector<std::string>& knob_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, i] : index()) n.push_back(name);
    return n;
  }();
  return names;
}

void ensure_initialised() {
  with_store([](std::vector<Value>&) { return 0; });
}

Value get(std::string_view name) {
  const size_t i = knob_index(name);
  return with_store([&](std::vector<Value>& v) { return v[i]; });
}

void set(std::string_view name, Value value) {
  const size_t i = knob_index(name);
  with_store([&](std::vector<Value>& v) {
    v[i] = std::move(value);
    return 0;
  });
}

std::vector<std::pair<std::string, Value>> list() {
  return with_store([](std::vector<Value>& v) {
    std::vector<std::pair<std::string, Value>> out;
    for (const auto& [name, i] : index()) out.emplace_back(name, v[i]);  // the map is sorted
    return out;
  });
}

std::string get_str(std::string_view name) {
  Value v = get(name);
  if (auto s = v.get_if<std::string>()) return *s;
  wrong_kind(name, v, "str");
}

int64_t get_int(std::string_view name) {
  Value v = get(name);
  if (auto i = v.get_if<int64_t>()) return *i;
  if (auto b = v.get_if<bool>()) return *b ? 1 : 0;
  wrong_kind(name, v, "int");
}

double get_float(std::string_view name) {
  Value v = get(name);
  if (auto d = v.get_if<double>()) return *d;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  wrong_kind(name, v, "float");
}

double get_float_or(std::string_view name, double fallback) {
  return is_knob(name) ? get_float(name) : fallback;
}

bool get_bool(std::string_view name) { return get(name).truthy(); }

std::vector<double> get_floats(std::string_view name) {
  Value v = get(name);
  std::vector<double> out;
  for (const Value& e : sequence_items(name, v, "a list of floats")) {
    if (auto d = e.get_if<double>()) {
      out.push_back(*d);
    } else if (auto i = e.get_if<int64_t>()) {
      out.push_back(static_cast<double>(*i));
    } else {
      wrong_kind(name, v, "a list of floats");
    }
  }
  return out;
}

std::vector<std::string> get_strs(std::string_view name) {
  Value v = get(name);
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
    const Value v = get("POLYGON_USE_SEG");
    if (auto b = v.get_if<bool>()) return *b;
    const std::string word = pytext::lower(pytext::strip(pytext::str(v)));
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    if (!torch::cuda::is_available()) return false;
    const Value device = get("DEVICE");
    const std::string* d = device.get_if<std::string>();
    return !(d && *d == "cpu");
  } catch (const std::exception&) {
    return false;
  }
}

Value env_bool(const std::string& key, const Value& fallback) {
  const std::optional<std::string> v = getenv_opt(key);
  if (!v) return fallback;
  const std::string word = pytext::lower(pytext::strip(*v));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

Value env_int(const std::string& key, const Value& fallback) {
  const std::optional<std::string> v = getenv_opt(key);
  if (!v) return fallback;
  if (auto i = pytext::parse_int(*v)) return *i;
  return fallback;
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
