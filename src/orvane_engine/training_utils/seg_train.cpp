/*
 * Trains one segmentation network from start to finish and returns the path of its best
 * checkpoint. A Run object carries the shared state through the steps, whose order matters: the
 * settings step fixes the class count and creates the folder, the data step makes the loaders, and
 * the model step sizes the learning rate schedule from the training loader. Each epoch then
 * trains, validates, writes its table row and saves checkpoints as due. The mean IoU from
 * validation alone decides which epoch is kept as best.
 */
#include "orvane_engine/training_utils/seg_train.h"

#include <ATen/ATen.h>
#include <ATen/autocast_mode.h>
#include <torch/cuda.h>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "common/csv.h"
#include "common/device_name.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/interrupt.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "detector/one_sample_batch.h"
#include "orvane_engine/orvane_data/splits.h"
#include "orvane_engine/progress/progress.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_engine/training_utils/data_loader.h"
#include "orvane_engine/training_utils/free_gpu.h"
#include "orvane_engine/training_utils/schedule.h"
#include "orvane_engine/training_utils/seg_loss.h"

namespace orvane::training_utils {
namespace {

using Clock = std::chrono::steady_clock;
using SegLoader = DataLoader<SegDatasetBase, SegBatch (*)(std::vector<SegSample>&&)>;

const std::string kRule = rule_line("-", 50);

std::string int_text(int64_t v) { return std::to_string(v); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Mixed precision for the forward pass, on CUDA only; a no-op elsewhere.
class CudaAutocast {
 public:
  // The destructor switches autocast off rather than back to an earlier state, so these scopes
  // must not be nested.
  explicit CudaAutocast(bool on) : on_(on) {
    if (on_) at::autocast::set_enabled(true);
  }
  ~CudaAutocast() {
    if (on_) {
      at::autocast::set_enabled(false);
      // Autocast caches half-precision copies of the weights; they must go before the optimizer
      // changes the weights, or a later pass could use stale ones.
      at::autocast::clear_cache();
    }
  }
  CudaAutocast(const CudaAutocast&) = delete;
  CudaAutocast& operator=(const CudaAutocast&) = delete;

 private:
  bool on_;
};

// Dynamic loss scaling for half-precision gradients (CUDA only): skips the
// step when a gradient overflowed and halves the scale; doubles it after
// 2000 clean steps. Disabled, it passes loss and step through.
class LossScaler {
 public:
  explicit LossScaler(bool enabled) : enabled_(enabled) {}
  // Multiplying the loss multiplies every gradient by the same factor, which keeps small
  // half-precision gradients from rounding to zero. step() must undo it with the same scale_, so
  // each scaled backward pass is followed by one step().
  at::Tensor scale(const at::Tensor& loss) const { return enabled_ ? loss * scale_ : loss; }
  void step(torch::optim::AdamW& optim, const std::vector<at::Tensor>& params) {
    if (!enabled_) {
      optim.step();
      return;
    }
    bool found_inf = false;
    for (const auto& p : params) {
      if (!p.grad().defined()) continue;
      // Unscales in place, so that AdamW sees true gradients: 32768 at a scale of 65536 becomes
      // 0.5. An infinite or NaN gradient stays so and is caught by the next check.
      p.grad().mul_(1.0 / scale_);
      if (!at::isfinite(p.grad()).all().item<bool>()) found_inf = true;
    }
    if (!found_inf) optim.step();
    if (found_inf) {
      // A first overflow takes the scale from 65536 to 32768. The weights and the optimizer's
      // state are left untouched for this batch, and the count of clean steps starts again, so
      // only an unbroken series raises the scale.
      scale_ *= 0.5;
      clean_steps_ = 0;
    } else if (++clean_steps_ == 2000) {
      scale_ *= 2.0;
      clean_steps_ = 0;
    }
  }

 private:
  bool enabled_;
  double scale_ = 65536.0;
  int clean_steps_ = 0;
};

// The loop's state between its named steps.
struct Run {
  Run(const SegTrainArgs& args, LogFn log_fn) : a(args), log(std::move(log_fn)) {}
  // A reference, so the arguments must outlive the run.
  const SegTrainArgs& a;
  LogFn log;
  size_t num_classes = 0;
  // Declared before the loaders built on them: members are destroyed in reverse order, so the
  // loaders go first.
  std::unique_ptr<SegDatasetBase> tr_ds, va_ds;
  std::unique_ptr<SegLoader> tr_dl, va_dl;
  c10::Device device{c10::kCPU};
  bool cuda = false;
  models::HRNetSegModel model{nullptr};
  std::vector<at::Tensor> params;
  std::unique_ptr<torch::optim::AdamW> optim;
  LrLambda lr_lambda;
  int64_t sched_step = 0;
  std::unique_ptr<LossScaler> scaler;
  // A last training batch of one sample that batch norm refuses is left out.
  detector::OneSampleBatches one_sample{[this] { log(detector::kOneSampleBatchSkipped); }};
  std::string best_path;
  // Below any possible mean IoU, so the first epoch is saved even when it scores 0.
  double best_miou = -1.0;
  Clock::time_point start;
  files::GrowingFile csv;  // the per-epoch table, a row written as each epoch ends
};

// Runs before the folder is created, so bad arguments leave nothing on disk.
void check_args(const SegTrainArgs& a) {
  if (a.epochs < 1) {
    throw ValueError("epochs must be at least 1 (got " + int_text(a.epochs) +
                     "): no epoch would run and no checkpoint would be written");
  }
  if (a.batch_size < 1) {
    throw ValueError("batch_size should be a positive integer value, but got batch_size=" + int_text(a.batch_size));
  }
}

// Does more than log: build_model and validate need the num_classes set here, and the sidecar,
// table and checkpoints need the folder.
void log_settings(Run& r) {
  const SegTrainArgs& a = r.a;
  r.log("\n" + kRule);
  r.log("  " + a.title);
  r.log(kRule);
  r.num_classes = a.classes.size();
  files::make_dirs(a.save_dir);
  r.log("  Classes      : " + pytext::repr_texts(a.classes));
  r.log("  Input size   : " + int_text(a.input_size));
  r.log("  Batch        : " + int_text(a.batch_size));
  r.log("  Epochs       : " + int_text(a.epochs));
  r.log("  LR / WD      : " + pytext::float_str(a.lr) + " / " + pytext::float_str(a.weight_decay));
  r.log("  Save dir     : " + a.save_dir);
}

void build_data(Run& r, const std::vector<data::ImageRecord>& images) {
  const SegTrainArgs& a = r.a;
  const std::set<std::string> wanted(a.classes.begin(), a.classes.end());
  std::vector<const data::ImageRecord*> eligible;
  for (const auto& rec : images) {
    for (const std::string* label : record_labels(rec, a.ann_key)) {
      if (wanted.count(*label)) {
        // Stores a pointer into images, which must stay unchanged while the datasets are in use.
        // The break keeps a record with several wanted labels from being listed more than once.
        eligible.push_back(&rec);
        break;
      }
    }
  }
  if (eligible.size() < 2) {
    throw RuntimeError("Not enough images with target " + a.ann_key + " classes (" +
                       std::to_string(eligible.size()) + "). Need >= 2.");
  }
  auto [tr_imgs, va_imgs] = data::stable_split(
      eligible, [](const data::ImageRecord* rec) { return rec->name; }, a.val_ratio, a.seed);
  r.log("  Train images : " + std::to_string(tr_imgs.size()));
  r.log("  Val images   : " + std::to_string(va_imgs.size()));
  r.tr_ds = a.make_dataset(tr_imgs, true);
  r.va_ds = a.make_dataset(va_imgs, false);
  // With a batch size of 4, 9 training images give two full batches and leave one image out of the
  // epoch, while 7 images give batches of 4 and 3.
  const auto bs = static_cast<size_t>(a.batch_size);
  // A last short batch is dropped only while two full batches remain.
  const bool drop_last = r.tr_ds->size() >= 2 * bs;
  // A negative worker count is treated as 0.
  const int workers = static_cast<int>(std::max<int64_t>(0, a.num_workers));
  const auto seed = static_cast<uint64_t>(a.seed);
  r.tr_dl = std::make_unique<SegLoader>(*r.tr_ds, &collate_seg,
                                        LoaderOptions{.batch_size = bs, .shuffle = true, .drop_last = drop_last,
                                                      .num_workers = workers, .seed = seed});
  r.va_dl = std::make_unique<SegLoader>(*r.va_ds, &collate_seg,
                                        LoaderOptions{.batch_size = bs, .shuffle = false, .drop_last = false,
                                                      .num_workers = workers, .seed = seed});
  if (r.tr_dl->num_batches() == 0) {
    throw RuntimeError("Training would run ZERO iterations: " + std::to_string(r.tr_ds->size()) +
                       " train image(s) with batch_size=" + int_text(a.batch_size) +
                       ". Add images or lower the head's batch size (e.g. --set POLYGON_SEG_BATCH_SIZE=2).");
  }
}

void build_model(Run& r) {
  const SegTrainArgs& a = r.a;
  r.cuda = false;
  r.device = c10::Device(c10::kCPU);
  // The device preference is consulted only when CUDA is available; otherwise the run stays on the
  // CPU whatever was asked for.
  if (torch::cuda::is_available()) {
    r.device = c10::Device(device_name::for_machine(a.device_pref, true));
    r.cuda = r.device.is_cuda();
  }
  r.log("  Device       : " + r.device.str());
  r.model = a.init_model ? a.init_model()
                         : models::HRNetSegModel(a.backbone, static_cast<int64_t>(r.num_classes), a.pretrained, r.log);
  r.model->to(r.device);
  r.log("  Params       : " + pytext::fixed(static_cast<double>(models::count_parameters(*r.model)) / 1000000.0, 1) + "M");
  r.params = r.model->parameters();
  // The weight decay is always passed: the library's own default differs.
  r.optim = std::make_unique<torch::optim::AdamW>(
      r.params, torch::optim::AdamWOptions(a.lr).weight_decay(a.weight_decay));
  // The schedule counts batches, not epochs: 50 epochs of 200 batches make 10000 steps. This needs
  // the training loader, so build_data has to come first.
  const int64_t total_iters = a.epochs * std::max<int64_t>(1, static_cast<int64_t>(r.tr_dl->num_batches()));
  r.lr_lambda = make_warmup_cosine(total_iters, a.warmup_iters);
  r.sched_step = 0;
  // Set by hand because the first batch trains before sched_step is first called; without this it
  // would run at the full base rate instead of the schedule's value for step 0.
  r.optim->param_groups()[0].options().set_lr(a.lr * r.lr_lambda(0));
  r.scaler = std::make_unique<LossScaler>(r.cuda);
}

double current_lr(const Run& r) { return r.optim->param_groups()[0].options().get_lr(); }

// Computes the rate afresh from the base rate, so the factors do not pile up. It runs once per
// trained batch, after the optimizer step, and also when LossScaler held that step back because of
// an overflow.
void sched_step(Run& r) {
  ++r.sched_step;
  r.optim->param_groups()[0].options().set_lr(r.a.lr * r.lr_lambda(r.sched_step));
}

// Moves a batch to the training device (through pinned memory on CUDA).
at::Tensor to_device(const Run& r, const at::Tensor& t) {
  if (!r.cuda) return t;
  // A non-blocking copy can run alongside this thread only when the host memory is pinned, hence
  // the pin first.
  return t.pin_memory().to(r.device, /*non_blocking=*/true);
}

// Runs fn(images, masks) on every batch of `dl`'s epoch `ep`, on the
// training device, with the interrupt check before each batch.
template <typename Fn>
void for_each_batch(const Run& r, const SegLoader& dl, int64_t ep, Fn&& fn) {
  auto it = dl.epoch(static_cast<uint64_t>(ep));
  for (;;) {
    check_interrupt();
    auto batch = it.next();
    if (!batch) break;
    fn(to_device(r, batch->images), to_device(r, batch->masks));
  }
}

struct TrainStats {
  double loss = 0, bce = 0, dice = 0;
};

// Returns averages per sample, not per batch. Losses of 1.0 on 4 images and 0.4 on 2 images give
// (4.0 + 0.8) / 6 = 0.8, where a plain mean of the batches would give 0.7.
TrainStats train_epoch(Run& r, int64_t ep) {
  const SegTrainArgs& a = r.a;
  // Needed every epoch, because validate leaves the network in evaluation mode.
  r.model->train();
  TrainStats s;
  int64_t n_seen = 0;
  for_each_batch(r, *r.tr_dl, ep, [&](const at::Tensor& img, const at::Tensor& mask) {
    const auto bs = img.size(0);
    LossParts parts;
    const bool trained = r.one_sample.run(*r.model, bs, [&] {
      // Without this, backward would add to the previous batch's gradients. Parameters that get no
      // gradient this time stay undefined, and LossScaler passes over them.
      for (auto& p : r.params) p.mutable_grad() = at::Tensor();  // released, not zero-filled
      {
        // The scope ends before backward, which runs outside autocast; bce_dice_loss suspends it
        // for its own arithmetic.
        CudaAutocast amp(r.cuda);
        const at::Tensor logits = r.model->forward(img);
        parts = bce_dice_loss(logits, mask, a.bce_w, a.dice_w);
      }
      r.scaler->scale(parts.loss).backward();
      r.scaler->step(*r.optim, r.params);
    });
    // A batch left out moves neither the schedule nor the averages; its loss parts were never
    // filled, so they must not be read.
    if (!trained) return;
    sched_step(r);
    s.loss += parts.loss.item<double>() * static_cast<double>(bs);
    s.bce += parts.bce.item<double>() * static_cast<double>(bs);
    s.dice += parts.dice.item<double>() * static_cast<double>(bs);
    n_seen += bs;
  });
  // If every batch was left out, the divisor of 1 gives averages of 0 instead of a division by
  // zero.
  const auto n = static_cast<double>(std::max<int64_t>(1, n_seen));
  s.loss /= n;
  s.bce /= n;
  s.dice /= n;
  return s;
}

struct ValStats {
  double loss = 0;
  std::vector<double> iou;  // NaN: the class has no IoU
  double miou = 0;
};

// Adds up intersections and unions over the whole validation set before dividing. Batches with 10
// of 10 and 0 of 90 pixels give 10 / 100 = 0.1, not the 0.5 that averaging their ratios would
// give. The loss is averaged per sample, as in train_epoch.
ValStats validate(Run& r, int64_t ep) {
  const SegTrainArgs& a = r.a;
  r.model->eval();
  torch::NoGradGuard no_grad;
  ValStats s;
  int64_t seen = 0;
  const auto C = static_cast<int64_t>(r.num_classes);
  at::Tensor inter_sum = at::zeros({C}, at::TensorOptions().dtype(at::kFloat).device(r.device));
  at::Tensor union_sum = at::zeros({C}, at::TensorOptions().dtype(at::kFloat).device(r.device));
  for_each_batch(r, *r.va_dl, ep, [&](const at::Tensor& img, const at::Tensor& mask) {
    at::Tensor logits, loss;
    {
      CudaAutocast amp(r.cuda);
      logits = r.model->forward(img);
      loss = bce_dice_loss(logits, mask, a.bce_w, a.dice_w).loss;
    }
    const auto bs = img.size(0);
    s.loss += loss.item<double>() * static_cast<double>(bs);
    seen += bs;
    // The logits may be half precision under autocast, so they are widened before the sigmoid and
    // the threshold.
    const at::Tensor probs = at::sigmoid(logits.to(at::kFloat));
    auto [bi, bu] = iou_stats(probs, mask.to(at::kFloat), a.val_thresh);
    inter_sum += bi;
    union_sum += bu;
  });
  s.loss /= static_cast<double>(std::max<int64_t>(1, seen));
  // The raw pointers below need a flat array in host memory, and these two tensors must stay alive
  // while the pointers are read.
  const at::Tensor inter = inter_sum.to(at::kCPU).contiguous();
  const at::Tensor uni = union_sum.to(at::kCPU).contiguous();
  const float* ip = inter.data_ptr<float>();
  const float* up = uni.data_ptr<float>();
  double sum = 0;
  int64_t valid = 0;
  for (int64_t c = 0; c < C; ++c) {
    // A class with neither a target nor a prediction anywhere has no IoU
    // (not a perfect one): it stays out of the mean.
    if (up[c] > 0) {
      const double v = static_cast<double>(ip[c] / up[c]);
      s.iou.push_back(v);
      sum += v;
      ++valid;
    } else {
      // The placeholder keeps position c matched to class c, which the table row and the epoch
      // line rely on.
      s.iou.push_back(std::numeric_limits<double>::quiet_NaN());
    }
  }
  // IoUs of 0.8 and 0.6 beside one NaN class give 0.7. With no valid class the result is 0, a
  // number that can still be compared with the best so far.
  s.miou = valid ? sum / static_cast<double>(valid) : 0.0;
  return s;
}

// The column order here must match write_row, which adds its values by position. Two classes make
// 10 columns: six fixed, two IoUs, the rate and the time.
void open_csv(Run& r) {
  const std::string path = paths::join(r.a.save_dir, r.a.csv_name);
  r.csv = files::GrowingFile(path, /*append=*/false);
  std::vector<std::string> header{"epoch", "train_loss", "train_bce", "train_dice", "val_loss", "val_mIoU"};
  for (const auto& c : r.a.classes) header.push_back("val_iou_" + c);
  header.push_back("lr");
  header.push_back("elapsed_s");
  r.csv.write(csv::row(header));
}

// The elapsed time counts from the start of the run, not of the epoch, and includes validation.
void write_row(Run& r, int64_t ep, const TrainStats& t, const ValStats& v, double cur_lr, double elapsed) {
  std::vector<std::string> row{int_text(ep), pytext::fixed(t.loss, 4), pytext::fixed(t.bce, 4), pytext::fixed(t.dice, 4),
                               pytext::fixed(v.loss, 4), pytext::fixed(v.miou, 4)};
  for (double iou : v.iou) row.push_back(pytext::fixed(iou, 4));
  row.push_back(pytext::sci(cur_lr, 2));
  row.push_back(pytext::fixed(elapsed, 1));
  r.csv.write(csv::row(row));
}

void log_epoch(Run& r, int64_t ep, const TrainStats& t, const ValStats& v, double cur_lr) {
  std::string per_class;
  for (size_t c = 0; c < v.iou.size(); ++c) {
    if (c) per_class += " ";
    per_class += r.a.classes[c] + "=" + pytext::fixed(v.iou[c], 3);
  }
  r.log("  Epoch " + pytext::rjust(int_text(ep), 3) + "/" + int_text(r.a.epochs) + " | train " + pytext::fixed(t.loss, 4) +
        " (bce " + pytext::fixed(t.bce, 4) + " dice " + pytext::fixed(t.dice, 4) + ") | val " + pytext::fixed(v.loss, 4) + " | mIoU " +
        pytext::fixed(v.miou, 4) + " | per-class " + per_class + " | lr " + pytext::sci(cur_lr, 2));
}

Dict checkpoint_config(const SegTrainArgs& a) {
  Dict config;
  config.set("backbone", a.backbone);
  config.set("num_classes", static_cast<int64_t>(a.classes.size()));
  List classes;
  for (const auto& c : a.classes) classes.items.emplace_back(c);
  config.set("classes", classes);
  config.set("input_size", a.input_size);
  // Set after the fixed entries, so a head's own value is added without this function knowing its
  // key.
  for (const auto& [k, v] : a.ckpt_config_extra.items) config.set(k, v);
  return config;
}

// Each new best goes to the same path. The config beside the weights records the backbone and the
// class order, which gives the output channels their meaning.
void save_best(Run& r, int64_t ep, double miou) {
  Dict payload;
  payload.set("state_dict", state_dict_value(*r.model));
  payload.set("config", checkpoint_config(r.a));
  payload.set("best_miou", miou);
  payload.set("epoch", ep);
  save_checkpoint(Value(std::move(payload)), r.best_path);
}

std::string periodic_name(const std::string& prefix, int64_t ep) {
  char num[32];
  // Pads to four digits, so names sort in epoch order up to 9999: epoch 20 becomes 0020. Longer
  // numbers keep all their digits, and the buffer has room for any 64-bit value.
  std::snprintf(num, sizeof num, "%04lld", static_cast<long long>(ep));
  return prefix + num + ".pt";
}

// Unlike the best checkpoint, this one holds no config, so backbone and classes must be known from
// elsewhere.
void save_periodic(Run& r, int64_t ep, double miou) {
  Dict payload;
  payload.set("state_dict", state_dict_value(*r.model));
  payload.set("epoch", ep);
  payload.set("mIoU", miou);
  save_checkpoint(Value(std::move(payload)), paths::join(r.a.save_dir, periodic_name(r.a.periodic_prefix, ep)));
}

}  // namespace

std::string train_seg_model(const std::vector<data::ImageRecord>& images, const SegTrainArgs& args) {
  check_args(args);
  retain_freed_memory();  // every step frees and reallocates its activations
  Run r{args, args.log_fn ? args.log_fn : LogFn([](const std::string& s) { log_line({}, s); })};
  log_settings(r);
  build_data(r, images);
  build_model(r);

  if (!args.sidecar_name.empty()) {
    // The list keeps the order of the output channels, so entry i names channel i. It is written
    // once data and model are ready, before the first epoch.
    List names;
    for (const auto& c : args.classes) names.items.emplace_back(c);
    pytext::JsonOptions opts;
    opts.indent = 2;
    const std::string sidecar = paths::join(args.save_dir, args.sidecar_name);
    files::write_file(sidecar, pytext::json_dumps(Value(names), opts));
  }
  r.best_path = paths::join(args.save_dir, args.best_name);
  r.best_miou = -1.0;
  r.start = Clock::now();
  open_csv(r);

  for (int64_t ep = 1; ep <= args.epochs; ++ep) {
    const TrainStats t = train_epoch(r, ep);
    const ValStats v = validate(r, ep);
    const double elapsed = seconds_since(r.start);
    // Read after the epoch's last schedule step, so the logged rate is the one the next batch
    // would use.
    const double cur_lr = current_lr(r);
    write_row(r, ep, t, v, cur_lr, elapsed);
    log_epoch(r, ep, t, v, cur_lr);
    if (!args.head_key.empty()) {
      progress::emit(r.log, "EPOCH", {{"head", Value(args.head_key)}, {"epoch", Value(ep)}, {"total", Value(args.epochs)}});
    }
    // Strictly greater, so on a tie the earlier epoch's checkpoint stays.
    if (v.miou > r.best_miou) {
      r.best_miou = v.miou;
      save_best(r, ep, v.miou);
      r.log("    + best mIoU " + pytext::fixed(r.best_miou, 4) + " -> " + r.best_path);
    }
    // The test for 0 comes first because a remainder by 0 is undefined. With 20, a run of 50
    // epochs saves at 20 and 40.
    if (args.save_every != 0 && ep % args.save_every == 0) save_periodic(r, ep, v.miou);
  }
  r.csv.close();

  const double total_s = std::floor(seconds_since(r.start));
  r.log("\n  " + args.name + " training complete | Time: " + pytext::timedelta_str(total_s));
  r.log("  Best mIoU    : " + pytext::fixed(r.best_miou, 4));
  r.log("  Best ckpt    : " + r.best_path);
  if (!args.sidecar_name.empty()) r.log("  Classes JSON : " + paths::join(args.save_dir, args.sidecar_name));

  const std::string best_path = r.best_path;
  // Release the loop's tensors before the GPU cache is emptied.
  r.tr_dl.reset();
  r.va_dl.reset();
  r.optim.reset();
  r.params.clear();
  // The optimizer, the parameter list and the model share the same tensors, whose memory is freed
  // only when the last holder lets go.
  r.model = nullptr;
  r.scaler.reset();
  _free_gpu();
  return best_path;
}

}  // namespace orvane::training_utils
