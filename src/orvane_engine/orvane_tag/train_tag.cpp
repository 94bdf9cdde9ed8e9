/*
 * Trains the multi-label tag classifier from image records and leaves checkpoints, a CSV log and
 * the tag names in the save directory. Control runs from the tag vocabulary through samples, split
 * and loaders to the network and its optimizer, then into the epoch loop, which trains, validates,
 * saves and logs. One run object carries the options, network, optimizer and loss weights between
 * these steps, and each step relies on the fields filled by the earlier ones. The tag order is
 * fixed once at the start, and the label columns, loss weights, thresholds and saved names all
 * follow it.
 */
#include "orvane_engine/orvane_tag/train_tag.h"

#include <ATen/ATen.h>
#include <torch/cuda.h>
#include <torch/optim/adamw.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "common/device_name.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/heap.h"
#include "common/interrupt.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "detector/one_sample_batch.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_data/splits.h"
#include "orvane_engine/orvane_tag/tag_dataset.h"
#include "orvane_engine/orvane_tag/tag_samples.h"
#include "orvane_engine/orvane_tag/train_tag_detail.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_engine/training_utils/data_loader.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::orvane_tag {

using Clock = std::chrono::steady_clock;

namespace detail {

// Weighs each tag by negatives over positives, so rare tags pull harder on the loss. With 100
// samples and 4 positives the weight is 96 / 4 = 24, unless max_weight is lower. A tag without
// positives divides by 1 and gets n before the cap, and a tag on more than half of the samples is
// raised to 1. Each row needs at least num_tags values.
std::vector<float> positive_weights(const std::vector<std::vector<float>>& labels, size_t num_tags,
                                    double max_weight) {
  const float n = static_cast<float>(labels.size());
  std::vector<float> out(num_tags);
  for (size_t c = 0; c < num_tags; ++c) {
    float count = 0;
    for (const auto& row : labels) count += row[c];
    const float w = (n - count) / std::max(count, 1.0f);
    // Lower bound first, then the upper, as the tensor library clamps (a
    // maximum below 1 wins).
    out[c] = std::min(std::max(w, 1.0f), static_cast<float>(max_weight));
  }
  return out;
}

// Pools the counts of all tags and samples before taking one F1, so frequent tags dominate the
// score. Both vectors hold 0/1 values in the same order. For such counts the floor of 1.0 matters
// only at a zero denominator, where it gives 0. With tp 3, fp 1 and fn 2 the result is about
// 0.667.
double micro_f1(const std::vector<float>& predictions, const std::vector<float>& labels) {
  double tp = 0, fp = 0, fn = 0;
  for (size_t i = 0; i < predictions.size(); ++i) {
    const double p = predictions[i], y = labels[i];
    tp += p * y;
    fp += p * (1 - y);
    fn += (1 - p) * y;
  }
  const double precision = tp / std::max(tp + fp, 1.0);
  const double recall = tp / std::max(tp + fn, 1.0);
  return 2 * precision * recall / std::max(precision + recall, 1e-6);
}

}  // namespace detail

