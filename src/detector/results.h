// What prediction returns for one image.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::detector {

struct Boxes {
  std::vector<std::array<float, 4>> xyxy;  // x1, y1, x2, y2 in original pixels
  std::vector<float> conf;
  std::vector<int64_t> cls;
  size_t size() const { return xyxy.size(); }
  bool empty() const { return xyxy.empty(); }
};

struct Masks {
  // Outline of instance i (entry i of the boxes) in original pixels; empty
  // when its mask is empty.
  std::vector<std::vector<cv::Point2f>> xy;
  // Binary masks (CV_8U, 0/1) when asked for (PredictOptions::keep_mask_data):
  // at the original size with retina masks, else on the network's input grid.
  std::vector<cv::Mat> data;
  size_t size() const { return xy.size(); }
};

struct Result {
  std::optional<Boxes> boxes;  // always set by prediction (possibly empty)
  std::optional<Masks> masks;  // segmentation models with at least one detection
  int orig_h = 0, orig_w = 0;  // size of the predicted image
  // The network's candidates for this image that held a NaN or an infinity
  // (none of them is among the boxes): more than 0 only from a damaged model.
  int64_t nonfinite = 0;
  std::map<int64_t, std::string> names;
  std::array<int, 2> orig_shape() const { return {orig_h, orig_w}; }
};

}  // namespace orvane::detector
