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
#include <fstream>
#include <limits>
#include <thread>

#include "common/errors.h"
#include "common/pytext.h"
#include "detector/checkpoint.h"
#include "detector/dataset.h"
#include "detector/ema.h"
#include "detector/logger.h"
#include "detector/loss.h"
#include "detector/masks.h"
#include "detector/metrics.h"
#include "detector/nms.h"
#include "weights/weights_file.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

using at::indexing::Slice;

// ---- settings from keyword values ----

[[noreturn]] void bad_setting(const std::string& key, const Value& v, const std::string& want) {
  throw ValueError("training setting '" + key + "' must be " + want + ", got " + pytext::repr(v));
}

int64_t as_int(const std::string& k, const Value& v) {
  if (auto i = v.get_if<int64_t>()) return *i;
  if (auto b = v.get_if<bool>()) return *b ? 1 : 0;
  if (auto d = v.get_if<double>(); d && std::isfinite(*d) && *d == std::floor(*d)) return static_cast<int64_t>(*d);
  bad_setting(k, v, "an integer");
}

double as_float(const std::string& k, const Value& v) {
  if (auto d = v.get_if<double>()) return *d;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  bad_setting(k, v, "a number");
}

bool as_bool(const std::string& k, const Value& v) {
  if (auto b = v.get_if<bool>()) return *b;
  if (auto i = v.get_if<int64_t>(); i && (*i == 0 || *i == 1)) return *i == 1;
  bad_setting(k, v, "True or False");
}

std::string as_text(const std::string& k, const Value& v, bool none_ok = true) {
  if (auto s = v.get_if<std::string>()) return *s;
  if (none_ok && v.is_none()) return "";
  if (k == "device") {
    if (auto i = v.get_if<int64_t>()) return std::to_string(*i);
  }
  bad_setting(k, v, "a text");
}

int as_count(const std::string& k, const Value& v, int64_t lo, int64_t hi) {
  const int64_t x = as_int(k, v);
  if (x < lo || x > hi)
    throw ValueError("training setting '" + k + "' must lie between " + std::to_string(lo) + " and " +
                     std::to_string(hi) + ", got " + std::to_string(x));
  return static_cast<int>(x);
}

// ---- small helpers ----

