// The drawn image: chains, vertex dots, class colours and the legend.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "fixture.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"

using namespace orvane;
using namespace orvane::test_polyline_seg;

namespace {

// Channels keep their order, so the result compares directly with a pixel of an OpenCV image.
cv::Vec3b bgr(const draw::Color& c) {
  return cv::Vec3b(static_cast<uint8_t>(c[0]), static_cast<uint8_t>(c[1]), static_cast<uint8_t>(c[2]));
}

// Flattens the difference to one channel, as countNonZero requires, so a change in a single
// channel is enough to fail.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return a.size() == b.size() && cv::countNonZero(diff.reshape(1)) == 0;
}

}  // namespace

TEST(DrawAnnotations, NothingFoundAndNoRoomForTheLegendLeavesThePixels) {
  const std::vector<std::string> classes{"fence", "wire"};  // legend 68 rows
  // Exactly as high as the legend of two classes, which is one row too few for it to be drawn.
  cv::Mat img(68, 90, CV_8UC3);
  // Noise makes a stray fill or line show up, where a plain background could hide one of the same
  // colour.
  cv::randu(img, 0, 255);
  const cv::Mat before = img.clone();
  for (const PerClassChains& found : {PerClassChains{}, PerClassChains{{"fence", {}}, {"wire", {}}}}) {
    const cv::Mat out = _draw_annotations(img, found, classes);
    EXPECT_TRUE(same_pixels(out, img));
    // The result must own its pixels: if it shared the input's buffer, the comparison above would
    // hold whatever was drawn.
    EXPECT_NE(out.data, img.data);
  }
  EXPECT_TRUE(same_pixels(img, before));
}

TEST(DrawAnnotations, TheLegendNeedsMoreRowsThanItsHeight) {
  struct Case {
    size_t n_classes;
    int rows;
    bool legend;
  };
  // The heights grow by 24 rows a class: 44, 68, then 92. Each of the first two is tried at its
  // exact height and one row more.
  const Case cases[] = {{1, 44, false}, {1, 45, true}, {2, 68, false}, {2, 69, true}, {3, 300, true}};
  for (const Case& c : cases) {
    std::vector<std::string> classes;
    for (size_t i = 0; i < c.n_classes; ++i) classes.push_back("c" + std::to_string(i));
    const cv::Mat img(c.rows, 120, CV_8UC3, cv::Scalar(0, 0, 255));
    const cv::Mat out = _draw_annotations(img, {}, classes);
    const int box_bottom = legend_height(c.n_classes);
    EXPECT_EQ(out.at<cv::Vec3b>(5, 5) == bgr(LEGEND_BG), c.legend) << c.n_classes << " classes, " << c.rows;
    if (c.legend) {
      // The box reaches row L; every class has its swatch, drawn or not.
      EXPECT_EQ(out.at<cv::Vec3b>(box_bottom, 100), bgr(LEGEND_BG));
      // With 45 rows the box ends on row 44, the last one, so there is nothing below to read. With
      // 300 rows it ends on row 92 and row 93 must still be background.
      if (box_bottom + 1 < c.rows) {
        EXPECT_EQ(out.at<cv::Vec3b>(box_bottom + 1, 100), cv::Vec3b(0, 0, 255));
      }
      for (size_t i = 0; i < c.n_classes; ++i) {
        // Samples inside the swatches, at rows 17, 41 and 65 for the first three classes.
        EXPECT_EQ(out.at<cv::Vec3b>(22 + 24 * static_cast<int>(i) - 5, 20), bgr(palette_color(i)));
      }
    }
  }
}

TEST(DrawAnnotations, ColoursFollowThePositionInTheClassListModuloTwelve) {
  std::vector<std::string> classes;
  for (int i = 0; i < 13; ++i) classes.push_back("c" + std::to_string(i));
  const cv::Mat img(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));  // too low for a legend of 13
  // Listed out of class order: colours go by class position, not by appearance.
  const PerClassChains found{{"c12", {{{10, 20}, {70, 20}}}}, {"c1", {{{10, 45}, {70, 45}}}}};
  const cv::Mat out = _draw_annotations(img, found, classes);
  // Chain points are x, y while at() takes row, column, so the point {10, 20} is read at (20, 10).
  // Class c12 has index 12, and 12 modulo 12 is palette entry 0.
  EXPECT_EQ(out.at<cv::Vec3b>(20, 10), bgr(draw::kPalette[0]));  // class 13 = class 1
  EXPECT_EQ(out.at<cv::Vec3b>(45, 70), bgr(draw::kPalette[1]));
  EXPECT_EQ(palette_color(12), draw::kPalette[0]);
  EXPECT_EQ(palette_color(11), draw::kPalette[11]);
}

TEST(DrawAnnotations, AChainOfOnePointIsNotDrawn) {
  const cv::Mat img(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
  // The image has 40 rows, below the 44 of a one-class legend, so a changed pixel could only come
  // from the chain.
  const cv::Mat out = _draw_annotations(img, {{"fence", {{{20, 20}}}}}, {"fence"});
  EXPECT_TRUE(same_pixels(out, img));
}

TEST(DrawAnnotations, AClassMissingFromTheListIsAKeyError) {
  const cv::Mat img(40, 40, CV_8UC3, cv::Scalar(0, 0, 0));
  try {
    // The class has no chains, yet the error is still expected: the name is looked up even when
    // there is nothing to draw for it.
    _draw_annotations(img, {{"ghost", {}}}, {"fence"});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "ghost");
  }
}

TEST(DrawAnnotations, MatchesTheGoldenDrawing) {
  // Legend of 3 (92 rows) on a 120-row image; a name longer than the box;
  // a later class over an earlier one; a class without chains.
  const std::vector<std::string> classes{"fence", "wire", "a much longer class name past the box"};
  const cv::Mat img(120, 200, CV_8UC3, cv::Scalar(60, 60, 60));
  // The wire chain crosses the fence line twice, near x = 86 and x = 118, so the golden depends on
  // the drawing order. The lone point {5, 5} adds nothing.
  const PerClassChains found{{"fence", {{{20, 100}, {180, 110}}, {{5, 5}}}},
                             {"wire", {{{30, 60}, {100, 115}, {190, 70}}}},
                             {"a much longer class name past the box", {}}};
  const std::string diff = polyline_fixture::compare_golden_png(_draw_annotations(img, found, classes),
                                                               "draw_legend.png");
  EXPECT_EQ(diff, "");
}

TEST(DrawAnnotations, MatchesTheGoldenDrawingWithoutLegend) {
  const std::vector<std::string> classes{"fence", "wire"};
  // Sixty rows are fewer than the 68 of a two-class legend, so only chains and dots appear.
  const cv::Mat img(60, 120, CV_8UC3, cv::Scalar(200, 180, 160));
  // The wire chain runs from the first column to the last, 119, so its vertex dots meet the image
  // border and are clipped there.
  const PerClassChains found{{"fence", {{{3, 3}, {60, 50}, {117, 3}}}}, {"wire", {{{0, 30}, {119, 30}}}}};
  const std::string diff = polyline_fixture::compare_golden_png(_draw_annotations(img, found, classes),
                                                               "draw_no_legend.png");
  EXPECT_EQ(diff, "");
}
