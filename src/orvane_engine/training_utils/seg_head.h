// What the three segmentation heads share around the loop: the class list
// rule and the reading of their knobs (KP_SEG_*, POLYGON_SEG_*, POLY_SEG_*)
// into the loop's arguments.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/training_utils/seg_train.h"

namespace orvane::training_utils {

// The fixed names of one head.
struct SegHeadSpec {
  std::string head_key;       // "keypoint"
  std::string ann_key;        // "keypoints"
  std::string prefix;         // "KP_SEG"
  std::string save_dir_knob;  // "KEYPOINT_SAVE_DIR"
  std::string title;
  std::string name;
  std::string best_name;
  std::string sidecar_name;
  std::string csv_name;
  std::string periodic_prefix;
};

// `classes` when given and not empty, else the knob <prefix>_CLASSES;
// RuntimeError "No <head_key> classes — pass classes=... or set
// cfg.<prefix>_CLASSES." when both are empty.
std::vector<std::string> seg_head_classes(const SegHeadSpec& spec,
                                          const std::optional<std::vector<std::string>>& classes);

// The loop's arguments from the head's knobs, read now in the loop's
// keyword order (make_dataset, ckpt_config_extra and init_model are the
// head's to fill). ValueError for <prefix>_EPOCHS below 1.
SegTrainArgs seg_head_args(const SegHeadSpec& spec, std::vector<std::string> classes, const LogFn& log_fn);

}  // namespace orvane::training_utils
