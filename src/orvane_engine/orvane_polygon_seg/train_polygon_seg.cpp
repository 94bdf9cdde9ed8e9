#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"

#include <opencv2/imgproc.hpp>

#include <memory>

#include "common/numbers.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/training_utils/rasterize.h"
#include "orvane_engine/training_utils/seg_head.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::orvane_polygon_seg {

using training_utils::Masks;

Masks rasterize_polygons(const std::vector<data::PolygonEntry>& polygons, const std::map<std::string, int>& class_idx,
                         size_t num_classes, int orig_w, int orig_h, int S) {
  Masks masks = training_utils::zero_masks(num_classes, S);
  for (const auto& poly : polygons) {
    const auto c = class_idx.find(poly.label);
    if (c == class_idx.end() || poly.points.empty()) continue;
    const std::vector<std::vector<cv::Point>> contours{training_utils::scale_points_trunc(poly.points, orig_w, orig_h, S)};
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
  };
  std::vector<std::string> cls = training_utils::seg_head_classes(spec, classes);
  const auto input_size = static_cast<int>(numbers::to_int(config::get("POLYGON_SEG_INPUT_SIZE")));
  training_utils::SegTrainArgs args = training_utils::seg_head_args(spec, cls, log_fn);
  args.make_dataset = [cls, input_size](const std::vector<const data::ImageRecord*>& imgs, bool augment) {
    return std::make_unique<PolygonSegDataset>(imgs, config::get_str("IMG_DIR"), input_size, cls, augment);
  };
  args.init_model = [&args] {
    return warm_start::init_seg(args.head_key, args.backbone, args.classes, args.pretrained, args.save_dir, args.log_fn);
  };
  return training_utils::train_seg_model(images, args);
}

}  // namespace orvane::orvane_polygon_seg
