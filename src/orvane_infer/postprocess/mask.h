// The class mask every segmentation decoder starts from.
#pragma once

#include <opencv2/core.hpp>

namespace orvane::postprocess::detail {

// Sets `mask` (8-bit, the channel's size) to 255 where the probability is
// strictly greater than `thresh`, else 0. OpenCV compares a 32-bit map with
// the threshold taken as a 32-bit float, as the host's arrays do. Returns
// whether any pixel is set.
inline bool threshold_mask(const cv::Mat& channel, double thresh, cv::Mat& mask) {
  // A map of zero height or width has no pixel above any threshold (and
  // OpenCV's comparison refuses an empty operand).
  if (channel.empty()) {
    mask.release();
    return false;
  }
  cv::compare(channel, thresh, mask, cv::CMP_GT);
  return cv::countNonZero(mask) > 0;
}

}  // namespace orvane::postprocess::detail