namespace {

const std::string kRule = rule_line("\u2500", 50);

void log(const LogFn& log_fn, const std::string& line) { log_line(log_fn, line); }

// Both sides must hold a sample: validate() divides by its number of batches and concatenates
// their outputs, which needs at least one batch, and training without samples would leave the
// starting weights unchanged.
void check_split(size_t n_train, size_t n_val) {
  if (n_train > 0 && n_val > 0) return;
  throw RuntimeError("Tag training needs at least one training and one validation sample; the split gave " +
                     std::to_string(n_train) + " training and " + std::to_string(n_val) +
                     " validation sample(s). Add tagged or background images.");
}

Value text_list(const std::vector<std::string>& items) {
  List l;
  for (const auto& s : items) l.items.emplace_back(s);
  return Value(std::move(l));
}

// The part every tag checkpoint shares: epoch, weights, tag names, input size.
Dict checkpoint_head(int64_t epoch, const torch::nn::Module& net, const std::vector<std::string>& tag_names,
                     int64_t input_size) {
  Dict d;
  d.set(Value("epoch"), Value(epoch));
  d.set(Value("model_state_dict"), Value(training_utils::state_dict_value(net)));
  d.set(Value("tag_names"), text_list(tag_names));
  d.set(Value("input_size"), Value(input_size));
  return d;
}

// The tensor is made contiguous first, because the pointer range below reads memory straight
// through and must meet the elements in row-major order. The vector is a copy, so it stays valid
// after the temporary tensor is gone.
std::vector<float> to_floats(const at::Tensor& t) {
  const at::Tensor c = t.to(at::kCPU, at::kFloat).contiguous();
  return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

using Loader = training_utils::DataLoader<TagDataset, std::function<TagItem(std::vector<TagItem>&&)>>;

// The call's state between its named steps.
struct Run {
  // Options and log function are held by reference, so both must outlive the run; train_with()
  // keeps them alive for the whole call. A null timing turns the measurements off.
  Run(const detail::TagOptions& options, const LogFn& log, detail::TrainTiming* t)
      : o(options), log_fn(log), timing(t) {}
  const detail::TagOptions& o;
  const LogFn& log_fn;
  detail::TrainTiming* timing;
  std::vector<std::string> tag_names;
  models::TagClassifier net{nullptr};
  // Empty until build_network(), as is the network above; the loss weights below are set later
  // still, from the training split.
  std::unique_ptr<torch::optim::AdamW> optim;
  at::Tensor pos_weight;
  // A last training batch of one sample that batch norm refuses is left out.
  detector::OneSampleBatches one_sample{[this] { log_line(log_fn, detector::kOneSampleBatchSkipped); }};
};

// validate() fills everything but train_loss, which run_epochs() adds afterwards.
struct EpochResult {
  double train_loss = 0, val_loss = 0, f1 = 0;
  at::Tensor logits, labels;  // validation, N_val x T, host memory
};

// Adds the running time of fn to the compute total, or just runs fn when no timing is wanted. Both
// callers read the loss with item() inside fn, which waits for queued GPU work, so the time covers
// the computation and not merely its launch. Loading and copying batches stay outside.
template <typename Fn>
void timed(detail::TrainTiming* timing, Fn&& fn) {
  if (!timing) return fn();
  const auto t0 = Clock::now();
  fn();
  timing->compute_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
}

// Returns the plain mean of the batch losses: a short last batch weighs as much as a full one.
// Train mode is set on every call, because validate() leaves the network in eval mode.
double train_pass(Run& r, Loader& loader, int64_t epoch) {
  r.net->train();
  double sum = 0;
  size_t n = 0;
  auto it = loader.epoch(static_cast<uint64_t>(epoch));
  while (auto batch = it.next()) {
    check_interrupt();
    const at::Tensor images = batch->image.to(r.o.device, /*non_blocking=*/true);
    const at::Tensor labels = batch->label.to(r.o.device, /*non_blocking=*/true);
    double value = 0;
    // False means the batch was left out; it then adds nothing to the loss sum, the batch count or
    // the image count.
    const bool trained = r.one_sample.run(*r.net, images.size(0), [&] {
      timed(r.timing, [&] {
        const at::Tensor logits = r.net->forward(images);
        const at::Tensor loss = at::binary_cross_entropy_with_logits(logits, labels, {}, r.pos_weight);
        // backward() adds to the gradients already stored, so the previous batch's must be cleared
        // before it, and step() has to come after it.
        r.optim->zero_grad();
        loss.backward();
        r.optim->step();
        value = loss.item<double>();
      });
    });
    if (!trained) continue;
    if (r.timing) r.timing->train_images += images.size(0);
    sum += value;
    ++n;
  }
  // The mean over the batches trained (none when a lone sample was left out).
  return sum / static_cast<double>(std::max<size_t>(n, 1));
}

// Measures the network without changing its weights: eval mode stops dropout and makes batch norm
// use its stored statistics, and the guard keeps autograd from recording. The loss uses the same
// positive weights as training, so the two loss columns can be compared.
EpochResult validate(Run& r, Loader& loader) {
  EpochResult out;
  r.net->eval();
  at::NoGradGuard no_grad;
  std::vector<at::Tensor> preds, labels, logits;
  double sum = 0;
  auto it = loader.epoch(0);
  // No batch is skipped here, so the iterator's size, taken up front, can divide the loss sum.
  const size_t n = it.size();
  while (auto batch = it.next()) {
    check_interrupt();
    const at::Tensor images = batch->image.to(r.o.device, true);
    const at::Tensor y = batch->label.to(r.o.device, true);
    at::Tensor z;
    timed(r.timing, [&] {
      z = r.net->forward(images);
      sum += at::binary_cross_entropy_with_logits(z, y, {}, r.pos_weight).item<double>();
    });
    // One cut, score_thresh, serves all tags here, so the reported F1 does not reflect the
    // per-class thresholds stored by save_best(). Results move to host memory batch by batch, so
    // they do not pile up on the GPU.
    preds.push_back(at::gt(at::sigmoid(z), r.o.score_thresh).to(at::kFloat).cpu());
    labels.push_back(y.cpu());
    logits.push_back(z.cpu());
  }
  out.val_loss = sum / static_cast<double>(n);
  // Joined along the sample dimension, in the order of the batches; logits and labels keep
  // matching rows, which the threshold search needs.
  out.logits = at::cat(logits);
  out.labels = at::cat(labels);
  out.f1 = detail::micro_f1(to_floats(at::cat(preds)), to_floats(out.labels));
  return out;
}

// Writes to one fixed name, so best.pt stands for the latest epoch that improved. The thresholds
// come from this epoch's own validation logits and therefore belong to exactly these weights; the
// key is absent when the option is off.
void save_best(const Run& r, int64_t epoch, const EpochResult& res) {
  Dict d = checkpoint_head(epoch, *r.net, r.tag_names, r.o.input_size);
  d.set(Value("val_loss"), Value(res.val_loss));
  d.set(Value("val_f1"), Value(res.f1));
  if (r.o.per_class_thresh) {
    List th;
    // One threshold per column, in the order of tag_names, so a reader pairs the two lists by
    // position.
    for (double t : _per_class_thresholds(to_floats(res.logits), to_floats(res.labels), res.logits.size(0),
                                          static_cast<int64_t>(r.tag_names.size()))) {
      th.items.emplace_back(t);
    }
    d.set(Value("thresholds"), Value(std::move(th)));
  }
  training_utils::save_checkpoint(Value(std::move(d)), paths::join(r.o.save_dir, "best.pt"));
}

// The epoch number in the name keeps earlier periodic files of the run. These checkpoints hold
// only the shared head, without validation figures or thresholds.
void save_periodic(const Run& r, int64_t epoch) {
  training_utils::save_checkpoint(Value(checkpoint_head(epoch, *r.net, r.tag_names, r.o.input_size)),
                                  paths::join(r.o.save_dir, "checkpoint_ep" + std::to_string(epoch) + ".pt"));
}

// The fields must stay in the order of the header that train_with() writes. A row looks like
// 3,0.412345,0.398700,0.8123,12.5 and ends in CR LF, as the header does.
std::string csv_row(int64_t epoch, const EpochResult& res, double epoch_time) {
  return std::to_string(epoch) + "," + pytext::fixed(res.train_loss, 6) + "," + pytext::fixed(res.val_loss, 6) + "," +
         pytext::fixed(res.f1, 4) + "," + pytext::fixed(epoch_time, 1) + "\r\n";
}

// F1 is shown as a percentage here but as a fraction in the CSV: 0.8123 prints as 81.2%.
std::string epoch_line(int64_t epoch, int64_t epochs, const EpochResult& res, double epoch_time) {
  return "  Epoch " + pytext::rjust(std::to_string(epoch), 4) + "/" + std::to_string(epochs) + " | train " +
         pytext::fixed(res.train_loss, 4) + " | val " + pytext::fixed(res.val_loss, 4) + " | F1 " +
         pytext::fixed(100.0 * res.f1, 1) + "% | " + pytext::fixed(epoch_time, 1) + "s";
}

// Epochs count from 1, so the first one trains at the full base rate. With 10 epochs, epoch 6 gets
// half of it and epoch 10 about 2.4%; the rate stays above 0 because the angle stops short of pi.
double cosine_lr(double base, int64_t epoch, int64_t epochs) {
  return base * (1.0 + std::cos(M_PI * static_cast<double>(epoch - 1) / static_cast<double>(epochs))) / 2.0;
}

void set_lr(torch::optim::AdamW& optim, double lr) {
  for (auto& group : optim.param_groups()) group.options().set_lr(lr);
}

// The two datasets and their loaders (a loader keeps a reference to its
// dataset).
struct TagData {
  // Members are destroyed in reverse order, so the loaders go before the datasets they refer to.
  // Holding the datasets by pointer also keeps their addresses when this struct is moved.
  std::unique_ptr<TagDataset> train_ds, val_ds;
  std::unique_ptr<Loader> train_dl, val_dl;
};

// Samples (tagged, then background), the split, the datasets and loaders.
TagData prepare_data(const Run& r, const std::vector<data::ImageRecord>& images) {
  const detail::TagOptions& o = r.o;
  // The same seed drives the background draw, the split below and the loaders, so a run can be
  // repeated from it.
  TagSamples drawn = build_tag_samples(images, r.tag_names, o.neg_ratio, o.seed);
  log(r.log_fn, "  Samples       : " + std::to_string(drawn.positives.size()) + " tagged + " +
                    std::to_string(drawn.negatives.size()) + " background (negatives)");
  std::vector<TagSample> samples = std::move(drawn.positives);
  samples.insert(samples.end(), drawn.negatives.begin(), drawn.negatives.end());
  auto [train_part, val_part] =
      data::stable_split(samples, [](const TagSample& s) { return s.name; }, o.val_ratio, o.seed);
  // Checked before any dataset is built, and before train_with() creates the network or starts a
  // new log.
  check_split(train_part.size(), val_part.size());

  TagData d;
  // Only the training set is augmented; validation images stay the same in every epoch, which
  // keeps its scores comparable.
  d.train_ds = std::make_unique<TagDataset>(std::move(train_part), o.img_dir, o.input_size, r.tag_names, true);
  d.val_ds = std::make_unique<TagDataset>(std::move(val_part), o.img_dir, o.input_size, r.tag_names, false);

  training_utils::LoaderOptions opts;
  opts.batch_size = static_cast<size_t>(o.batch_size);
  opts.num_workers = static_cast<int>(o.num_workers);
  opts.seed = static_cast<uint64_t>(o.seed);
  const bool pin = o.device.is_cuda();  // page-locked batches only help copies to a GPU
  // pin is captured by value because the loaders keep this function after prepare_data() returns.
  std::function<TagItem(std::vector<TagItem>&&)> collate = [pin](std::vector<TagItem>&& items) {
    TagItem b = collate_tags(std::move(items));
    if (pin) {
      b.image = b.image.pin_memory();
      b.label = b.label.pin_memory();
    }
    return b;
  };
  // A copy of the options, so that shuffling is turned on for training alone.
  training_utils::LoaderOptions train_opts = opts;
  train_opts.shuffle = true;
  d.train_dl = std::make_unique<Loader>(*d.train_ds, collate, train_opts);
  d.val_dl = std::make_unique<Loader>(*d.val_ds, collate, opts);
  return d;
}

// The starting network on the training device, and its optimizer.
void build_network(Run& r, const detail::NetworkFactory& make_network) {
  const detail::TagOptions& o = r.o;
  r.net = make_network(r.tag_names, o.pretrained, o.save_dir, r.log_fn);
  // The network moves to the device before the optimizer is built, so the optimizer is given the
  // parameters that are really trained.
  r.net->to(o.device);
  log(r.log_fn,
      "  Parameters    : " + pytext::fixed(static_cast<double>(models::count_parameters(*r.net)) / 1e6, 1) + "M");
  // The weight decay is always passed: the library's own default differs.
  r.optim = std::make_unique<torch::optim::AdamW>(
      r.net->parameters(),
      torch::optim::AdamWOptions(o.lr).betas({0.9, 0.999}).eps(1e-8).weight_decay(o.weight_decay).amsgrad(false));
}

// Every epoch: train, validate, keep the best and periodic checkpoints,
// append the CSV row and (at 1 and every tenth) the epoch line.
void run_epochs(Run& r, TagData& d, const std::string& csv_path) {
  const detail::TagOptions& o = r.o;
  // Both start at the worst possible value, so that the first epoch has a real result to beat
  // neither in F1 nor in loss.
  double best_val = INFINITY, best_f1 = -1.0;
  for (int64_t e = 1; e <= o.epochs; ++e) {
    const auto t0 = Clock::now();
    // The rate is computed from the epoch number, not from the previous rate, and must be set
    // before the pass that uses it.
    set_lr(*r.optim, cosine_lr(o.lr, e, o.epochs));
    EpochResult res;
    const double train_loss = train_pass(r, *d.train_dl, e);
    res = validate(r, *d.val_dl);
    // validate() returned a fresh result, so the training loss is put in after that assignment;
    // set earlier, it would be overwritten.
    res.train_loss = train_loss;
    // The schedule steps here; the rate of the next epoch is set when it starts.
    const double epoch_time = std::chrono::duration<double>(Clock::now() - t0).count();
    // The time was taken before any checkpoint is written, so it covers training and validation
    // but not saving.
    if (r.timing) r.timing->total_seconds += epoch_time;

    if (detail::improves(res.f1, res.val_loss, best_f1, best_val)) {
      best_f1 = res.f1;
      best_val = res.val_loss;
      save_best(r, e, res);
    }
    if (e % o.checkpoint_every == 0) save_periodic(r, e);
    // One row appended and the file closed again: the log is complete up to
    // the last finished epoch whenever training stops.
    files::append_file(csv_path, csv_row(e, res, epoch_time));
    if (e % 10 == 0 || e == 1) log(r.log_fn, epoch_line(e, o.epochs, res, epoch_time));
  }
}

}  // namespace

namespace detail {

// Takes all options at once, so that the run works from one fixed set of values. Without a usable
// GPU, device keeps the default of TagOptions.
TagOptions read_tag_options() {
  TagOptions o;
  o.save_dir = config::get_str("TAG_SAVE_DIR");
  // DEVICE is looked at only when a CUDA GPU is usable.
  if (torch::cuda::is_available()) o.device = c10::Device(device_name::for_machine(config::get_str("DEVICE"), true));
  o.epochs = config::get_int("TAG_EPOCHS");
  o.checkpoint_every = config::get_int("TAG_CHECKPOINT_EVERY");
  o.batch_size = config::get_int("TAG_BATCH_SIZE");
  o.seed = config::get_int("RANDOM_SEED");
  o.neg_ratio = config::get_float("TAG_NEG_RATIO");
  o.val_ratio = config::get_float("VAL_RATIO");
  o.input_size = config::get_int("INPUT_SIZE");
  o.img_dir = config::get_str("IMG_DIR");
  o.num_workers = config::get_int("NUM_WORKERS");
  o.pretrained = config::get_bool("TAG_PRETRAINED");
  o.lr = config::get_float("TAG_LR");
  o.weight_decay = config::get_float("TAG_WEIGHT_DECAY");
  o.pos_weight_max = config::get_float("TAG_POS_WEIGHT_MAX");
  o.score_thresh = config::get_float("TAG_SCORE_THRESH");
  o.per_class_thresh = config::get_bool("TAG_PER_CLASS_THRESH");
  return o;
}

// Runs the whole training with a network supplied by the caller and returns the path of the best
// checkpoint, or nothing when the records carry no tags. In that case the save directory has been
// made, but no file is written to it here.
std::optional<std::string> train_with(const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                                      const NetworkFactory& make_network, TrainTiming* timing) {
  retain_freed_memory();  // every step frees and reallocates its activations
  log(log_fn, "\n" + kRule);
  log(log_fn, "  TAG MODEL \u2014 EfficientNet-B0 Multi-label");
  log(log_fn, kRule);

  const TagOptions o = read_tag_options();
  Run r(o, log_fn, timing);
  files::make_dirs(o.save_dir);
  r.tag_names = get_tag_names_from_xml(images);
  log(log_fn, "  Tags found  : " + pytext::repr_texts(r.tag_names));
  if (r.tag_names.empty()) {
    log(log_fn, "  No tags found \u2014 skipping tag model.");
    return std::nullopt;
  }

  // Data comes before the network, so a split that leaves one side empty throws before a model is
  // built.
  TagData d = prepare_data(r, images);
  log(log_fn, "  Train samples : " + std::to_string(d.train_ds->size()) + " | Val samples: " +
                    std::to_string(d.val_ds->size()));
  log(log_fn, "  Num tags      : " + std::to_string(r.tag_names.size()));
  build_network(r, make_network);

  const auto start = Clock::now();
  const std::string best_path = paths::join(o.save_dir, "best.pt");
  const std::string names_path = paths::join(o.save_dir, "tag_names.json");
  const std::string csv_path = paths::join(o.save_dir, "train_log.csv");
  files::write_file(names_path, pytext::json_dumps(text_list(r.tag_names)));
  // The header goes in before the first epoch, because run_epochs() only appends rows.
  files::write_file(csv_path, "epoch,train_loss,val_loss,val_f1,epoch_time\r\n");
  std::vector<std::vector<float>> train_labels;
  // Only the training split sets the loss weights; validation labels have no influence on them.
  for (const TagSample& s : d.train_ds->samples) train_labels.push_back(s.label);
  const std::vector<float> pw = positive_weights(train_labels, r.tag_names.size(), o.pos_weight_max);
  // One weight per tag, spread over the rows of a batch by broadcasting. It must be on the
  // training device and set before the epochs start, since both passes use it.
  r.pos_weight = at::tensor(pw, at::kFloat).to(o.device);

  run_epochs(r, d, csv_path);

  // Cut to whole seconds, so the duration prints without a fraction.
  const double elapsed = std::floor(std::chrono::duration<double>(Clock::now() - start).count());
  log(log_fn, "\n  Tag training complete | Time: " + pytext::timedelta_str(elapsed));
  log(log_fn, "  Best model \u2192 " + best_path);
  log(log_fn, "  Tag names  \u2192 " + names_path);
  return best_path;
}

}  // namespace detail

// Supplies the warm-start network to train_with() and asks for no timing.
std::optional<std::string> train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn) {
  return detail::train_with(images, log_fn, [](const std::vector<std::string>& names, bool pretrained,
                                               const std::string& save_dir, const LogFn& log) {
    return warm_start::init_tag(names, pretrained, save_dir, log);
  });
}

}  // namespace orvane::orvane_tag
