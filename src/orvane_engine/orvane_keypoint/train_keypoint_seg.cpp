#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>

#include "orvane_engine/training_utils/seg_head.h"

namespace orvane::orvane_keypoint {

using training_utils::Masks;

Masks rasterize_disks(const std::vector<data::KeypointEntry>& keypoints, const std::map<std::string, int>& class_idx,
                      size_t num_classes, int orig_w, int orig_h, int S, int disk_radius) {
  Masks masks = training_utils::zero_masks(num_classes, S);
  for (const auto& kp : keypoints) {
    const auto c = class_idx.find(kp.label);
    if (c == class_idx.end()) continue;
    // The input pixel whose centre is nearest to the point's: the resize to
    // S x S puts the centre of image pixel x at (x + 0.5) * S / orig_w - 0.5
    // (whole coordinates are pixel centres at both sizes, as the decoder
    // reads the maps back). Scaling x alone would put every disk up to half
    // an input pixel right of and below its point. Double precision;
    // nearbyint rounds halves to even.
    const double fx = std::nearbyint((kp.x + 0.5) * S / orig_w - 0.5);
    const double fy = std::nearbyint((kp.y + 0.5) * S / orig_h - 0.5);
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

namespace {

std::unique_ptr<training_utils::SegDatasetBase> make_dataset(const std::vector<const data::ImageRecord*>& imgs,
                                                             const std::string& img_dir, int input_size,
                                                             const std::vector<std::string>& cls, int extra,
                                                             bool augment) {
  return std::make_unique<KeypointSegDataset>(imgs, img_dir, input_size, cls, extra, augment);
}

}  // namespace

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
      .extra_knob = "KP_SEG_DISK_RADIUS",
      .extra_config_key = "disk_radius",
  };
  return training_utils::train_seg_head(spec, &make_dataset, images, log_fn, classes);
}

}  // namespace orvane::orvane_keypoint
