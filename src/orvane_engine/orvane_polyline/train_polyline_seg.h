// The polyline head (open thick lines), trained by the shared
// segmentation loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_engine/training_utils/seg_dataset.h"

namespace orvane::orvane_polyline {

// Each polyline of a listed class drawn open (no closing segment) with
// thickness `mask_thickness` (input pixels) on its class channel, vertices
// scaled to S x S in 32-bit floats and truncated toward zero.
training_utils::Masks rasterize_polylines(const std::vector<data::PolylineEntry>& polylines,
                                          const std::map<std::string, int>& class_idx, size_t num_classes,
                                          int orig_w, int orig_h, int S, int mask_thickness);

class PolylineSegDataset : public training_utils::SegDatasetBase {
 public:
  PolylineSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir, int input_size,
                     const std::vector<std::string>& class_names, int mask_thickness, bool augment,
                     std::optional<training_utils::AugSet> aug = training_utils::AUG_LINES);
  training_utils::Masks rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const override;
  int mask_thickness() const { return mask_thickness_; }

 private:
  int mask_thickness_;
};

// Fixes the head's class list (`classes` when not empty, else the knob
// POLY_SEG_CLASSES), reads the head's knobs and runs the segmentation loop;
// returns the path of the head's best checkpoint.
std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {},
                  const std::optional<std::vector<std::string>>& classes = std::nullopt);

}  // namespace orvane::orvane_polyline
