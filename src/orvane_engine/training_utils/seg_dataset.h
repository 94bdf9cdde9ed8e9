// The segmentation heads' dataset: each sample is one image record with at
// least one entry of the head's classes, served as (normalised RGB image
// (3, S, S), 0/1 target masks (C, S, S)) at the head's square input size S,
// optionally augmented. The heads derive from SegDatasetBase and draw the
// targets in rasterize_masks.
#pragma once

#include <ATen/core/Tensor.h>
#include <opencv2/core/mat.hpp>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/orvane_data/records.h"
#include "orvane_engine/training_utils/data_loader.h"

namespace orvane::training_utils {

// Per-channel normalisation, R, G, B.
inline constexpr std::array<float, 3> kMean{0.485f, 0.456f, 0.406f};
inline constexpr std::array<float, 3> kStd{0.229f, 0.224f, 0.225f};

// An augmentation set; a step that is off draws no random number.
struct AugSet {
  bool color_jitter = false;
  bool hflip = false;
  double rotate_deg = 0.0;                               // 0: off
  std::optional<std::pair<double, double>> scale_range;  // [low, high)
};

inline const AugSet AUG_POINTS{.color_jitter = true, .hflip = false, .rotate_deg = 5.0, .scale_range = std::nullopt};
inline const AugSet AUG_LINES{.color_jitter = true, .hflip = false, .rotate_deg = 5.0, .scale_range = std::nullopt};
inline const AugSet AUG_POLYGON{
    .color_jitter = true, .hflip = true, .rotate_deg = 15.0, .scale_range = std::pair{0.8, 1.2}};

// C single-channel S x S 8-bit masks, values 0 and 1; channel c is class c.
using Masks = std::vector<cv::Mat>;
Masks zero_masks(size_t channels, int S);

// The labels of a record's list named `ann_key` ("keypoints", "polygons",
// "polylines", "bboxes", "tags"); empty for any other key.
std::vector<const std::string*> record_labels(const data::ImageRecord& rec, const std::string& ann_key);

// Reads an image as 8-bit BGR (grey expanded, alpha dropped) through
// images::read_image. FileNotFoundError "unreadable image: <path>: <why>"
// when nothing decodes; ValueError naming the image, its size and the limit
// when it is above the pixel limit.
cv::Mat read_bgr(const std::string& path);

// The four augmentation steps (colour jitter 0.5, mirror 0.5, rotation 0.5,
// scale 0.3), in this order, on an RGB S x S image and its masks alike.
std::pair<cv::Mat, Masks> _apply_aug(cv::Mat img, Masks masks, int S, const AugSet& aug, SampleRng& rng);

// RGB 8-bit S x S image -> normalised float (3, S, S) tensor.
at::Tensor normalise_image(const cv::Mat& rgb);
// Masks -> float (C, S, S) tensor of 0.0 / 1.0.
at::Tensor masks_tensor(const Masks& masks, int S);

struct SegSample {
  at::Tensor image;  // float (3, S, S)
  at::Tensor mask;   // float (C, S, S)
};

class SegDatasetBase {
 public:
  // `images` are the caller's records (not copied: they must outlive the
  // dataset); only those with an entry of a listed class under `ann_key`
  // become samples, in input order. An absent `aug` means no augmentation.
  SegDatasetBase(std::string ann_key, const std::vector<const data::ImageRecord*>& images, std::string img_dir,
                 int input_size, const std::vector<std::string>& class_names, bool augment,
                 std::optional<AugSet> aug);
  virtual ~SegDatasetBase() = default;
  SegDatasetBase(const SegDatasetBase&) = delete;
  SegDatasetBase& operator=(const SegDatasetBase&) = delete;

  size_t size() const { return samples_.size(); }
  // Sample `idx`; thread-safe (reads only the dataset and the image file).
  // The errors of read_bgr; an OpenCV failure preparing the image is
  // RuntimeError naming it (images::throw_opencv_failure).
  SegSample get(size_t idx, SampleRng& rng) const;
  // The same before normalisation: RGB 8-bit image and 8-bit masks.
  std::pair<cv::Mat, Masks> get_arrays(size_t idx, SampleRng& rng) const;

  // The head's targets of one record, drawn at S x S from the coordinates of
  // an orig_w x orig_h image. The base class draws nothing: it has no
  // annotation list to serve (NotImplementedError).
  virtual Masks rasterize_masks(const data::ImageRecord& rec, int orig_w, int orig_h, int S) const;

  const std::string& ann_key() const { return ann_key_; }
  const std::string& img_dir() const { return img_dir_; }
  int input_size() const { return input_size_; }
  const std::vector<std::string>& class_names() const { return class_names_; }
  const std::map<std::string, int>& class_idx() const { return class_idx_; }
  bool augment() const { return augment_; }
  const AugSet& aug() const { return aug_; }
  const std::vector<const data::ImageRecord*>& samples() const { return samples_; }

 private:
  std::string ann_key_;
  std::string img_dir_;
  int input_size_;
  std::vector<std::string> class_names_;
  std::map<std::string, int> class_idx_;
  bool augment_;
  AugSet aug_;
  std::vector<const data::ImageRecord*> samples_;
};

// Stacks samples into an image batch (B, 3, S, S) and a mask batch (B, C, S, S).
struct SegBatch {
  at::Tensor images;
  at::Tensor masks;
};
SegBatch collate_seg(std::vector<SegSample>&& samples);

}  // namespace orvane::training_utils
