// Training of detection and segmentation models on a YOLO dataset folder
// (dataset.yaml + images/ + labels/), with per-epoch validation, a run
// folder <project>/<name>/ holding weights/{best,last}.pt, results.csv and
// args.yaml, and callbacks at fixed points of the loop.
//
//   YOLO start("yolov8n.pt");                       // or a .yaml / checkpoint
//   Trainer t(start, train_settings(kwargs));       // or a TrainSettings
//   t.add_callback(TrainEvent::FitEpochEnd, [](Trainer& tr) { ... tr.epoch ... });
//   TrainResult r = t.train();
//
// A start made from a checkpoint is "pretrained": the model is rebuilt from
// its description with the dataset's class count and every tensor whose
// name and shape match is copied over. Any other start trains from fresh
// weights.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/value.h"
#include "detector/yolo.h"

namespace orvane::detector {

struct TrainSettings {
  std::string model;           // start for train(settings); informational with a Trainer
  std::string data;            // dataset.yaml
  int epochs = 100;
  int imgsz = 640;             // rounded up to a multiple of the largest stride
  int batch = 16;              // > 0
  int workers = 8;             // threads assembling batches (at most batch and the CPU count)
  bool cache = false;          // keep decoded images in memory ("ram"/"disk" both mean memory)
  double lr0 = 0.01;           // ignored with optimizer "auto", as the log says
  double lrf = 0.01;           // final lr = lr0 * lrf, reached linearly
  double momentum = 0.937;     // SGD momentum / Adam beta1
  double weight_decay = 5e-4;  // scaled by batch x accumulation / nbs
  double warmup_epochs = 3.0;
  double warmup_momentum = 0.8;
  double warmup_bias_lr = 0.1;
  int nbs = 64;                // nominal batch size: gradients accumulate up to it
  int patience = 100;          // stop when epoch - best epoch >= patience; <= 0: never
  bool amp = true;             // mixed precision on CUDA devices; always off on the CPU
  std::string device;          // "cpu", "cuda", "cuda:N", "N"; empty: CUDA when usable
  std::string project;         // default "runs/detect" or "runs/segment"
  std::string name = "train";
  bool exist_ok = false;       // false: a taken name becomes name2, name3, ...
  bool augment = true;         // false: training images are only letterboxed
  bool val = true;             // false: validate only after the last epoch
  bool save = true;            // write checkpoints
  int save_period = -1;        // > 0: also weights/epoch{N}.pt every N epochs
  bool verbose = true;
  int64_t seed = 0;
  bool overlap_mask = true;    // segment: one index map per image instead of a mask per object
  int mask_ratio = 4;          // segment: masks rasterised at imgsz / mask_ratio
  std::string optimizer = "auto";  // "auto", "SGD", "AdamW" (also "Adam")
  double mosaic = 1.0;         // probability of a mosaic per training image
  int close_mosaic = 10;       // mosaic off for the last N epochs
  bool retina_masks = false;   // recorded for prediction; training is unaffected
  double box = 7.5, cls = 0.5, dfl = 1.5;  // loss gains
  double hsv_h = 0.015, hsv_s = 0.7, hsv_v = 0.4;
  double degrees = 0.0, translate = 0.1, scale = 0.5, shear = 0.0;
  double fliplr = 0.5, flipud = 0.0;
  double conf = 0.001, iou = 0.7;  // validation NMS
  int max_det = 300;
};

// The optimizers the trainer builds, as the `optimizer` setting names them
// ("auto" picks one from the run's length).
const std::vector<std::string>& optimizer_names();

// Reads one keyword value into its setting, with the conversions and
// refusals of train_settings (a list imgsz takes its largest entry, a device
// may be an integer, and so on). ValueError for a value of the wrong kind or
// a key that is no setting.
void read_setting(TrainSettings& s, const std::string& key, const Value& value);

// Settings from keyword values as the host passes them (bools, ints,
// floats, texts, None). Every field of TrainSettings is a valid key; a few
// keys of the host's detector library that have no effect here ("plots",
// "rect", "pretrained", "cos_lr"=False, "single_cls"=False, "task") are
// accepted and ignored. ValueError names an unknown key or a value of the
// wrong kind.
TrainSettings train_settings(const Dict& kwargs);

// The settings as keyword values (what checkpoints store as train_args).
Dict settings_dict(const TrainSettings& s);

struct EpochMetrics {
  std::vector<std::string> keys;  // results.csv columns after "epoch"
  std::vector<double> values;
  double get(const std::string& key) const;
};

struct TrainResult {
  std::string save_dir;
  std::string best;   // weights/best.pt (may not exist when no epoch validated finitely)
  std::string last;   // weights/last.pt
  int epochs_run = 0;
  double best_fitness = 0;
  EpochMetrics final_metrics;
};

// The points of the loop where callbacks run.
enum class TrainEvent {
  TrainStart,       // "on_train_start"
  TrainEpochStart,  // "on_train_epoch_start"
  TrainEpochEnd,    // "on_train_epoch_end"
  FitEpochEnd,      // "on_fit_epoch_end": after validation, results.csv and checkpoints
  ModelSave,        // "on_model_save"
  TrainEnd,         // "on_train_end"
  // "on_train_batch_skipped": once per training, when the first training
  // batch of one sample that batch norm refuses is left out (see
  // one_sample_batch.h). Without a callback for it the trainer logs
  // kOneSampleBatchSkipped itself.
  BatchSkipped,
};

class Trainer {
 public:
  using Callback = std::function<void(Trainer&)>;

  // `start` must outlive the trainer.
  Trainer(const YOLO& start, TrainSettings settings);
  void add_callback(TrainEvent event, Callback fn);
  // The same by the event's name (the host's names, as TrainEvent lists
  // them). ValueError for another name.
  void add_callback(const std::string& event, Callback fn);
  // Runs the whole training. RuntimeError when a loss turns NaN or
  // infinite; ValueError for unusable settings; FileNotFoundError for a
  // missing dataset description.
  TrainResult train();

  // What callbacks read.
  TrainSettings args;
  int epochs = 0;  // planned
  int epoch = 0;   // 0-based, the epoch running or just finished
  std::string save_dir;
  EpochMetrics metrics;        // of the epoch just finished
  double fitness = 0;          // of the epoch just finished (NaN possible)
  bool has_best = false;
  double best_fitness = 0;
  int best_epoch = -1;
  bool stop = false;           // a callback may set it to end after this epoch
  std::shared_ptr<DetectionModelImpl> model;  // the model being trained

  // For a caller that wrote the dataset from the user's images: the user's
  // image a dataset image (by the path the dataset gives it) was copied
  // from, or "". An image that cannot be read is named with it. Set before
  // train().
  std::function<std::string(const std::string&)> copied_from;

 private:
  void run_callbacks(TrainEvent event);
  const YOLO& start_;
  std::map<TrainEvent, std::vector<Callback>> callbacks_;
};

// Builds the start model from settings.model (as YOLO does) and trains.
TrainResult train(const TrainSettings& settings,
                  const std::map<std::string, std::vector<Trainer::Callback>>& callbacks = {});

// Copies every tensor of `from` whose name and shape match one of `to`;
// returns (copied, total in `to`).
std::pair<int64_t, int64_t> transfer_matching(const DetectionModelImpl& from, DetectionModelImpl& to);

// Rewrites a training checkpoint as a finished one: EMA weights (or the
// model's) under "model" in half precision, no EMA, optimizer or update
// count, epoch -1.
void strip_checkpoint(const std::string& path);

}  // namespace orvane::detector
