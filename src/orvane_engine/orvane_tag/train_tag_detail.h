// The tag trainer with its collaborators open: the starting network comes
// from a factory (the run uses the warm start), and the caller may collect
// timing figures. For tests and the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <c10/core/Device.h>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_infer/models/models.h"

namespace orvane::orvane_tag::detail {

// Every knob the tag trainer uses, read from the configuration store once,
// when a training starts.
struct TagOptions {
  std::string save_dir;             // TAG_SAVE_DIR
  c10::Device device{c10::kCPU};    // DEVICE when a CUDA GPU is usable, else the CPU
  int64_t epochs = 0;               // TAG_EPOCHS: epochs and period of the cosine schedule
  int64_t checkpoint_every = 0;     // TAG_CHECKPOINT_EVERY
  int64_t batch_size = 0;           // TAG_BATCH_SIZE
  int64_t seed = 0;                 // RANDOM_SEED: negative draw, split and loader order
  double neg_ratio = 0;             // TAG_NEG_RATIO
  double val_ratio = 0;             // VAL_RATIO
  int64_t input_size = 0;           // INPUT_SIZE
  std::string img_dir;              // IMG_DIR
  int64_t num_workers = 0;          // NUM_WORKERS
  bool pretrained = true;           // TAG_PRETRAINED
  double lr = 0;                    // TAG_LR
  double weight_decay = 0;          // TAG_WEIGHT_DECAY
  double pos_weight_max = 0;        // TAG_POS_WEIGHT_MAX
  double score_thresh = 0;          // TAG_SCORE_THRESH
  bool per_class_thresh = false;    // TAG_PER_CLASS_THRESH
};

// The options from the store as it is now (TypeError for a knob of the
// wrong kind; the ranges are checked once the dataset is known to hold tags).
TagOptions read_tag_options();

// (tag names, pretrained, save_dir, log_fn) -> the starting network, on the CPU.
using NetworkFactory = std::function<models::TagClassifier(const std::vector<std::string>&, bool,
                                                           const std::string&, const LogFn&)>;

// Where the time of a call went.
struct TrainTiming {
  double total_seconds = 0;    // the epochs, from the first to the last batch
  double compute_seconds = 0;  // forward, loss, backward and optimizer step (validation: forward and loss)
  int64_t train_images = 0;    // images through the training passes
};

std::optional<std::string> train_with(const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                                      const NetworkFactory& make_network, TrainTiming* timing = nullptr);

// The positive weight of every tag: (n - count) / max(count, 1) over the
// rows of the n x T label matrix, clamped to [1, max_weight].
std::vector<float> positive_weights(const std::vector<std::vector<float>>& labels, size_t num_tags,
                                    double max_weight);

// Micro-F1 of 0/1 predictions against 0/1 labels (flat, equal lengths).
double micro_f1(const std::vector<float>& predictions, const std::vector<float>& labels);

// Whether an epoch becomes the best: a higher F1, or an equal F1 with a
// lower validation loss.
inline bool improves(double f1, double val_loss, double best_f1, double best_val) {
  return f1 > best_f1 || (f1 == best_f1 && val_loss < best_val);
}

}  // namespace orvane::orvane_tag::detail
