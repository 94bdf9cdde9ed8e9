#include "orvane_engine/training_utils/rasterize.h"

#include <cmath>

namespace orvane::training_utils {
namespace {

// float32 -> int32 as the array library's cast: toward zero. Values beyond
// the 32-bit range have no defined result there; pin them far outside any
// image so the drawing clips them (a product past the float range included).
int trunc_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 1.0e9f) return 1000000000;
  if (v <= -1.0e9f) return -1000000000;
  return static_cast<int>(v);
}

}  // namespace

std::vector<cv::Point> scale_points_trunc(const std::vector<data::Point>& points, int orig_w, int orig_h, int S) {
  // A vertex at NaN or an infinity has no place to scale to: the shape is
  // not drawn at all (pinning it to an edge would draw a line across the
  // image). A finite vertex far outside still clips as below.
  for (const auto& [x, y] : points) {
    if (!std::isfinite(x) || !std::isfinite(y)) return {};
  }
  std::vector<cv::Point> out;
  out.reserve(points.size());
  const auto s = static_cast<float>(S);
  const auto w = static_cast<float>(orig_w);
  const auto h = static_cast<float>(orig_h);
  for (const auto& [x, y] : points) {
    out.emplace_back(trunc_i32(static_cast<float>(x) * s / w), trunc_i32(static_cast<float>(y) * s / h));
  }
  return out;
}

}  // namespace orvane::training_utils
