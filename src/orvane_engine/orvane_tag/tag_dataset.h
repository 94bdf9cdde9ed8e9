// The tag trainer's dataset: each item opens its image again, makes it RGB,
// resizes it to S x S as the host's image library does, augments it (training
// only: mirror, colour jitter in random order) and normalises it with the
// PIXEL_MEAN / PIXEL_STD knobs read when the dataset is built.
#pragma once

#include <ATen/core/Tensor.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "orvane_engine/orvane_tag/tag_samples.h"
#include "orvane_engine/training_utils/data_loader.h"

namespace orvane::orvane_tag {

struct TagItem {
  at::Tensor image;  // float32 3 x S x S, normalised
  at::Tensor label;  // float32 T
};

struct TagDataset {
  // Reads PIXEL_MEAN and PIXEL_STD now, so a run's overrides are in force.
  TagDataset(std::vector<TagSample> samples, std::string img_dir, int64_t input_size,
             std::vector<std::string> tag_names, bool augment = true);

  size_t size() const { return samples.size(); }
  // Item `index`; augmentation draws come from `rng` only. Thread-safe.
  // FileNotFoundError for a missing image, OSError for one that does not
  // decode, RuntimeError naming the image for an OpenCV failure preparing it.
  TagItem get(size_t index, training_utils::SampleRng& rng) const;

  std::vector<TagSample> samples;
  std::string img_dir;
  int64_t input_size = 0;
  std::vector<std::string> tag_names;  // kept with the dataset; items do not use it
  bool augment = true;                 // read at every item
  std::array<float, 3> pixel_mean{};
  std::array<float, 3> pixel_std{};
};

// A batch of items stacked: B x 3 x S x S images and B x T labels.
TagItem collate_tags(std::vector<TagItem>&& items);

namespace detail {

// The image as 8-bit RGB (grey and palette expanded, alpha dropped, no EXIF
// rotation), as the host's image library opens and converts it; its errors
// for a file that cannot be read or decoded, and ValueError naming the image,
// its size and the limit for one above the pixel limit.
cv::Mat load_rgb(const std::string& path);

// The host image library's enhancers on an 8-bit RGB image, in place: a
// blend towards black (brightness), towards the rounded mean grey
// (contrast) or towards each pixel's grey (saturation) by `factor`.
void adjust_brightness(cv::Mat& rgb, float factor);
void adjust_contrast(cv::Mat& rgb, float factor);
void adjust_saturation(cv::Mat& rgb, float factor);

// Mirror with probability 0.5, then the three jitters with factors drawn
// from [0.8, 1.2] in an order drawn anew.
void augment_rgb(cv::Mat& rgb, training_utils::SampleRng& rng);

// 8-bit RGB H x W to float32 3 x H x W: v / 255, minus mean, over std.
at::Tensor to_normalized(const cv::Mat& rgb, const std::array<float, 3>& mean, const std::array<float, 3>& std);

}  // namespace detail

}  // namespace orvane::orvane_tag
