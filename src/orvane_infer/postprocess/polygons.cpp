#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "common/pairwise_sum.h"
#include "common/pytext.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

// Mean probability over the contour and everything inside it, holes
// included; only the contour's bounding rectangle is masked and filled.
// NaN when nothing was filled.
double contour_score(const cv::Mat& channel, const std::vector<cv::Point>& contour) {
  const cv::Rect rect = cv::boundingRect(contour);
  const cv::Mat roi = channel(rect);
  cv::Mat filled = cv::Mat::zeros(rect.size(), CV_8U);
  const std::vector<std::vector<cv::Point>> polys{contour};
  cv::fillPoly(filled, polys, cv::Scalar(1), cv::LINE_8, 0, cv::Point(-rect.x, -rect.y));
  std::vector<float> values;
  for (int r = 0; r < rect.height; ++r) {
    const uint8_t* m = filled.ptr<uint8_t>(r);
    const float* p = roi.ptr<float>(r);
    for (int c = 0; c < rect.width; ++c) {
      if (m[c] == 1) values.push_back(p[c]);
    }
  }
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  return pairwise_mean(values.data(), values.size());
}

}  // namespace

std::vector<Detection> decode_polygons(const ProbabilityMap& probs,
                                       const std::vector<std::string>& classes, int64_t orig_h,
                                       int64_t orig_w, double thresh, double min_area,
                                       double eps_ratio) {
  // OpenCV takes no negative or non-finite tolerance; refused here with the
  // argument named, whether or not any contour is found.
  if (!std::isfinite(eps_ratio) || eps_ratio < 0.0) {
    throw ValueError("decode_polygons: eps_ratio must be a finite number of at least 0, got " + pytext::float_str(eps_ratio));
  }
  std::vector<Detection> out;
  double img_area = static_cast<double>(orig_h) * static_cast<double>(orig_w);
  if (img_area == 0.0) img_area = 1.0;

  cv::Mat mask;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask)) continue;

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    for (const std::vector<cv::Point>& contour : contours) {
      if (cv::contourArea(contour) < min_area) continue;
      // A tolerance beyond the contour's own extent simplifies as far as any
      // larger one; OpenCV refuses one of 1e30 or more.
      const double eps = std::min(eps_ratio * cv::arcLength(contour, true), 1e29);
      std::vector<cv::Point> approx;
      cv::approxPolyDP(contour, approx, eps, true);
      if (approx.size() < 3) continue;

      std::vector<cv::Point2f> clipped;
      clipped.reserve(approx.size());
      for (const cv::Point& p : approx) {
        const int64_t x = std::min<int64_t>(std::max<int64_t>(p.x, 0), orig_w - 1);
        const int64_t y = std::min<int64_t>(std::max<int64_t>(p.y, 0), orig_h - 1);
        clipped.emplace_back(static_cast<float>(x), static_cast<float>(y));
      }

      double score = contour_score(channel, contour);
      if (std::isnan(score)) {
        // Fall back to the probabilities at the clipped vertices.
        std::vector<float> values;
        for (const cv::Point2f& p : clipped) {
          const int x = std::clamp(static_cast<int>(p.x), 0, channel.cols - 1);
          const int y = std::clamp(static_cast<int>(p.y), 0, channel.rows - 1);
          values.push_back(channel.at<float>(y, x));
        }
        score = pairwise_mean(values.data(), values.size());
      }
      // A map holding NaN or an infinity inside the outline gives no
      // probability to report: the polygon is dropped.
      if (!std::isfinite(score)) continue;

      std::vector<Point2> points;
      points.reserve(clipped.size());
      for (const cv::Point2f& p : clipped) points.push_back({p.x, p.y});
      const double area = cv::contourArea(clipped);
      const int64_t n = static_cast<int64_t>(points.size());
      out.push_back(seg_polygon_detection(std::move(points), score, classes[ci],
                                          100.0 * area / img_area, n));
    }
  }
  return out;
}

}  // namespace orvane::postprocess
