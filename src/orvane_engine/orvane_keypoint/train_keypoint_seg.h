// The keypoint head (filled disks), trained by the shared
// segmentation loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_engine/training_utils/seg_dataset.h"

namespace orvane::orvane_keypoint {

// One filled disk of radius `disk_radius` (input pixels, never scaled) per
// keypoint of a listed class, centred on the nearest pixel (halves to even)
// of (x * S / orig_w, y * S / orig_h); a centre outside the S x S square is
// not drawn at all.
training_utils::Masks rasterize_disks(const std::vector<data::KeypointEntry>& keypoints,
                                      const std::map<std::string, int>& class_idx, size_t num_classes, int orig_w,
                                      int orig_h, int S, int disk_radius);

class KeypointSegDataset : public training_utils::SegDatasetBase {
 public:
  KeypointSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir, int input_size,
                     const std::vector<std::string>& class_names, int disk_radius, bool augment,
                     std::optional<training_utils::AugSet> aug = training_utils::AUG_POINTS);
  training_utils::Masks rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const override;
  int disk_radius() const { return disk_radius_; }

 private:
  int disk_radius_;
};

// Fixes the head's class list (`classes` when not empty, else the knob
// KP_SEG_CLASSES), reads the head's knobs and runs the segmentation loop;
// returns the path of the head's best checkpoint.
std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {},
                  const std::optional<std::vector<std::string>>& classes = std::nullopt);

}  // namespace orvane::orvane_keypoint
