/*
 * Checks how decode_polygons turns each channel of a probability map into labelled polygons. Each
 * test builds a flat map, paints or draws shapes with known pixel corners, decodes it, and
 * compares vertices, scores and area percentages with values worked out by hand. The cases run
 * from thresholding through area filtering, vertex simplification, clipping and scoring to the
 * errors for bad arguments. The maps are local to each test, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "error_message.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

using test::filled_map;
using test::names;
using test::paint;

TEST(DecodePolygons, NothingToFind) {
  ProbabilityMap m = filled_map(1, 30, 30, 0.5f);  // exactly at the threshold
  EXPECT_TRUE(decode_polygons(m, {}, 30, 30).empty());
  EXPECT_TRUE(decode_polygons(m, names({"a"}), 30, 30).empty());
  // A patch below the threshold leaves every pixel unset, so the result stays empty: the
  // comparison is strictly greater than 0.5.
  paint(m, 0, 5, 5, 20, 20, 0.3f);
  EXPECT_TRUE(decode_polygons(m, names({"a"}), 30, 30).empty());
  // A map without rows or columns has no pixel set, whatever the threshold.
  for (auto [h, w] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    EXPECT_TRUE(decode_polygons(make_probability_map(1, h, w), names({"a"}), h, w, -1.0).empty()) << h << "x" << w;
  }
}

TEST(DecodePolygons, MinimumAreaBoundary) {
  // An 11 x 11 pixel square: its contour runs through the pixel centres of
  // (5,5) .. (15,15) and encloses exactly 100.
  ProbabilityMap m = filled_map(1, 30, 30, 0.0f);
  paint(m, 0, 5, 5, 15, 15, 0.8f);
  struct Case {
    double min_area;
    size_t n;
  };
  // The limit is inclusive: an enclosed area of 100 passes min_area 100 and fails 101.
  for (const Case c : {Case{100, 1}, Case{99, 1}, Case{101, 0}, Case{0, 1}}) {
    EXPECT_EQ(decode_polygons(m, names({"a"}), 30, 30, 0.5, c.min_area).size(), c.n)
        << "min_area " << c.min_area;
  }
  const Detection d = decode_polygons(m, names({"a"}), 30, 30)[0];
  EXPECT_EQ(d.type, "polygon");
  EXPECT_EQ(d.label, "a");
  // The comparison is exact, so it also pins the starting vertex and the direction: top-left
  // first, then down the left side.
  EXPECT_EQ(d.points, (std::vector<Point2>{{5, 5}, {5, 15}, {15, 15}, {15, 5}}));
  EXPECT_FLOAT_EQ(d.score, 0.8f);
  EXPECT_EQ(*d.diag_n_vertices, 4);
  // The percentage uses the enclosed area of 100, not the 121 painted pixels, over the 30 x 30
  // image: about 11.11.
  EXPECT_DOUBLE_EQ(*d.diag_area_pct, 100.0 * 100.0 / 900.0);
}

TEST(DecodePolygons, DegenerateShapesAreSkipped) {
  ProbabilityMap dot = filled_map(1, 20, 20, 0.0f);
  paint(dot, 0, 7, 7, 7, 7, 0.9f);
  EXPECT_TRUE(decode_polygons(dot, names({"a"}), 20, 20).empty());
  // With min_area 0 the area test no longer rejects anything, so this holds only because one point
  // is too few vertices for a polygon. The line below is dropped for the same reason.
  EXPECT_TRUE(decode_polygons(dot, names({"a"}), 20, 20, 0.5, 0).empty());
  ProbabilityMap line = filled_map(1, 20, 20, 0.0f);
  paint(line, 0, 2, 7, 15, 7, 0.9f);
  EXPECT_TRUE(decode_polygons(line, names({"a"}), 20, 20, 0.5, 0).empty());
}

TEST(DecodePolygons, WholeImageDiagnostics) {
  ProbabilityMap m = filled_map(1, 100, 200, 0.75f);
  const auto out = decode_polygons(m, names({"a"}), 100, 200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].diag_n_vertices, 4);
  // The contour joins pixel centres, so a full 200 x 100 map encloses 199 x 99 = 19701 of 20000,
  // which is 98.505 percent and not 100.
  EXPECT_DOUBLE_EQ(*out[0].diag_area_pct, 98.505);
  for (const Point2& p : out[0].points) {
    EXPECT_TRUE(p.x == 0 || p.x == 199);
    EXPECT_TRUE(p.y == 0 || p.y == 99);
  }
  EXPECT_FLOAT_EQ(out[0].score, 0.75f);
}

TEST(DecodePolygons, RingScoreIncludesTheHole) {
  ProbabilityMap m = filled_map(1, 40, 40, 0.0f);
  paint(m, 0, 10, 10, 29, 29, 0.9f);  // 20 x 20 = 400 pixels
  paint(m, 0, 15, 15, 24, 24, 0.1f);  // 10 x 10 = 100 pixel hole
  const auto out = decode_polygons(m, names({"a"}), 40, 40);
  ASSERT_EQ(out.size(), 1u);
  // The score is the mean over everything inside the outer contour: (270 + 10) / 400 = 0.7.
  // Averaging only the set pixels would give 0.9. The hole yields no polygon of its own.
  EXPECT_NEAR(out[0].score, (300 * 0.9 + 100 * 0.1) / 400, 1e-6);
}

TEST(DecodePolygons, ClassesInOrderAndBlobsInContourOrder) {
  ProbabilityMap m = filled_map(2, 60, 60, 0.0f);
  paint(m, 0, 2, 2, 20, 20, 0.9f);
  paint(m, 0, 30, 30, 50, 50, 0.7f);
  paint(m, 1, 0, 40, 20, 59, 0.6f);
  const auto out = decode_polygons(m, names({"a", "b"}), 60, 60);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "a");
  EXPECT_EQ(out[1].label, "a");
  EXPECT_EQ(out[2].label, "b");
  // OpenCV lists the outer contours bottom-up for this layout.
  EXPECT_FLOAT_EQ(out[0].score, 0.7f);
  EXPECT_FLOAT_EQ(out[1].score, 0.9f);
}

TEST(DecodePolygons, VerticesAreClippedToTheImageSize) {
  ProbabilityMap m = filled_map(1, 30, 30, 0.0f);
  paint(m, 0, 5, 5, 25, 25, 0.9f);
  // The image is smaller than the map. Points are clamped, not rescaled, so the square 5..25
  // becomes 5..19.
  const auto out = decode_polygons(m, names({"a"}), 20, 20);
  ASSERT_EQ(out.size(), 1u);
  for (const Point2& p : out[0].points) {
    EXPECT_LE(p.x, 19);
    EXPECT_LE(p.y, 19);
  }
  // The area is taken after clipping: 14 x 14 = 196 of 400, or 49 percent.
  EXPECT_DOUBLE_EQ(*out[0].diag_area_pct, 100.0 * 14 * 14 / 400);
}

TEST(DecodePolygons, ZeroImageSizeCountsAsUnitArea) {
  ProbabilityMap m = filled_map(1, 30, 30, 0.0f);
  paint(m, 0, 5, 5, 25, 25, 0.9f);
  const auto out = decode_polygons(m, names({"a"}), 0, 0);
  ASSERT_EQ(out.size(), 1u);
  // Dividing by a zero image area would give infinity or NaN here.
  EXPECT_TRUE(std::isfinite(*out[0].diag_area_pct));
}

TEST(DecodePolygons, MoreClassesThanChannelsIsAnIndexError) {
  ProbabilityMap m = filled_map(1, 10, 10, 0.0f);
  // The names decide how many channels are read, so a second name asks for a channel the map
  // lacks, even though no pixel is set.
  EXPECT_THROW(decode_polygons(m, names({"a", "b"}), 10, 10), IndexError);
}

TEST(DecodePolygons, ATolerancePastAnyNumberOpenCVTakesIsRefusedOrBounded) {
  ProbabilityMap m = filled_map(1, 60, 60, 0.0f);
  paint(m, 0, 10, 10, 40, 30, 0.9f);
  const ProbabilityMap empty = filled_map(1, 60, 60, 0.0f);
  struct Case {
    double eps_ratio;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {-0.01, "decode_polygons: eps_ratio must be a finite number of at least 0, got -0.01"},
           {std::nan(""), "decode_polygons: eps_ratio must be a finite number of at least 0, got nan"},
           {std::numeric_limits<double>::infinity(), "decode_polygons: eps_ratio must be a finite number of at least 0, got inf"}}) {
    // Whether or not the map has a contour.
    for (const ProbabilityMap* map : std::vector<const ProbabilityMap*>{&m, &empty}) {
      // The empty map must give the same message, so the ratio has to be checked before any
      // contour is looked for. NaN needs an explicit finiteness test, since comparing it with 0 is
      // false.
      EXPECT_EQ(test_errors::message_of<ValueError>([&] { decode_polygons(*map, names({"a"}), 60, 60, 0.5, 100, c.eps_ratio); }),
                c.message);
    }
  }
  // A tolerance larger than any contour (a finite ratio times the perimeter
  // may pass what OpenCV takes) leaves too few vertices for a polygon.
  EXPECT_TRUE(decode_polygons(m, names({"a"}), 60, 60, 0.5, 100, 1e300).empty());
  // Zero is the lowest ratio accepted, and the rectangle still comes back.
  EXPECT_EQ(decode_polygons(m, names({"a"}), 60, 60, 0.5, 100, 0.0).size(), 1u);
}

TEST(DecodePolygons, ToleranceScalesWithThePerimeter) {
  // A disc: the default tolerance keeps many vertices, a coarse one few.
  ProbabilityMap m = filled_map(1, 200, 200, 0.0f);
  // This Mat shares the map's pixels, so drawing on it changes m.
  cv::Mat ch = m.channel(0);
  cv::circle(ch, {100, 100}, 80, cv::Scalar(0.9), cv::FILLED);
  const auto fine = decode_polygons(m, names({"a"}), 200, 200);
  // The perimeter is roughly 500 pixels, so a ratio of 0.05 allows the outline to deviate by about
  // 25.
  const auto coarse = decode_polygons(m, names({"a"}), 200, 200, 0.5, 100, 0.05);
  ASSERT_EQ(fine.size(), 1u);
  ASSERT_EQ(coarse.size(), 1u);
  EXPECT_GT(*fine[0].diag_n_vertices, 3 * *coarse[0].diag_n_vertices);
  // The disc covers about 50.3 percent of the 200 x 200 image; the margin of one point absorbs the
  // pixel outline and the simplification.
  EXPECT_NEAR(*fine[0].diag_area_pct, 100.0 * 3.14159 * 80 * 80 / 40000, 1.0);
}

}  // namespace
}  // namespace orvane::postprocess
