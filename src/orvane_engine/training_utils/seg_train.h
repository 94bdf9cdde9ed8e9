// The one training loop of the segmentation heads (keypoint, polygon,
// polyline): picks the records with targets, splits them, trains an HRNet
// segmentation network with AdamW and a per-step warm-up cosine schedule,
// measures a dataset-level mean IoU after every epoch and keeps the best
// epoch's checkpoint. Writes into `save_dir`: the class sidecar, the CSV
// log, the best checkpoint and periodic checkpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_engine/training_utils/seg_dataset.h"
#include "orvane_infer/models/models.h"

namespace orvane::training_utils {

// Builds the head's dataset over `imgs`, augmenting when `augment`.
using MakeSegDataset =
    std::function<std::unique_ptr<SegDatasetBase>(const std::vector<const data::ImageRecord*>& imgs, bool augment)>;
// The starting network (the heads pass the warm start's init_seg).
using InitSegModel = std::function<models::HRNetSegModel()>;

struct SegTrainArgs {
  std::string ann_key;                  // "keypoints", "polygons" or "polylines"
  std::vector<std::string> classes;     // class i is output channel i
  MakeSegDataset make_dataset;
  std::string save_dir;
  LogFn log_fn;                         // empty: print
  std::string title;                    // banner of the head's section
  std::string name;                     // opens the closing line
  std::string device_pref = "cuda";
  std::string backbone = "hrnet_w18";
  bool pretrained = true;
  int64_t input_size = 640;             // logged and stored only
  int64_t epochs = 50;
  int64_t batch_size = 4;
  double lr = 1e-4;
  double weight_decay = 1e-4;
  int64_t warmup_iters = 500;
  double bce_w = 1.0;
  double dice_w = 1.0;
  int64_t save_every = 20;              // 0: no periodic checkpoints
  double val_thresh = 0.5;
  int64_t num_workers = 4;              // 0: batches prepared on this thread
  Dict ckpt_config_extra;               // added to the checkpoint's config
  std::string best_name;
  std::string sidecar_name;             // empty: no sidecar
  std::string csv_name;
  std::string periodic_prefix;
  int64_t seed = 42;                    // split; also the loaders' shuffle and draws
  double val_ratio = 0.2;
  std::string head_key;                 // non-empty: EPOCH events
  // The starting network; empty: a fresh HRNetSegModel(backbone, classes, pretrained).
  InitSegModel init_model;
};

// Trains and returns the path of the best checkpoint (save_dir/best_name).
// ValueError for epochs or batch_size below 1 (before anything is written);
// RuntimeError for fewer than 2 records with targets or a training loader
// without a batch; everything else (unreadable image, warm start, file
// writes) passes unchanged. Calls check_interrupt() between batches.
std::string train_seg_model(const std::vector<data::ImageRecord>& images, const SegTrainArgs& args);

}  // namespace orvane::training_utils
