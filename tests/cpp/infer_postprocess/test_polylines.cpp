#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

using test::filled_map;
using test::names;
using test::paint;

TEST(DecodePolylines, NothingAboveTheThreshold) {
  ProbabilityMap m = filled_map(1, 20, 20, 0.5f);
  EXPECT_TRUE(decode_polylines(m, names({"a"}), 20, 20).empty());
  EXPECT_TRUE(decode_polylines(m, {}, 20, 20).empty());
  for (auto [h, w] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    EXPECT_TRUE(decode_polylines(make_probability_map(1, h, w), names({"a"}), h, w, -1.0).empty()) << h << "x" << w;
  }
}

TEST(DecodePolylines, StraightStrokeGivesItsTwoEndsScoredAtThem) {
  ProbabilityMap m = filled_map(1, 20, 30, 0.0f);
  for (int x = 3; x <= 20; ++x) m.channel(0).at<float>(9, x) = 0.6f + 0.01f * (x - 3);
  const auto out = decode_polylines(m, names({"lane"}), 20, 30);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "polyline");
  EXPECT_EQ(out[0].label, "lane");
  EXPECT_EQ(out[0].points, (std::vector<Point2>{{3, 9}, {20, 9}}));
  const float expect = (m.channel(0).at<float>(9, 3) + m.channel(0).at<float>(9, 20)) / 2.0f;
  EXPECT_EQ(out[0].score, static_cast<double>(expect));
}

TEST(DecodePolylines, LengthFilterAtFivePoints) {
  ProbabilityMap m = filled_map(1, 20, 30, 0.0f);
  paint(m, 0, 2, 3, 5, 3, 0.9f);    // 4 pixels: dropped
  paint(m, 0, 2, 12, 6, 12, 0.9f);  // 5 pixels: kept
  const auto out = decode_polylines(m, names({"a"}), 20, 30);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].points, (std::vector<Point2>{{2, 12}, {6, 12}}));
}

TEST(DecodePolylines, StitchingRescuesShortFragments) {
  ProbabilityMap m = filled_map(1, 6, 10, 0.0f);
  paint(m, 0, 0, 0, 2, 0, 0.9f);
  paint(m, 0, 4, 0, 5, 0, 0.9f);
  const auto out = decode_polylines(m, names({"a"}), 6, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].points, (std::vector<Point2>{{0, 0}, {5, 0}}));
  EXPECT_TRUE(decode_polylines(m, names({"a"}), 6, 10, 0.5, 0.0).empty());
}

TEST(DecodePolylines, CrossingLinesComeBackAsTwoLines) {
  ProbabilityMap m = filled_map(1, 64, 64, 0.0f);
  cv::Mat ch = m.channel(0);
  cv::line(ch, {6, 32}, {58, 32}, cv::Scalar(0.9), 5);
  cv::line(ch, {32, 6}, {32, 58}, cv::Scalar(0.8), 5);
  const auto out = decode_polylines(m, names({"a"}), 64, 64);
  ASSERT_EQ(out.size(), 2u);
  for (const Detection& d : out) {
    const Point2 a = d.points.front(), b = d.points.back();
    const bool horizontal = std::abs(a.y - 32) <= 2 && std::abs(b.y - 32) <= 2;
    const bool vertical = std::abs(a.x - 32) <= 2 && std::abs(b.x - 32) <= 2;
    EXPECT_TRUE(horizontal != vertical);
    EXPECT_GT(std::hypot(a.x - b.x, a.y - b.y), 40.0);
  }
}

TEST(DecodePolylines, ClassesInOrderAndPointsAreWholePixels) {
  ProbabilityMap m = filled_map(2, 30, 40, 0.0f);
  paint(m, 1, 2, 5, 30, 5, 0.9f);
  paint(m, 0, 2, 20, 30, 20, 0.9f);
  paint(m, 0, 2, 25, 30, 25, 0.7f);
  const auto out = decode_polylines(m, names({"a", "b"}), 30, 40);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].label, "a");
  EXPECT_EQ(out[1].label, "a");
  EXPECT_EQ(out[2].label, "b");
  EXPECT_EQ(out[0].points.front(), (Point2{2, 20}));  // ordered by starting endpoint
  for (const Detection& d : out)
    for (const Point2& p : d.points) {
      EXPECT_EQ(p.x, std::floor(p.x));
      EXPECT_EQ(p.y, std::floor(p.y));
    }
}

TEST(DecodePolylines, ScoreSamplesClipToTheImageSize) {
  ProbabilityMap m = filled_map(1, 20, 30, 0.0f);
  paint(m, 0, 2, 9, 25, 9, 0.8f);
  m.channel(0).at<float>(9, 14) = 0.2f;  // a dip inside the stroke: not sampled
  const auto out = decode_polylines(m, names({"a"}), 20, 30, 0.1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].score, 0.8f);
  // An image narrower than the map clips the sampling position, not the points.
  const auto clipped = decode_polylines(m, names({"a"}), 20, 10, 0.1);
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_EQ(clipped[0].points.back().x, 25.0);
}

TEST(DecodePolylines, MoreClassesThanChannelsIsAnIndexError) {
  ProbabilityMap m = filled_map(1, 10, 10, 0.0f);
  EXPECT_THROW(decode_polylines(m, names({"a", "b"}), 10, 10), IndexError);
}

}  // namespace
}  // namespace orvane::postprocess
