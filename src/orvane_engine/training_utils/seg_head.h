// What the three segmentation heads share around the loop: the class list
// rule, the reading of their knobs (KP_SEG_*, POLYGON_SEG_*, POLY_SEG_*)
// into the loop's arguments, and the whole `train` of a head, whose
// differences are data (SegHeadSpec) and the head's dataset.
#pragma once

#include <functional>
#include <memory>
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
  // The knob of the value the head's masks are drawn with (disk radius, line
  // thickness), stored in the checkpoint's config under extra_config_key;
  // empty: none.
  std::string extra_knob;
  std::string extra_config_key;
};

// The head's dataset over `imgs` from the image folder `img_dir`; `extra` is
// the value of SegHeadSpec::extra_knob (0 when the head has none).
using SegHeadDataset = std::function<std::unique_ptr<SegDatasetBase>(
    const std::vector<const data::ImageRecord*>& imgs, const std::string& img_dir, int input_size,
    const std::vector<std::string>& classes, int extra, bool augment)>;

// `classes` when given and not empty, else the knob <prefix>_CLASSES;
// RuntimeError "No <head_key> classes — pass classes=... or set
// cfg.<prefix>_CLASSES." when both are empty.
std::vector<std::string> seg_head_classes(const SegHeadSpec& spec,
                                          const std::optional<std::vector<std::string>>& classes);

// Everything a head reads from the configuration store, read once when its
// training starts.
struct SegHeadOptions {
  // The loop's arguments (make_dataset and init_model are the head's to
  // fill; ckpt_config_extra holds the extra value under its config key).
  SegTrainArgs loop;
  int extra = 0;        // the value of SegHeadSpec::extra_knob; 0 when the head has none
  std::string img_dir;  // IMG_DIR, the image folder of both datasets
};

// The head's options from its knobs (<prefix>_INPUT_SIZE, the extra knob,
// then the loop's settings in the loop's keyword order, then IMG_DIR).
// ValueError for <prefix>_EPOCHS below 1.
SegHeadOptions read_seg_head_options(const SegHeadSpec& spec, std::vector<std::string> classes, const LogFn& log_fn);

// A head's `train`: fixes the class list (seg_head_classes), reads the
// head's options, starts from the warm start's init_seg and runs the loop;
// returns the path of the head's best checkpoint.
std::string train_seg_head(const SegHeadSpec& spec, const SegHeadDataset& make_dataset,
                           const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                           const std::optional<std::vector<std::string>>& classes);

}  // namespace orvane::training_utils
