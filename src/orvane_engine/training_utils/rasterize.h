// The scaling of polygon and polyline vertices onto the S x S input: 32-bit
// floats, product first, then truncation toward zero (not rounding).
#pragma once

#include <opencv2/core/types.hpp>

#include <vector>

#include "orvane_engine/orvane_data/records.h"

namespace orvane::training_utils {

// Empty when a vertex is NaN or an infinity: such a shape is not drawn.
std::vector<cv::Point> scale_points_trunc(const std::vector<data::Point>& points, int orig_w, int orig_h, int S);

}  // namespace orvane::training_utils
