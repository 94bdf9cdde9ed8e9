// Small builders shared by the post-processing tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess::test {

// A map of `channels` H x W channels, all set to `fill`.
inline ProbabilityMap filled_map(int channels, int h, int w, float fill) {
  ProbabilityMap m = make_probability_map(channels, h, w);
  m.data.setTo(fill);
  return m;
}

// Sets the rectangle [x0, x1] x [y0, y1] (inclusive) of channel c to v.
inline void paint(ProbabilityMap& m, int c, int x0, int y0, int x1, int y1, float v) {
  m.channel(c)(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)).setTo(v);
}

// A 0/255 image of size h x w with the given (x, y) pixels set.
inline cv::Mat pixels(int h, int w, const std::vector<Pixel>& on) {
  cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
  for (const Pixel& p : on) m.at<uint8_t>(static_cast<int>(p.y), static_cast<int>(p.x)) = 255;
  return m;
}

// A straight run of pixels from (x0, y0) stepping (dx, dy), n points.
inline PixelChain run(int64_t x0, int64_t y0, int64_t dx, int64_t dy, int n) {
  PixelChain c;
  for (int i = 0; i < n; ++i) c.push_back({x0 + dx * i, y0 + dy * i});
  return c;
}

inline std::vector<std::string> names(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace orvane::postprocess::test
