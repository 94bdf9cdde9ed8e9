// Pillow's resize(BILINEAR) on 8-bit images: a separable triangle filter
// whose support widens with the downscale factor (so shrinking averages every
// source pixel instead of sampling a few), with 22-bit fixed-point
// coefficients, a horizontal pass rounded to 8 bits, then a vertical pass.
// The tag trainer and the batch tester prepare tag inputs with it, so that
// their images match the host's to the grey level.
#pragma once

#include <opencv2/core/mat.hpp>

namespace orvane::orvane_tag {

// `src`: CV_8U with 1 to 4 channels (channels are filtered independently).
// Returns a new width x height image of the same type. ValueError for an
// empty source, another depth, or a size below 1.
cv::Mat pil_resize_bilinear(const cv::Mat& src, int width, int height);

}  // namespace orvane::orvane_tag
