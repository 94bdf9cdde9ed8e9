#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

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

TEST(DecodePolylines, OneThickStrokeIsOneLineAwayFromTheImageEdge) {
  // Bands as the polyline head paints them: slanted ones (whose thinned
  // skeleton is a staircase) and ones cut off by the image edge.
  struct Case {
    const char* name;
    std::vector<cv::Point> pts;
    int thickness;
    int h, w;
  };
  const std::vector<Case> cases = {
      {"slanted two-segment wire", {{10, 70}, {60, 35}, {115, 60}}, 7, 96, 128},
      {"gentle slope", {{8, 40}, {120, 52}}, 9, 96, 128},
      {"steep slope", {{40, 5}, {55, 90}}, 5, 96, 128},
      {"across the whole width", {{-5, 44}, {140, 44}}, 9, 96, 128},
      {"across the whole height", {{64, -5}, {64, 100}}, 11, 96, 128},
      {"slanted, leaving at two edges", {{-5, 20}, {70, 101}}, 9, 96, 128},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, c.h, c.w, 0.0f);
    cv::Mat ch = m.channel(0);
    cv::polylines(ch, std::vector<std::vector<cv::Point>>{c.pts}, false, cv::Scalar(0.9), c.thickness);
    const auto out = decode_polylines(m, names({"wire"}), c.h, c.w);
    ASSERT_EQ(out.size(), 1u) << c.name;
    // Every vertex lies inside the stroke (a thinned end may hook into the
    // corner of an oblique cut).
    cv::Mat centre = cv::Mat::zeros(c.h, c.w, CV_8U);
    cv::polylines(centre, std::vector<std::vector<cv::Point>>{c.pts}, false, cv::Scalar(255), 1);
    cv::Mat dist;
    cv::distanceTransform(centre == 0, dist, cv::DIST_L2, 3);
    for (const Point2& p : out[0].points) {
      EXPECT_LE(dist.at<float>(static_cast<int>(p.y), static_cast<int>(p.x)), c.thickness / 2.0f + 1.0f)
          << c.name << " at " << p.x << "," << p.y;
    }
    // It spans the stroke: its ends lie within about half a thickness of the
    // stroke's ends (clipped to the image).
    auto clip = [&](cv::Point q) {
      return cv::Point2d(std::clamp(q.x, 0, c.w - 1), std::clamp(q.y, 0, c.h - 1));
    };
    const cv::Point2d a = clip(c.pts.front()), b = clip(c.pts.back());
    const Point2 f = out[0].points.front(), l = out[0].points.back();
    const double span = std::min(std::hypot(f.x - a.x, f.y - a.y) + std::hypot(l.x - b.x, l.y - b.y),
                                 std::hypot(f.x - b.x, f.y - b.y) + std::hypot(l.x - a.x, l.y - a.y));
    EXPECT_LE(span, c.thickness + 4.0) << c.name;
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
