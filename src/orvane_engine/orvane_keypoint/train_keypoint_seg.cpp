#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

#include "common/numbers.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/training_utils/seg_head.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::orvane_keypoint {

using training_utils::Masks;

Masks rasterize_disks(const std::vector<data::KeypointEntry>& keypoints, const std::map<std::string, int>& class_idx,
                      size_t num_classes, int orig_w, int orig_h, int S, int disk_radius) {
  Masks masks = training_utils::zero_masks(num_classes, S);
  for (const auto& kp : keypoints) {
    const auto c = class_idx.find(kp.label);
    if (c == class_idx.end()) continue;
    // Double precision, product first; nearbyint rounds halves to even.
    const double fx = std::nearbyint(kp.x * S / orig_w);
    const double fy = std::nearbyint(kp.y * S / orig_h);
    if (!(fx >= 0 && fx < S && fy >= 0 && fy < S)) continue;  // also drops NaN
    cv::circle(masks[static_cast<size_t>(c->second)], cv::Point(static_cast<int>(fx), static_cast<int>(fy)),
               disk_radius, cv::Scalar(1), cv::FILLED, cv::LINE_8);
  }
  return masks;
}

KeypointSegDataset::KeypointSegDataset(const std::vector<const data::ImageRecord*>& images, std::string img_dir,
                                       int input_size, const std::vector<std::string>& class_names, int disk_radius,
                                       bool augment, std::optional<training_utils::AugSet> aug)
    : SegDatasetBase("keypoints", images, std::move(img_dir), input_size, class_names, augment, std::move(aug)),
      disk_radius_(disk_radius) {}

Masks KeypointSegDataset::rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const {
  return rasterize_disks(rec.keypoints, class_idx(), class_names().size(), orig_w, orig_h, S, disk_radius_);
}

std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn,
                  const std::optional<std::vector<std::string>>& classes) {
  const training_utils::SegHeadSpec spec{
      .head_key = "keypoint",
      .ann_key = "keypoints",
      .prefix = "KP_SEG",
      .save_dir_knob = "KEYPOINT_SAVE_DIR",
      .title = "KEYPOINT MODEL - HRNet-W18 per-class disk segmentation",
      .name = "Keypoint-seg",
      .best_name = "best_seg.pt",
      .sidecar_name = "kp_classes.json",
      .csv_name = "train_log_kp_seg.csv",
      .periodic_prefix = "kp_seg_ep",
  };
  std::vector<std::string> cls = training_utils::seg_head_classes(spec, classes);
  const auto input_size = static_cast<int>(numbers::to_int(config::get("KP_SEG_INPUT_SIZE")));
  const auto disk_radius = static_cast<int>(numbers::to_int(config::get("KP_SEG_DISK_RADIUS")));
  training_utils::SegTrainArgs args = training_utils::seg_head_args(spec, cls, log_fn);
  args.make_dataset = [cls, input_size, disk_radius](const std::vector<const data::ImageRecord*>& imgs, bool augment) {
    return std::make_unique<KeypointSegDataset>(imgs, config::get_str("IMG_DIR"), input_size, cls, disk_radius, augment);
  };
  args.ckpt_config_extra.set("disk_radius", static_cast<int64_t>(disk_radius));
  args.init_model = [&args] {
    return warm_start::init_seg(args.head_key, args.backbone, args.classes, args.pretrained, args.save_dir, args.log_fn);
  };
  return training_utils::train_seg_model(images, args);
}

}  // namespace orvane::orvane_keypoint
