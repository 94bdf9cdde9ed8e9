// The steps shared by the two YOLO head trainers (bounding boxes and the
// YOLO form of polygons): they differ only in the values of YoloHead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "detector/train.h"
#include "orvane_engine/orvane_data/records.h"


namespace orvane::orvane_bb {

struct YoloHead {
  std::string head;        // "bbox" / "polygon": dataset type, warm-start head, EPOCH events
  std::string size_knob;   // YOLO_BBOX_MODEL_SIZE / YOLO_POLYGON_MODEL_SIZE
  std::string save_knob;   // BBOX_SAVE_DIR / POLYGON_SAVE_DIR
  std::string data_knob;   // YOLO_BBOX_DIR / YOLO_POLYGON_DIR
  std::string title;       // "  BBOX MODEL — "
  std::string dataset_line;
  std::string done_line;   // "  Bbox training complete | Time: "
  bool polygon = false;    // the instance-segmentation settings
};

const YoloHead& bbox_head();

// Everything a YOLO head reads from the configuration store, read once when
// its training starts (a second call, such as the retry without mixed
// precision, reads the store again).
struct YoloOptions {
  std::string model_size;   // the model-size knob as text: banner and warm-start default
  std::string save_dir;     // the head folder: project of the training
  std::string data_dir;     // the head's YOLO dataset folder, inside the run folder
  std::string run_dir;      // SAVE_DIR: the run folder
  std::string img_dir;      // IMG_DIR
  double val_ratio = 0;     // VAL_RATIO
  int64_t seed = 0;         // RANDOM_SEED as an integer
  std::string epochs_text;  // YOLO_EPOCHS as the store holds it, for the log line
  // The detector's settings; `data` is set once the dataset is written.
  detector::TrainSettings train;
};

// The options from the store as it is now. ValueError or TypeError for a
// knob the detector cannot take, before anything is logged or written.
YoloOptions read_yolo_options(const YoloHead& spec);

// Reads the head's options, writes the head's dataset, gets the initial
// model from the warm start, trains it and returns the best checkpoint path.
std::string train_yolo_head(const YoloHead& spec, const std::vector<data::ImageRecord>& images, const LogFn& log_fn);

namespace detail {

// The per-epoch progress callback of one training call: sends EPOCH once per
// one-based epoch number (capped at the total when there is one) and never
// throws an ordinary error into the training loop.
struct EpochReporter {
  std::string head;
  LogFn log_fn;
  std::optional<int64_t> seen;  // the last epoch sent
  void operator()(const detector::Trainer& trainer);
  // The same from the trainer's two numbers.
  void report(int64_t epoch, int64_t epochs);
};

}  // namespace detail

}  // namespace orvane::orvane_bb
