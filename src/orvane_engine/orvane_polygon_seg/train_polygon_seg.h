// The polygon head as a segmentation network (filled polygons), trained by the shared
// segmentation loop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_engine/training_utils/seg_dataset.h"

namespace orvane::orvane_polygon_seg {

// Each polygon of a listed class filled on its class channel (8-connected),
// vertices scaled to S x S in 32-bit floats and truncated toward zero;
// parts outside the square are clipped.
training_utils::Masks rasterize_polygons(const std::vector<data::PolygonEntry>& polygons,
                                         const std::map<std::string, int>& class_idx, size_t num_classes, int orig_w,
                                         int orig_h, int S);

class PolygonSegDataset : public training_utils::SegDatasetBase {
 public:
  PolygonSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir, int input_size,
                    const std::vector<std::string>& class_names, bool augment,
                    std::optional<training_utils::AugSet> aug = training_utils::AUG_POLYGON);
  training_utils::Masks rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const override;
};

// Fixes the head's class list (`classes` when not empty, else the knob
// POLYGON_SEG_CLASSES), reads the head's knobs and runs the segmentation
// loop; returns the path of the head's best checkpoint.
std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {},
                  const std::optional<std::vector<std::string>>& classes = std::nullopt);

}  // namespace orvane::orvane_polygon_seg
