// The clean polyline map of the decoder benchmarks, shared so that every
// program times the same strokes.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace bench {

// 12 straight strokes 5 px wide at 0.9, drawn in place on a zero-filled
// class channel.
inline void clean_strokes(cv::Mat& ch) {
  cv::RNG rng(12345);
  const int lo = ch.rows / 16, hi = ch.rows - lo;
  for (int i = 0; i < 12; ++i) {
    const cv::Point a(rng.uniform(lo, hi), rng.uniform(lo, hi));
    const cv::Point b(rng.uniform(lo, hi), rng.uniform(lo, hi));
    cv::line(ch, a, b, cv::Scalar(0.9), 5);
  }
}

}  // namespace bench
