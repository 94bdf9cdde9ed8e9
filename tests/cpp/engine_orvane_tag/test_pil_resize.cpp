// The Pillow-style bilinear resize: hand-worked cases exactly, random images
// against a plain double-precision filter within one grey level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "common/errors.h"
#include "orvane_engine/orvane_tag/pil_resize.h"

using orvane::orvane_tag::pil_resize_bilinear;

namespace {

// Checks pil_resize_bilinear in two ways: against expected pixels from a JSON fixture, and against
// a slow floating-point filter built here. In the second path, axis computes the weights for one
// dimension, reference combines two such sets into unrounded values, and the test compares them
// with the result flattened by pixels_of. Both flattened lists run by row, then column, then
// channel, so they can be compared index by index. The remaining tests cover buffer ownership,
// views into larger images and refused input.
cv::Mat image_of(const std::vector<int>& pixels, int w, int h, int ch) {
  cv::Mat m(h, w, CV_8UC(ch));
  // Filling through one running index relies on a freshly allocated matrix having no gaps between
  // rows. The list must not hold more than w * h * ch values.
  for (size_t i = 0; i < pixels.size(); ++i) m.data[i] = static_cast<uint8_t>(pixels[i]);
  return m;
}

std::vector<int> pixels_of(const cv::Mat& m) {
  std::vector<int> out;
  for (int y = 0; y < m.rows; ++y) {
    // The row pointer is fetched for each y, so a view whose rows are further apart than its width
    // is still read correctly.
    for (int x = 0; x < m.cols * m.channels(); ++x) out.push_back(m.ptr<uint8_t>(y)[x]);
  }
  return out;
}

// The filter written plainly: per axis a triangle of half-width
// max(in/out, 1) around each output centre, normalised weights, both axes
// applied in double precision with no rounding in between.
std::vector<std::pair<int, std::vector<double>>> axis(int in, int out) {
  std::vector<std::pair<int, std::vector<double>>> taps;
  // With equal sizes, the formula below would give the same result: weight 1 on the pixel itself
  // and 0 on its neighbour.
  if (in == out) {
    for (int i = 0; i < in; ++i) taps.push_back({i, {1.0}});
    return taps;
  }
  // When enlarging, the scale is below 1 and the width stays at 1, so the triangle still reaches
  // neighbouring pixels.
  const double scale = static_cast<double>(in) / out, width = std::max(scale, 1.0);
  for (int o = 0; o < out; ++o) {
    const double c = (o + 0.5) * scale;
    // For 4 pixels to 2, scale and width are 2. Output 0 has centre 1 and takes inputs 0 to 2 with
    // raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
    const int lo = std::max(static_cast<int>(c - width + 0.5), 0);
    const int hi = std::min(static_cast<int>(c + width + 0.5), in);
    std::vector<double> w;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      w.push_back(std::max(0.0, 1.0 - std::abs((i - c + 0.5) / width)));
      sum += w.back();
    }
    // Dividing by the sum keeps flat areas at their value, even at the borders where part of the
    // triangle is cut off.
    for (double& v : w) v /= sum;
    taps.push_back({lo, w});
  }
  return taps;
}

std::vector<double> reference(const cv::Mat& src, int ow, int oh) {
  const auto tx = axis(src.cols, ow), ty = axis(src.rows, oh);
  const int ch = src.channels();
  std::vector<double> out;
  for (int yy = 0; yy < oh; ++yy) {
    for (int xx = 0; xx < ow; ++xx) {
      for (int c = 0; c < ch; ++c) {
        double v = 0;
        for (size_t j = 0; j < ty[yy].second.size(); ++j) {
          for (size_t i = 0; i < tx[xx].second.size(); ++i) {
            // The weight of a source pixel is the product of its row and column weights. Channels
            // are interleaved, hence the step of ch.
            v += ty[yy].second[j] * tx[xx].second[i] *
                 src.ptr<uint8_t>(ty[yy].first + static_cast<int>(j))[(tx[xx].first + static_cast<int>(i)) * ch + c];
          }
        }
        out.push_back(v);
      }
    }
  }
  return out;
}

}  // namespace

