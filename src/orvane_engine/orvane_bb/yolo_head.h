// The steps shared by the two YOLO head trainers (bounding boxes and the
// YOLO form of polygons): they differ only in the values of YoloHead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::detector {
class Trainer;
}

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

// Writes the head's dataset, gets the initial model from the warm start,
// trains it with the store's settings and returns the best checkpoint path.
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
