#include "orvane_engine/orvane_tag/pil_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/errors.h"

namespace orvane::orvane_tag {

namespace {

// Coefficients carry 22 fractional bits: 8 bits of pixel and 2 of headroom
// keep every sum of a 32-bit accumulator in range.
constexpr int kPrecisionBits = 32 - 8 - 2;

double triangle(double x) {
  x = std::abs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// One output position's window: the first source index, the tap count and
// the fixed-point weights.
struct Taps {
  int first = 0;
  int count = 0;
  std::vector<int32_t> weights;
};

// The filter of one axis from `in_size` to `out_size` samples: each output
// sample's centre in source coordinates, a triangle widened by the
// downscale factor, weights normalised to 1, then rounded to fixed point.
std::vector<Taps> axis_taps(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 1.0 * filterscale;
  const double ss = 1.0 / filterscale;
  std::vector<Taps> out(static_cast<size_t>(out_size));
  std::vector<double> k;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    int xmin = static_cast<int>(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = static_cast<int>(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    xmax -= xmin;
    k.assign(static_cast<size_t>(std::max(xmax, 0)), 0.0);
    double ww = 0.0;
    for (int x = 0; x < xmax; ++x) {
      const double w = triangle((x + xmin - center + 0.5) * ss);
      k[static_cast<size_t>(x)] = w;
      ww += w;
    }
    Taps& t = out[static_cast<size_t>(xx)];
    t.first = xmin;
    t.count = std::max(xmax, 0);
    t.weights.resize(k.size());
    for (size_t x = 0; x < k.size(); ++x) {
      const double w = ww != 0.0 ? k[x] / ww : k[x];
      // Rounded half away from zero, as the fixed-point conversion is defined.
      t.weights[x] = static_cast<int32_t>(w < 0 ? -0.5 + w * (1 << kPrecisionBits) : 0.5 + w * (1 << kPrecisionBits));
    }
  }
  return out;
}

inline uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

cv::Mat horizontal(const cv::Mat& src, int width) {
  const int ch = src.channels();
  const std::vector<Taps> taps = axis_taps(src.cols, width);
  cv::Mat out(src.rows, width, src.type());
  for (int y = 0; y < src.rows; ++y) {
    const uint8_t* in = src.ptr<uint8_t>(y);
    uint8_t* o = out.ptr<uint8_t>(y);
    for (int xx = 0; xx < width; ++xx) {
      const Taps& t = taps[static_cast<size_t>(xx)];
      for (int c = 0; c < ch; ++c) {
        int32_t acc = 1 << (kPrecisionBits - 1);
        for (int x = 0; x < t.count; ++x) acc += in[(x + t.first) * ch + c] * t.weights[static_cast<size_t>(x)];
        o[xx * ch + c] = clip8(acc);
      }
    }
  }
  return out;
}

cv::Mat vertical(const cv::Mat& src, int height) {
  const int row_len = src.cols * src.channels();
  const std::vector<Taps> taps = axis_taps(src.rows, height);
  cv::Mat out(height, src.cols, src.type());
  // Whole rows at a time: the inner loop walks memory in order.
  std::vector<int32_t> acc(static_cast<size_t>(row_len));
  for (int yy = 0; yy < height; ++yy) {
    const Taps& t = taps[static_cast<size_t>(yy)];
    std::fill(acc.begin(), acc.end(), 1 << (kPrecisionBits - 1));
    for (int y = 0; y < t.count; ++y) {
      const uint8_t* in = src.ptr<uint8_t>(y + t.first);
      const int32_t w = t.weights[static_cast<size_t>(y)];
      for (int i = 0; i < row_len; ++i) acc[static_cast<size_t>(i)] += in[i] * w;
    }
    uint8_t* o = out.ptr<uint8_t>(yy);
    for (int i = 0; i < row_len; ++i) o[i] = clip8(acc[static_cast<size_t>(i)]);
  }
  return out;
}

}  // namespace

cv::Mat pil_resize_bilinear(const cv::Mat& src, int width, int height) {
  if (src.empty()) throw ValueError("cannot resize an empty image");
  if (src.depth() != CV_8U || src.channels() < 1 || src.channels() > 4) {
    throw ValueError("resize takes 8-bit images with 1 to 4 channels");
  }
  if (width < 1 || height < 1) {
    throw ValueError("height and width must be > 0, got " + std::to_string(width) + "x" + std::to_string(height));
  }
  cv::Mat img = src.isContinuous() ? src : src.clone();
  // Horizontal first, then vertical, each only when that side changes: the
  // 8-bit rounding between the passes is part of the result.
  if (width != img.cols) img = horizontal(img, width);
  if (height != img.rows) img = vertical(img, height);
  return img.data == src.data ? src.clone() : img;
}

}  // namespace orvane::orvane_tag
