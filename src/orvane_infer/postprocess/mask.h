// The class mask every segmentation decoder starts from.
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>

namespace orvane::postprocess::detail {

// Sets `mask` (8-bit, the channel's size) to `on` where the probability is
// strictly greater than `thresh`, else 0. The comparison is made in single
// precision, as for 32-bit maps compared with a number. Returns whether any
// pixel is set.
inline bool threshold_mask(const cv::Mat& channel, double thresh, cv::Mat& mask, uint8_t on = 255) {
  mask.create(channel.rows, channel.cols, CV_8U);
  const float t = static_cast<float>(thresh);
  bool any = false;
  for (int r = 0; r < channel.rows; ++r) {
    const float* p = channel.ptr<float>(r);
    uint8_t* m = mask.ptr<uint8_t>(r);
    uint8_t row_any = 0;
    for (int c = 0; c < channel.cols; ++c) {
      const uint8_t v = p[c] > t ? on : 0;
      m[c] = v;
      row_any |= v;
    }
    any = any || row_any != 0;
  }
  return any;
}

}  // namespace orvane::postprocess::detail
