/*
 * Turns polygon annotations into per-class masks and trains a segmentation network on them through
 * the shared loop. The train function hands train_seg_head a table of names and the factory
 * make_dataset. The datasets it makes override rasterize_masks, which passes a record's polygons
 * and the base class's label index to rasterize_polygons.
 */
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"

#include <opencv2/imgproc.hpp>

#include <memory>

#include "orvane_engine/training_utils/rasterize.h"
#include "orvane_engine/training_utils/seg_head.h"

namespace orvane::orvane_polygon_seg {

using training_utils::Masks;

Masks rasterize_polygons(const std::vector<data::PolygonEntry>& polygons, const std::map<std::string, int>& class_idx,
                         size_t num_classes, int orig_w, int orig_h, int S) {
  Masks masks = training_utils::zero_masks(num_classes, S);
  for (const auto& poly : polygons) {
    const auto c = class_idx.find(poly.label);
    // A label missing from class_idx is skipped without a message. An index that is found must be
    // below num_classes, because the channel lookup is not range-checked.
    if (c == class_idx.end() || poly.points.empty()) continue;
    // With orig_w 1000 and S 512, x = 333 scales to 170.496 and lands on column 170.
    std::vector<cv::Point> scaled = training_utils::scale_points_trunc(poly.points, orig_w, orig_h, S);
    if (scaled.empty()) continue;  // a vertex that is not a number: nothing to draw
    const std::vector<std::vector<cv::Point>> contours{std::move(scaled)};
    // One call per polygon matters: contours given to fillPoly together are filled by parity, so
    // an overlap of two would become a hole. Drawn one by one with the same value 1, overlapping
    // polygons of a class merge.
    cv::fillPoly(masks[static_cast<size_t>(c->second)], contours, cv::Scalar(1));
  }
  return masks;
}

PolygonSegDataset::PolygonSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir,
                                     int input_size, const std::vector<std::string>& class_names, bool augment,
                                     std::optional<training_utils::AugSet> aug)
    : SegDatasetBase("polygons", images, std::move(img_dir), input_size, class_names, augment, std::move(aug)) {}

Masks PolygonSegDataset::rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const {
  return rasterize_polygons(rec.polygons, class_idx(), class_names().size(), orig_w, orig_h, S);
}

namespace {

std::unique_ptr<training_utils::SegDatasetBase> make_dataset(const std::vector<const data::ImageRecord*>& imgs,
                                                             const std::string& img_dir, int input_size,
                                                             const std::vector<std::string>& cls, int /*extra*/,
                                                             bool augment) {
  // The augmentation set is not passed, so the constructor's default, AUG_POLYGON, applies.
  return std::make_unique<PolygonSegDataset>(imgs, img_dir, input_size, cls, augment);
}

}  // namespace

std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                  const std::optional<std::vector<std::string>>& classes) {
  const training_utils::SegHeadSpec spec{
      .head_key = "polygon",
      .ann_key = "polygons",
      .prefix = "POLYGON_SEG",
      .save_dir_knob = "POLYGON_SAVE_DIR",
      .title = "POLYGON MODEL - HRNet-W18 per-class segmentation",
      .name = "Polygon-seg",
      .best_name = "best_polygon_seg.pt",
      .sidecar_name = "polygon_classes.json",
      .csv_name = "train_log_polygon_seg.csv",
      .periodic_prefix = "polygon_seg_ep",
      .extra_knob = "",  // polygons are filled: no extra value
      .extra_config_key = "",
  };
  return training_utils::train_seg_head(spec, &make_dataset, images, log_fn, classes);
}

}  // namespace orvane::orvane_polygon_seg