double interp1(double x, double x0, double x1, double y0, double y1) {
  if (x <= x0) return y0;
  if (x >= x1) return y1;
  return y0 + (y1 - y0) * (x - x0) / (x1 - x0);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

at::Tensor to_float_input(const at::Tensor& images_u8, const c10::Device& device) {
  return images_u8.to(device, /*non_blocking=*/true).to(at::kFloat).div_(255.0);
}

fs::path increment_path(const fs::path& p, bool exist_ok) {
  std::error_code ec;
  if (exist_ok || !fs::exists(p, ec)) return p;
  for (int n = 2; n < 100000; ++n) {
    fs::path c = p.parent_path() / (p.filename().string() + std::to_string(n));
    if (!fs::exists(c, ec)) return c;
  }
  throw RuntimeError("no free run folder name next to " + p.string());
}

std::string yaml_scalar(const Value& v) {
  if (v.is_none()) return "null";
  if (auto b = v.get_if<bool>()) return *b ? "true" : "false";
  if (auto i = v.get_if<int64_t>()) return std::to_string(*i);
  if (auto d = v.get_if<double>()) return pytext::float_str(*d);
  if (auto s = v.get_if<std::string>()) {
    if (s->empty()) return "''";
    return pytext::json_dumps(v);  // JSON strings are valid YAML scalars
  }
  return pytext::json_dumps(v);
}

struct OptimizerBox {
  std::unique_ptr<torch::optim::Optimizer> opt;
  bool sgd = false;
  std::vector<double> initial_lr;

  void set(size_t g, double lr, double momentum) {
    auto& group = opt->param_groups()[g];
    if (sgd) {
      auto& o = static_cast<torch::optim::SGDOptions&>(group.options());
      o.lr(lr);
      o.momentum(momentum);
    } else {
      auto& o = static_cast<torch::optim::AdamWOptions&>(group.options());
      o.lr(lr);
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
  bool enabled = false;
  double scale = 65536.0;
  int good_steps = 0;
};

struct ValResult {
  ClassMetrics box, mask;
  std::vector<double> loss;  // mean parts
  bool ran = false;
  int64_t images = 0, instances = 0;
};

}  // namespace

// ---- settings ----

TrainSettings train_settings(const Dict& kw) {
  TrainSettings s;
  for (const auto& [kv, v] : kw.items) {
    if (!kv.is<std::string>()) throw ValueError("training setting names must be texts, got " + pytext::repr(kv));
    const std::string& k = kv.as<std::string>();
    if (k == "model") s.model = as_text(k, v);
    else if (k == "data") s.data = as_text(k, v);
    else if (k == "epochs") s.epochs = as_count(k, v, 1, 1000000);
    else if (k == "imgsz") {
      if (auto l = v.get_if<List>()) {
        int64_t m = 0;
        for (const auto& x : l->items) m = std::max(m, as_int(k, x));
        s.imgsz = static_cast<int>(std::clamp<int64_t>(m, 1, 16384));
      } else {
        s.imgsz = as_count(k, v, 1, 16384);
      }
    } else if (k == "batch") {
      const int64_t b = as_int(k, v);
      if (b <= 0) throw ValueError("training setting 'batch' must be a positive integer, got " + pytext::repr(v));
      s.batch = static_cast<int>(std::min<int64_t>(b, 1 << 20));
    } else if (k == "workers") s.workers = as_count(k, v, 0, 1024);
    else if (k == "cache") {
      if (auto t = v.get_if<std::string>()) {
        const std::string c = pytext::lower(*t);
        if (c != "ram" && c != "disk" && c != "true" && c != "false" && !c.empty())
          bad_setting(k, v, "True, False, 'ram' or 'disk'");
        s.cache = c == "ram" || c == "disk" || c == "true";
      } else {
        s.cache = v.is_none() ? false : as_bool(k, v);
      }
    } else if (k == "lr0") s.lr0 = as_float(k, v);
    else if (k == "lrf") s.lrf = as_float(k, v);
    else if (k == "momentum") s.momentum = as_float(k, v);
    else if (k == "weight_decay") s.weight_decay = as_float(k, v);
    else if (k == "warmup_epochs") s.warmup_epochs = as_float(k, v);
    else if (k == "warmup_momentum") s.warmup_momentum = as_float(k, v);
    else if (k == "warmup_bias_lr") s.warmup_bias_lr = as_float(k, v);
    else if (k == "nbs") s.nbs = as_count(k, v, 1, 1 << 20);
    else if (k == "patience") s.patience = static_cast<int>(std::clamp<int64_t>(as_int(k, v), -1, 1 << 30));
    else if (k == "amp") s.amp = as_bool(k, v);
    else if (k == "device") s.device = as_text(k, v);
    else if (k == "project") s.project = as_text(k, v);
    else if (k == "name") s.name = as_text(k, v);
    else if (k == "exist_ok") s.exist_ok = as_bool(k, v);
    else if (k == "augment") s.augment = as_bool(k, v);
    else if (k == "val") s.val = as_bool(k, v);
    else if (k == "save") s.save = as_bool(k, v);
    else if (k == "save_period") s.save_period = static_cast<int>(std::clamp<int64_t>(as_int(k, v), -1, 1 << 30));
    else if (k == "verbose") s.verbose = as_bool(k, v);
    else if (k == "seed") s.seed = as_int(k, v);
    else if (k == "overlap_mask") s.overlap_mask = as_bool(k, v);
    else if (k == "mask_ratio") s.mask_ratio = as_count(k, v, 1, 64);
    else if (k == "optimizer") s.optimizer = as_text(k, v, false);
    else if (k == "mosaic") s.mosaic = std::clamp(as_float(k, v), 0.0, 1.0);
    else if (k == "close_mosaic") s.close_mosaic = as_count(k, v, 0, 1 << 30);
    else if (k == "retina_masks") s.retina_masks = as_bool(k, v);
    else if (k == "box") s.box = as_float(k, v);
    else if (k == "cls") s.cls = as_float(k, v);
    else if (k == "dfl") s.dfl = as_float(k, v);
    else if (k == "hsv_h") s.hsv_h = as_float(k, v);
    else if (k == "hsv_s") s.hsv_s = as_float(k, v);
    else if (k == "hsv_v") s.hsv_v = as_float(k, v);
    else if (k == "degrees") s.degrees = as_float(k, v);
    else if (k == "translate") s.translate = as_float(k, v);
    else if (k == "scale") s.scale = as_float(k, v);
    else if (k == "shear") s.shear = as_float(k, v);
    else if (k == "fliplr") s.fliplr = as_float(k, v);
    else if (k == "flipud") s.flipud = as_float(k, v);
    else if (k == "conf") s.conf = as_float(k, v);
    else if (k == "iou") s.iou = as_float(k, v);
    else if (k == "max_det") s.max_det = as_count(k, v, 1, 100000);
    else if (k == "plots" || k == "rect" || k == "pretrained" || k == "task") continue;
    else if (k == "cos_lr" || k == "single_cls") {
      if (as_bool(k, v)) throw ValueError("training setting '" + k + "=True' is not supported");
    } else {
      throw ValueError("'" + k + "' is not a valid training setting");
    }
  }
  return s;
}

Dict settings_dict(const TrainSettings& s) {
  Dict d;
  auto put = [&](const char* k, Value v) { d.set(Value(k), std::move(v)); };
  put("model", Value(s.model));
  put("data", Value(s.data));
  put("epochs", Value(static_cast<int64_t>(s.epochs)));
  put("imgsz", Value(static_cast<int64_t>(s.imgsz)));
  put("batch", Value(static_cast<int64_t>(s.batch)));
  put("workers", Value(static_cast<int64_t>(s.workers)));
  put("cache", Value(s.cache));
  put("lr0", Value(s.lr0));
  put("lrf", Value(s.lrf));
  put("momentum", Value(s.momentum));
  put("weight_decay", Value(s.weight_decay));
  put("warmup_epochs", Value(s.warmup_epochs));
  put("warmup_momentum", Value(s.warmup_momentum));
  put("warmup_bias_lr", Value(s.warmup_bias_lr));
  put("nbs", Value(static_cast<int64_t>(s.nbs)));
  put("patience", Value(static_cast<int64_t>(s.patience)));
  put("amp", Value(s.amp));
  put("device", s.device.empty() ? Value() : Value(s.device));
  put("project", Value(s.project));
  put("name", Value(s.name));
  put("exist_ok", Value(s.exist_ok));
  put("augment", Value(s.augment));
  put("val", Value(s.val));
  put("save", Value(s.save));
  put("save_period", Value(static_cast<int64_t>(s.save_period)));
  put("verbose", Value(s.verbose));
  put("seed", Value(s.seed));
  put("overlap_mask", Value(s.overlap_mask));
  put("mask_ratio", Value(static_cast<int64_t>(s.mask_ratio)));
  put("optimizer", Value(s.optimizer));
  put("mosaic", Value(s.mosaic));
  put("close_mosaic", Value(static_cast<int64_t>(s.close_mosaic)));
  put("retina_masks", Value(s.retina_masks));
  put("box", Value(s.box));
  put("cls", Value(s.cls));
  put("dfl", Value(s.dfl));
  put("hsv_h", Value(s.hsv_h));
  put("hsv_s", Value(s.hsv_s));
  put("hsv_v", Value(s.hsv_v));
  put("degrees", Value(s.degrees));
  put("translate", Value(s.translate));
  put("scale", Value(s.scale));
  put("shear", Value(s.shear));
  put("fliplr", Value(s.fliplr));
  put("flipud", Value(s.flipud));
  put("conf", Value(s.conf));
  put("iou", Value(s.iou));
  put("max_det", Value(static_cast<int64_t>(s.max_det)));
  return d;
}

double EpochMetrics::get(const std::string& key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return values[i];
  return std::numeric_limits<double>::quiet_NaN();
}

std::pair<int64_t, int64_t> transfer_matching(const DetectionModelImpl& from, DetectionModelImpl& to) {
  at::NoGradGuard no_grad;
  auto src = state_dict(from);
  std::map<std::string, at::Tensor> by_name(src.begin(), src.end());
  auto dst = state_dict(to);
  int64_t copied = 0;
  for (auto& [k, t] : dst) {
    auto it = by_name.find(k);
    if (it == by_name.end() || it->second.sizes() != t.sizes()) continue;
    t.copy_(it->second.to(t.device(), t.dtype()));
    ++copied;
  }
  return {copied, static_cast<int64_t>(dst.size())};
}

void strip_checkpoint(const std::string& path) {
  Value ck = weights::load(path);
  if (!is_detector_checkpoint(ck)) throw RuntimeError(path + " is not a detector checkpoint");
  Dict& d = ck.as<Dict>();
  Value* ema = d.find("ema");
  if (ema && ema->truthy()) d.set(Value("model"), *ema);
  // Records already hold float16 weights when written by the trainer;
  // convert any float32 left over.
  if (Dict* rec = d.find("model")->get_if<Dict>()) {
    if (Value* sd = rec->find("state_dict"); sd && sd->is<Dict>()) {
      for (auto& [k, t] : sd->as<Dict>().items) {
        if (!t.is<TensorValue>()) continue;
        at::Tensor x = weights::to_torch(t.as<TensorValue>());
        if (x.scalar_type() == at::kFloat || x.scalar_type() == at::kDouble)
          t = Value(weights::from_torch(x.to(at::kHalf).contiguous()));
      }
    }
  }
  d.set(Value("ema"), Value());
  d.set(Value("optimizer"), Value());
  d.set(Value("updates"), Value());
  d.set(Value("epoch"), Value(int64_t{-1}));
  save_checkpoint(ck, path);
}

// ---- trainer ----

Trainer::Trainer(const YOLO& start, TrainSettings settings) : args(std::move(settings)), start_(start) {}

void Trainer::add_callback(const std::string& event, Callback fn) {
  static const char* const kEvents[] = {"on_train_start",   "on_train_epoch_start", "on_train_epoch_end",
                                        "on_fit_epoch_end", "on_model_save",        "on_train_end"};
  bool ok = false;
  for (const char* e : kEvents) ok = ok || event == e;
  if (!ok) throw ValueError("unknown training event '" + event + "'");
  callbacks_[event].push_back(std::move(fn));
}

void Trainer::run_callbacks(const std::string& event) {
  auto it = callbacks_.find(event);
  if (it == callbacks_.end()) return;
  for (auto& fn : it->second) fn(*this);
}

TrainResult Trainer::train() {
  TrainSettings& a = args;
  // Device: CUDA asked for but not usable is an error (resolve_device).
  const std::string device_text = resolve_device(a.device);
  const c10::Device device(device_text);
  const bool amp = a.amp && device.is_cuda();
  if (a.batch <= 0) throw ValueError("training setting 'batch' must be a positive integer, got " + std::to_string(a.batch));
  if (a.data.empty()) throw ValueError("training needs 'data', the path of a dataset description (dataset.yaml)");

  const auto start_model = start_.model();
  const bool segment = start_model->task() == "segment";
  if (a.model.empty()) {
    const Value* yf = start_model->yaml().get_if<Dict>() ? start_model->yaml().as<Dict>().find("yaml_file") : nullptr;
    a.model = !start_.checkpoint_path().empty() ? start_.checkpoint_path()
              : (yf && yf->is<std::string>())  ? yf->as<std::string>()
                                               : start_model->class_name();
  }
  DatasetInfo data = read_dataset_yaml(a.data);

  at::manual_seed(static_cast<uint64_t>(a.seed));

  // The model: the start's description with the dataset's classes.
  {
    LoggerLevelGuard quiet(a.verbose ? logger_level() : LogLevel::Warning);
    model = build_model(start_model->class_name(), start_model->yaml(), data.nc, a.verbose);
  }
  for (int64_t i = 0; i < data.nc; ++i) model->names[i] = data.names[static_cast<size_t>(i)];
  if (!start_.checkpoint_path().empty()) {
    auto [copied, total] = transfer_matching(*start_model, *model);
    log_info("Transferred " + std::to_string(copied) + "/" + std::to_string(total) + " items from pretrained weights");
  }
  model->to(device);

  const int gs = std::max(32, static_cast<int>(model->max_stride()));
  if (a.imgsz % gs != 0) {
    const int fixed = (a.imgsz + gs - 1) / gs * gs;
    log_warning("imgsz=" + std::to_string(a.imgsz) + " must be multiple of max stride " + std::to_string(gs) +
                ", updating to " + std::to_string(fixed));
    a.imgsz = fixed;
  }
  if (a.optimizer != "auto" && a.optimizer != "SGD" && a.optimizer != "AdamW" && a.optimizer != "Adam")
    throw ValueError("optimizer '" + a.optimizer + "' is not supported; use 'auto', 'SGD', 'AdamW' or 'Adam'");

  // Run folder.
  if (a.project.empty()) a.project = segment ? "runs/segment" : "runs/detect";
  const fs::path run = increment_path(fs::path(a.project) / a.name, a.exist_ok);
  const fs::path wdir = run / "weights";
  fs::create_directories(wdir);
  save_dir = run.string();
  const std::string last_pt = (wdir / "last.pt").string(), best_pt = (wdir / "best.pt").string();
  {
    std::ofstream y(run / "args.yaml", std::ios::trunc);
    for (const auto& [k, v] : settings_dict(a).items) y << k.as<std::string>() << ": " << yaml_scalar(v) << "\n";
  }

  // Data.
  auto train_images = list_labelled_images(data.train_dir, data.nc);
  auto val_images = list_labelled_images(data.val_dir, data.nc);
  if (train_images.empty()) throw RuntimeError("no training images found in " + data.train_dir);
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  LoaderOptions lo;
  lo.imgsz = a.imgsz;
  lo.batch = a.batch;
  lo.workers = std::min({a.workers, a.batch, static_cast<int>(cpus)});
  lo.cache = a.cache;
  lo.segments = segment;
  lo.mask_ratio = a.mask_ratio;
  lo.overlap_mask = a.overlap_mask;
  lo.seed = static_cast<uint64_t>(a.seed);
  lo.augment.enabled = a.augment;
  lo.augment.hsv_h = a.hsv_h, lo.augment.hsv_s = a.hsv_s, lo.augment.hsv_v = a.hsv_v;
  lo.augment.degrees = a.degrees, lo.augment.translate = a.translate, lo.augment.scale = a.scale;
  lo.augment.shear = a.shear, lo.augment.fliplr = a.fliplr, lo.augment.flipud = a.flipud;
  lo.augment.mosaic = a.mosaic;
  LoaderOptions vo = lo;
  lo.train = true;
  lo.shuffle = true;
  vo.batch = a.batch * 2;
  vo.workers = std::min({a.workers * 2, vo.batch, static_cast<int>(cpus)});
  DataLoader train_loader(std::move(train_images), lo);
  DataLoader val_loader(std::move(val_images), vo);
  if (val_loader.size() == 0) log_warning("no validation images found in " + data.val_dir + ": epochs are not validated");

  // Optimizer: biases (pg0), weights with decay (pg1), batch-norm weights (pg2).
  const int64_t nb = static_cast<int64_t>(train_loader.batches());
  const int accumulate0 = std::max(static_cast<int>(std::lround(static_cast<double>(a.nbs) / a.batch)), 1);
  const double weight_decay = a.weight_decay * a.batch * accumulate0 / a.nbs;
  std::vector<at::Tensor> g_bias, g_decay, g_bn;
  for (const auto& p : model->named_parameters()) {
    if (!p.value().requires_grad()) continue;
    const std::string& n = p.key();
    if (n.size() >= 5 && n.compare(n.size() - 5, 5, ".bias") == 0) g_bias.push_back(p.value());
    else if (n.find(".bn.") != std::string::npos) g_bn.push_back(p.value());
    else g_decay.push_back(p.value());
  }
  std::string opt_name = a.optimizer;
  double lr = a.lr0, momentum = a.momentum;
  if (opt_name == "auto") {
    const double lr_fit = pytext::round(0.002 * 5 / (4 + static_cast<double>(data.nc)), 6);
    const int64_t iterations =
        static_cast<int64_t>(std::ceil(static_cast<double>(train_loader.size()) / std::max(a.batch, a.nbs))) * a.epochs;
    if (iterations > 10000) {
      opt_name = "SGD", lr = 0.01, momentum = 0.9;
    } else {
      opt_name = "AdamW", lr = lr_fit, momentum = 0.9;
    }
    a.warmup_bias_lr = 0.0;  // no higher than the base lr for Adam
    log_info("optimizer: 'optimizer=auto' found, ignoring 'lr0=" + pytext::float_str(a.lr0) + "' and 'momentum=" +
             pytext::float_str(a.momentum) + "' and determining best 'optimizer', 'lr0' and 'momentum' automatically...");
  }
  OptimizerBox opt;
  opt.sgd = opt_name == "SGD";
  {
    std::vector<torch::optim::OptimizerParamGroup> groups;
    auto group = [&](std::vector<at::Tensor> ps, double wd) {
      if (opt.sgd)
        groups.emplace_back(std::move(ps), std::make_unique<torch::optim::SGDOptions>(
                                               torch::optim::SGDOptions(lr).momentum(momentum).nesterov(true).weight_decay(wd)));
      else
        groups.emplace_back(std::move(ps), std::make_unique<torch::optim::AdamWOptions>(
                                               torch::optim::AdamWOptions(lr).betas({momentum, 0.999}).weight_decay(wd)));
    };
    group(g_bias, 0.0);
    group(g_decay, weight_decay);
    group(g_bn, 0.0);
    if (opt.sgd)
      opt.opt = std::make_unique<torch::optim::SGD>(groups, torch::optim::SGDOptions(lr).momentum(momentum).nesterov(true));
    else
      opt.opt = std::make_unique<torch::optim::AdamW>(groups, torch::optim::AdamWOptions(lr).betas({momentum, 0.999}));
    opt.initial_lr = {lr, lr, lr};
  }
  if (a.verbose)
    log_info("optimizer: " + opt_name + "(lr=" + pytext::float_str(lr) + ", momentum=" + pytext::float_str(momentum) +
             ") with parameter groups " + std::to_string(g_bn.size()) + " weight(decay=0.0), " +
             std::to_string(g_decay.size()) + " weight(decay=" + pytext::float_str(weight_decay) + "), " +
             std::to_string(g_bias.size()) + " bias(decay=0.0)");
  auto lf = [&](double x) { return (1 - x / a.epochs) * (1.0 - a.lrf) + a.lrf; };
  auto set_epoch_lr = [&](int e) {
    for (size_t g = 0; g < 3; ++g) opt.set(g, opt.initial_lr[g] * lf(e), momentum);
  };
  set_epoch_lr(0);

  ModelEMA ema(*model);
  LossGains gains{a.box, a.cls, a.dfl};
  LossScaler scaler;
  scaler.enabled = amp;
  const int64_t nw = a.warmup_epochs > 0 ? std::max<int64_t>(std::lround(a.warmup_epochs * nb), 100) : -1;
  int64_t last_opt_step = -1;
  const int64_t nm = segment ? static_cast<const SegmentImpl&>(model->head()).nm : 0;

  auto compute_loss = [&](const HeadOutput& out, const BatchTargets& t) {
    HeadOutput f = out;
    if (amp) {  // the loss in float32
      for (auto& x : f.feats) x = x.to(at::kFloat);
      if (f.mask_coef.defined()) f.mask_coef = f.mask_coef.to(at::kFloat);
      if (f.proto.defined()) f.proto = f.proto.to(at::kFloat);
    }
    BatchTargets td;
    td.batch_idx = t.batch_idx.to(device);
    td.cls = t.cls.to(device);
    td.bboxes = t.bboxes.to(device);
    if (t.masks.defined()) td.masks = t.masks.to(device);
    return segment ? segmentation_loss(f, td, model->strides(), data.nc, a.overlap_mask, gains)
                   : detection_loss(f, td, model->strides(), data.nc, gains);
  };

  auto forward = [&](DetectionModelImpl& m, const at::Tensor& x, bool decode) {
    if (!amp) return m.forward(x, decode);
    at::autocast::set_enabled(true);
    struct Off {
      ~Off() {
        at::autocast::set_enabled(false);
        at::autocast::clear_cache();
      }
    } off;
    return m.forward(x, decode);
  };

  const std::vector<std::string> loss_names =
      segment ? std::vector<std::string>{"box_loss", "seg_loss", "cls_loss", "dfl_loss"}
              : std::vector<std::string>{"box_loss", "cls_loss", "dfl_loss"};

  auto check_finite = [&](const at::Tensor& parts, const std::string& where) {
    if (at::isfinite(parts).all().item<bool>()) return;
    std::string vals;
    at::Tensor p = parts.to(at::kCPU, at::kDouble);
    for (int64_t i = 0; i < p.numel(); ++i)
      vals += (i ? ", " : "") + loss_names[static_cast<size_t>(i)] + "=" + pytext::float_str(p[i].item<double>());
    throw RuntimeError("training stopped: the " + where + " loss is not finite (" + vals + ")" +
                       (amp ? "; mixed precision is on, try amp=False" : "; try a lower lr0"));
  };

  auto validate = [&](DetectionModelImpl& m) {
    ValResult vr;
    if (val_loader.size() == 0) return vr;
    vr.ran = true;
    MatchStats bs, ms;
    at::Tensor loss_sum;
    int64_t nbatches = 0;
    m.eval();
    at::NoGradGuard no_grad;
    NmsOptions no;
    no.conf = a.conf, no.iou = a.iou, no.max_det = a.max_det, no.nm = nm;
    val_loader.for_each_batch(0, [&](size_t, Batch& b) {
      at::Tensor x = to_float_input(b.images, device);
      HeadOutput out = forward(m, x, true);
      LossResult lr_ = compute_loss(out, b.targets);
      loss_sum = loss_sum.defined() ? loss_sum + lr_.parts : lr_.parts.clone();
      ++nbatches;
      std::vector<at::Tensor> dets = non_max_suppression(out.decoded.to(at::kFloat), no);
      const int64_t h = x.size(2), w = x.size(3);
      at::Tensor bidx = b.targets.batch_idx;
      at::Tensor scale = at::tensor({static_cast<float>(w), static_cast<float>(h), static_cast<float>(w), static_cast<float>(h)});
      for (size_t si = 0; si < dets.size(); ++si) {
        at::Tensor sel = (bidx == static_cast<double>(si)).nonzero().view({-1});
        at::Tensor tcls = b.targets.cls.index_select(0, sel);
        at::Tensor tbox = b.targets.bboxes.index_select(0, sel);
        at::Tensor gt = at::cat({tbox.narrow(1, 0, 2) - tbox.narrow(1, 2, 2) / 2, tbox.narrow(1, 0, 2) + tbox.narrow(1, 2, 2) / 2}, 1) * scale;
        at::Tensor det = dets[si].to(at::kCPU, at::kFloat);
        at::Tensor pbox = det.narrow(1, 0, 4), pconf = det.select(1, 4), pcls = det.select(1, 5);
        ++vr.images;
        vr.instances += tcls.size(0);
        at::Tensor tp = match_predictions(pcls, tcls, box_iou_matrix(gt, pbox));
        bs.add(tp, pconf, pcls, tcls);
        if (segment) {
          const int64_t n = det.size(0), ng = tcls.size(0);
          at::Tensor gm;  // (ng, mh, mw)
          at::Tensor masks = b.targets.masks;
          const int64_t mh = masks.size(-2), mw = masks.size(-1);
          if (a.overlap_mask) {
            at::Tensor idx = at::arange(1, ng + 1, at::kShort).view({-1, 1, 1});
            gm = masks[static_cast<int64_t>(si)].unsqueeze(0).eq(idx);
          } else {
            gm = masks.index_select(0, sel).gt(0);
          }
          at::Tensor pm = at::zeros({n, mh, mw}, at::kBool);
          if (n > 0) {
            at::Tensor coefs = dets[si].narrow(1, 6, nm);
            at::Tensor proto = out.proto[static_cast<int64_t>(si)].to(at::kFloat);
            at::Tensor raw = at::matmul(coefs.to(at::kFloat), proto.reshape({nm, -1})).sigmoid().view({n, proto.size(1), proto.size(2)});
            at::Tensor s2 = at::tensor({static_cast<float>(proto.size(2)) / w, static_cast<float>(proto.size(1)) / h,
                                        static_cast<float>(proto.size(2)) / w, static_cast<float>(proto.size(1)) / h},
                                       raw.options());
            raw = crop_mask(raw, dets[si].narrow(1, 0, 4).to(at::kFloat) * s2);
            pm = at::upsample_bilinear2d(raw.unsqueeze(0), {mh, mw}, false).squeeze(0).gt(0.5).to(at::kCPU);
          }
          at::Tensor miou = mask_iou_matrix(gm.reshape({ng, -1}), pm.reshape({n, -1}));
          ms.add(match_predictions(pcls, tcls, miou), pconf, pcls, tcls);
        }
      }
    });
    vr.box = ap_per_class(bs);
    if (segment) vr.mask = ap_per_class(ms);
    at::Tensor mean = (loss_sum / static_cast<double>(std::max<int64_t>(nbatches, 1))).to(at::kCPU, at::kDouble);
    check_finite(mean, "validation");
    for (int64_t i = 0; i < mean.numel(); ++i) vr.loss.push_back(mean[i].item<double>());
    return vr;
  };

  // results.csv starts afresh with each training, so a retried training in
  // the same run folder does not mix its rows with those of the first try.
  std::vector<std::string> keys;
  for (const auto& n : loss_names) keys.push_back("train/" + n);
  for (const char* k : {"metrics/precision(B)", "metrics/recall(B)", "metrics/mAP50(B)", "metrics/mAP50-95(B)"}) keys.push_back(k);
  if (segment)
    for (const char* k : {"metrics/precision(M)", "metrics/recall(M)", "metrics/mAP50(M)", "metrics/mAP50-95(M)"}) keys.push_back(k);
  for (const auto& n : loss_names) keys.push_back("val/" + n);
  for (const char* k : {"lr/pg0", "lr/pg1", "lr/pg2"}) keys.push_back(k);
  const fs::path csv = run / "results.csv";
  {
    std::ofstream out(csv, std::ios::trunc);
    out << "epoch";
    for (const auto& k : keys) out << "," << k;
    out << "\n";
  }

  epochs = a.epochs;
  has_best = false;
  best_fitness = 0;
  best_epoch = -1;
  Dict train_args = settings_dict(a);
  train_args.set(Value("task"), Value(segment ? "segment" : "detect"));
  train_args.set(Value("optimizer"), Value(a.optimizer));
  if (a.verbose)
    log_info("Image sizes " + std::to_string(a.imgsz) + " train, " + std::to_string(a.imgsz) + " val\nUsing " +
             std::to_string(lo.workers) + " dataloader workers\nLogging results to " + save_dir + "\nStarting training for " +
             std::to_string(a.epochs) + " epochs...");
  run_callbacks("on_train_start");

  TrainResult result;
  result.save_dir = save_dir;
  result.best = best_pt;
  result.last = last_pt;
  const auto t0 = std::chrono::steady_clock::now();
  for (epoch = 0; epoch < a.epochs; ++epoch) {
    run_callbacks("on_train_epoch_start");
    if (a.close_mosaic > 0 && epoch == a.epochs - a.close_mosaic && a.mosaic > 0) {
      log_info("Closing dataloader mosaic");
      train_loader.set_mosaic(0.0);
    }
    model->train();
    at::Tensor tloss;
    int64_t seen = 0;
    const auto te = std::chrono::steady_clock::now();
    opt.opt->zero_grad();
    std::vector<double> epoch_lr(3);
    train_loader.for_each_batch(epoch, [&](size_t i, Batch& b) {
      const int64_t ni = static_cast<int64_t>(i) + nb * epoch;
      int accumulate = accumulate0;
      if (ni <= nw) {
        accumulate = std::max(1, static_cast<int>(std::lround(interp1(static_cast<double>(ni), 0, static_cast<double>(nw), 1,
                                                                      static_cast<double>(a.nbs) / a.batch))));
        for (size_t g = 0; g < 3; ++g) {
          const double l = interp1(static_cast<double>(ni), 0, static_cast<double>(nw), g == 0 ? a.warmup_bias_lr : 0.0,
                                   opt.initial_lr[g] * lf(epoch));
          const double mo = interp1(static_cast<double>(ni), 0, static_cast<double>(nw), a.warmup_momentum, momentum);
          opt.set(g, l, mo);
        }
      }
      at::Tensor x = to_float_input(b.images, device);
      HeadOutput out = forward(*model, x, false);
      LossResult l = compute_loss(out, b.targets);
      check_finite(l.parts, "training");
      at::Tensor total = scaler.enabled ? l.total * scaler.scale : l.total;
      total.backward();
      tloss = tloss.defined() ? (tloss * static_cast<double>(i) + l.parts) / static_cast<double>(i + 1) : l.parts.clone();
      seen += b.images.size(0);
      if (ni - last_opt_step >= accumulate) {
        auto params = model->parameters();
        bool skip = false;
        if (scaler.enabled) {
          for (auto& p : params)
            if (p.grad().defined()) p.mutable_grad().div_(scaler.scale);
          for (auto& p : params)
            if (p.grad().defined() && !at::isfinite(p.grad()).all().item<bool>()) skip = true;
          if (skip) {
            scaler.scale /= 2, scaler.good_steps = 0;
          } else if (++scaler.good_steps >= 2000) {
            scaler.scale *= 2, scaler.good_steps = 0;
          }
        }
        if (!skip) {
          torch::nn::utils::clip_grad_norm_(params, 10.0);
          opt.opt->step();
        }
        opt.opt->zero_grad();
        if (!skip) ema.update(*model);
        last_opt_step = ni;
      }
    });
    for (size_t g = 0; g < 3; ++g) epoch_lr[g] = opt.lr(g);
    set_epoch_lr(epoch + 1);
    run_callbacks("on_train_epoch_end");
    const double epoch_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - te).count();

    const bool final_epoch = epoch + 1 >= a.epochs;
    ValResult vr;
    if (a.val || final_epoch) vr = validate(*ema.ema);
    std::vector<double> tl;
    at::Tensor tcpu = tloss.to(at::kCPU, at::kDouble);
    for (int64_t i = 0; i < tcpu.numel(); ++i) tl.push_back(tcpu[i].item<double>());

    // Fitness: box (+ mask) 0.1 mAP50 + 0.9 mAP50-95; without validation,
    // the negative training loss.
    if (vr.ran) {
      fitness = detector::fitness(vr.box) + (segment ? detector::fitness(vr.mask) : 0.0);
    } else {
      fitness = 0;
      for (double v : tl) fitness -= v;
    }
    metrics.keys = keys;
    metrics.values.clear();
    for (double v : tl) metrics.values.push_back(v);
    auto put_cm = [&](const ClassMetrics& c) {
      for (double v : {c.mp, c.mr, c.map50, c.map}) metrics.values.push_back(vr.ran ? v : 0.0);
    };
    put_cm(vr.box);
    if (segment) put_cm(vr.mask);
    for (size_t i = 0; i < tl.size(); ++i) metrics.values.push_back(vr.ran ? vr.loss[i] : 0.0);
    for (double v : epoch_lr) metrics.values.push_back(v);
    {
      std::ofstream out(csv, std::ios::app);
      out << (epoch + 1);
      for (double v : metrics.values) out << "," << fmt("%.5g", v);
      out << "\n";
    }
    const bool improved = std::isfinite(fitness) && (!has_best || fitness > best_fitness);
    if (improved) {
      has_best = true;
      best_fitness = fitness;
      best_epoch = epoch;
    }
    const bool patience_stop = a.patience > 0 && epoch - best_epoch >= a.patience && best_epoch >= 0;
    if (a.verbose) {
      std::string line = std::to_string(epoch + 1) + "/" + std::to_string(a.epochs);
      for (size_t i = 0; i < tl.size(); ++i) line += "  " + loss_names[i] + " " + fmt("%.4g", tl[i]);
      line += "  " + std::to_string(seen) + " images  " + fmt("%.1fs", epoch_s);
      log_info(line);
      if (vr.ran) {
        std::string v = "  all  " + std::to_string(vr.images) + " images  " + std::to_string(vr.instances) +
                        " instances  P " + fmt("%.3f", vr.box.mp) + "  R " + fmt("%.3f", vr.box.mr) + "  mAP50 " +
                        fmt("%.3f", vr.box.map50) + "  mAP50-95 " + fmt("%.3f", vr.box.map);
        if (segment)
          v += "  |  mask P " + fmt("%.3f", vr.mask.mp) + "  R " + fmt("%.3f", vr.mask.mr) + "  mAP50 " +
               fmt("%.3f", vr.mask.map50) + "  mAP50-95 " + fmt("%.3f", vr.mask.map);
        log_info(v);
      }
    }
    if (a.save || final_epoch) {
      CheckpointParts parts;
      parts.epoch = epoch;
      parts.best_fitness = has_best ? Value(best_fitness) : Value();
      parts.model = model.get();
      parts.ema = ema.ema.get();
      parts.updates = Value(ema.updates);
      parts.train_args = train_args;
      Dict tm;
      for (size_t i = 0; i < metrics.keys.size(); ++i) tm.set(Value(metrics.keys[i]), Value(metrics.values[i]));
      tm.set(Value("fitness"), std::isfinite(fitness) ? Value(fitness) : Value());
      parts.train_metrics = Value(std::move(tm));
      Value ck = make_checkpoint(parts);
      save_checkpoint(ck, last_pt);
      if (improved) save_checkpoint(ck, best_pt);
      if (a.save_period > 0 && (epoch + 1) % a.save_period == 0)
        save_checkpoint(ck, (wdir / ("epoch" + std::to_string(epoch + 1) + ".pt")).string());
      run_callbacks("on_model_save");
    }
    run_callbacks("on_fit_epoch_end");
    result.epochs_run = epoch + 1;
    if (patience_stop) {
      log_info("Stopping training early as no improvement observed in last " + std::to_string(a.patience) +
               " epochs. Best results observed at epoch " + std::to_string(best_epoch + 1) + ".");
    }
    if (patience_stop || stop) break;
  }
  if (epoch >= a.epochs) epoch = a.epochs - 1;
  const double hours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3600.0;
  if (a.verbose)
    log_info(std::to_string(result.epochs_run) + " epochs completed in " + fmt("%.3f", hours) + " hours.");
  std::error_code ec;
  for (const std::string& p : {last_pt, best_pt})
    if (fs::exists(p, ec)) strip_checkpoint(p);
  result.best_fitness = best_fitness;
  result.final_metrics = metrics;
  run_callbacks("on_train_end");
  return result;
}

TrainResult train(const TrainSettings& settings,
                  const std::map<std::string, std::vector<Trainer::Callback>>& callbacks) {
  if (settings.model.empty()) throw ValueError("training needs 'model': a checkpoint, a description or a stock name");
  YOLO start(settings.model);
  Trainer t(start, settings);
  for (const auto& [event, fns] : callbacks)
    for (const auto& fn : fns) t.add_callback(event, fn);
  return t.train();
}

}  // namespace orvane::detector