TEST(PilResize, HandWorkedCases) {
  std::ifstream f(std::string(ORVANE_TEST_FIXTURES) + "/tag/pil_resize_cases.json");
  ASSERT_TRUE(f) << "fixture missing";
  const nlohmann::json doc = nlohmann::json::parse(f);
  // Without a minimum count, an emptied fixture would let the loop below pass without checking
  // anything.
  ASSERT_GE(doc["cases"].size(), 6u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const cv::Mat src = image_of(c["pixels"].get<std::vector<int>>(), c["width"], c["height"], c["channels"]);
    const cv::Mat out = pil_resize_bilinear(src, c["out_width"], c["out_height"]);
    EXPECT_EQ(out.cols, c["out_width"].get<int>());
    EXPECT_EQ(out.rows, c["out_height"].get<int>());
    EXPECT_EQ(out.type(), src.type());
    EXPECT_EQ(pixels_of(out), c["expected"].get<std::vector<int>>());
  }
}

TEST(PilResize, WithinOneGreyLevelOfThePlainFilter) {
  struct Case {
    int w, h, ch, ow, oh;
  };
  const Case cases[] = {
      {640, 480, 3, 64, 64},  // strong downscale, aspect changed
      {97, 53, 3, 32, 32},    // non-integer factors
      {20, 30, 1, 57, 41},    // upscale
      {64, 16, 4, 16, 48},    // down in x, up in y
      {7, 7, 3, 7, 3},        // one axis unchanged
      {1, 1, 3, 5, 5},        // a single pixel spreads
      {33, 1, 1, 1, 1},       // a row to one pixel
  };
  // The fixed seed makes failures repeatable. The cases share one generator, so inserting a case
  // changes the images of those after it.
  std::mt19937 gen(123);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.ch << " -> " << c.ow << "x" << c.oh);
    cv::Mat src(c.h, c.w, CV_8UC(c.ch));
    for (size_t i = 0; i < src.total() * src.elemSize(); ++i) src.data[i] = static_cast<uint8_t>(gen() % 256);
    const cv::Mat out = pil_resize_bilinear(src, c.ow, c.oh);
    const std::vector<int> got = pixels_of(out);
    const std::vector<double> want = reference(src, c.ow, c.oh);
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // size of the first.
    ASSERT_EQ(got.size(), want.size());
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, static_cast<int>(std::abs(got[i] - std::lround(want[i]))));
    EXPECT_LE(worst, 1);
  }
}

TEST(PilResize, SameSizeIsAnIndependentCopy) {
  cv::Mat src = image_of({1, 2, 3, 4, 5, 6}, 2, 1, 3);
  cv::Mat out = pil_resize_bilinear(src, 2, 1);
  EXPECT_EQ(pixels_of(out), pixels_of(src));
  // Copying a cv::Mat header shares its pixels, so a result that merely returned the source would
  // carry this write into src.
  out.data[0] = 99;
  EXPECT_EQ(src.data[0], 1);
}

TEST(PilResize, ViewsOfLargerImagesAreRead) {
  // A region of interest is not continuous in memory.
  cv::Mat big(4, 8, CV_8UC1, cv::Scalar(0));
  cv::Mat roi = big(cv::Rect(2, 0, 4, 1));
  const std::vector<int> row = {0, 70, 140, 210};
  for (int i = 0; i < 4; ++i) roi.at<uint8_t>(0, i) = static_cast<uint8_t>(row[static_cast<size_t>(i)]);
  // With weights 3/7, 3/7 and 1/7, the first pixel is (0 * 3 + 70 * 3 + 140) / 7 = 50; mirrored,
  // the second is (70 + 140 * 3 + 210 * 3) / 7 = 160. Reading from the parent's origin would see
  // 0, 0, 0, 70 instead.
  EXPECT_EQ(pixels_of(pil_resize_bilinear(roi, 2, 1)), (std::vector<int>{50, 160}));
}

TEST(PilResize, RefusesWhatItCannotResize) {
  // In order: an empty image, a pixel type other than 8-bit, a zero width and a negative height.
  // The pixels are left unset because only type and sizes matter here.
  EXPECT_THROW(pil_resize_bilinear(cv::Mat(), 4, 4), orvane::ValueError);
  EXPECT_THROW(pil_resize_bilinear(cv::Mat(4, 4, CV_32FC1), 2, 2), orvane::ValueError);
  EXPECT_THROW(pil_resize_bilinear(cv::Mat(4, 4, CV_8UC3), 0, 2), orvane::ValueError);
  EXPECT_THROW(pil_resize_bilinear(cv::Mat(4, 4, CV_8UC3), 2, -1), orvane::ValueError);
}
