/*
 * Draws polyline annotations as thick open lines on per-class masks and trains a segmentation
 * network on them through the shared loop. The line thickness enters through make_dataset as its
 * extra value, is stored in the dataset, and is used again each time rasterize_masks draws a
 * record.
 */
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"

#include <opencv2/imgproc.hpp>

#include <memory>

#include "orvane_engine/training_utils/rasterize.h"
#include "orvane_engine/training_utils/seg_head.h"

namespace orvane::orvane_polyline {

using training_utils::Masks;

Masks rasterize_polylines(const std::vector<data::PolylineEntry>& polylines, const std::map<std::string, int>& class_idx,
                          size_t num_classes, int orig_w, int orig_h, int S, int mask_thickness) {
  Masks masks = training_utils::zero_masks(num_classes, S);
  for (const auto& line : polylines) {
    const auto c = class_idx.find(line.label);
    // Labels outside class_idx are passed over silently, so a record with no listed class yields
    // masks that are all zero.
    if (c == class_idx.end() || line.points.empty()) continue;
    std::vector<cv::Point> scaled = training_utils::scale_points_trunc(line.points, orig_w, orig_h, S);
    if (scaled.empty()) continue;  // a vertex that is not a number: nothing to draw
    const std::vector<std::vector<cv::Point>> contours{std::move(scaled)};
    // Vertices (0,0), (10,0), (10,10) give two segments, not three, and a single vertex gives
    // none, so it leaves no mark. The thickness does not follow the image scale: 4 at S 500 covers
    // 16 pixels of an image 2000 wide. LINE_8 draws without anti-aliasing, which keeps the mask
    // values at 0 and 1.
    cv::polylines(masks[static_cast<size_t>(c->second)], contours, /*isClosed=*/false, cv::Scalar(1), mask_thickness,
                  cv::LINE_8);
  }
  return masks;
}

PolylineSegDataset::PolylineSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir,
                                       int input_size, const std::vector<std::string>& class_names, int mask_thickness,
                                       bool augment, std::optional<training_utils::AugSet> aug)
    : SegDatasetBase("polylines", images, std::move(img_dir), input_size, class_names, augment, std::move(aug)),
      mask_thickness_(mask_thickness) {}

// The size of class_names sets the number of channels, so the indices in class_idx must stay below
// it.
Masks PolylineSegDataset::rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const {
  return rasterize_polylines(rec.polylines, class_idx(), class_names().size(), orig_w, orig_h, S, mask_thickness_);
}

namespace {

std::unique_ptr<training_utils::SegDatasetBase> make_dataset(const std::vector<const data::ImageRecord*>& imgs,
                                                             const std::string& img_dir, int input_size,
                                                             const std::vector<std::string>& cls, int extra,
                                                             bool augment) {
  // Here extra is the mask thickness, the value named by extra_knob in the spec below; the
  // augmentation set falls back to AUG_LINES.
  return std::make_unique<PolylineSegDataset>(imgs, img_dir, input_size, cls, extra, augment);
}

}  // namespace

std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                  const std::optional<std::vector<std::string>>& classes) {
  const training_utils::SegHeadSpec spec{
      .head_key = "polyline",
      .ann_key = "polylines",
      .prefix = "POLY_SEG",
      .save_dir_knob = "POLYLINE_SAVE_DIR",
      .title = "POLYLINE MODEL - HRNet-W18 segmentation",
      .name = "Polyline-seg",
      .best_name = "best_seg.pt",
      .sidecar_name = "polyline_classes.json",
      .csv_name = "train_log_seg.csv",
      .periodic_prefix = "seg_ep",
      .extra_knob = "POLY_SEG_MASK_THICKNESS",
      .extra_config_key = "mask_thickness",
  };
  return training_utils::train_seg_head(spec, &make_dataset, images, log_fn, classes);
}

}  // namespace orvane::orvane_polyline
