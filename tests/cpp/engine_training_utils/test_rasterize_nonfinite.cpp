// Training targets from outlines with a vertex that is not a number: the
// shape is not drawn at all, the other shapes of the image are, and a finite
// vertex far outside the image still clips at the edge.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <limits>
#include <string>
#include <vector>

#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"

namespace {

using namespace orvane;
using training_utils::Masks;

const double kNaNd = std::numeric_limits<double>::quiet_NaN();
const double kInfd = std::numeric_limits<double>::infinity();
const std::map<std::string, int> kBadGood{{"bad", 0}, {"good", 1}};

TEST(RasterizeNonFinite, ShapeWithANonFiniteVertexIsNotDrawn) {
  struct Case {
    const char* name;
    std::vector<data::Point> bad;
  };
  const Case cases[] = {
      {"NaN", {{kNaNd, 10}, {20, 2}, {20, 20}}},
      {"NaN y", {{2, 2}, {20, kNaNd}, {20, 20}}},
      {"+inf", {{kInfd, 20}, {2, 2}, {20, 20}}},
      {"-inf", {{2, 2}, {20, 2}, {-kInfd, 20}}},
      {"all", {{kNaNd, kNaNd}, {kInfd, 0}, {0, -kInfd}}},
  };
  const std::vector<data::Point> good{{4, 24}, {12, 24}, {12, 30}};
  for (const auto& c : cases) {
    const Masks polys = orvane_polygon_seg::rasterize_polygons({{"bad", c.bad}, {"good", good}}, kBadGood, 2, 32, 32, 32);
    EXPECT_EQ(cv::countNonZero(polys[0]), 0) << "polygon " << c.name;
    EXPECT_GT(cv::countNonZero(polys[1]), 0) << "polygon " << c.name;
    const Masks lines =
        orvane_polyline::rasterize_polylines({{"bad", c.bad}, {"good", good}}, kBadGood, 2, 32, 32, 32, 3);
    EXPECT_EQ(cv::countNonZero(lines[0]), 0) << "polyline " << c.name;
    EXPECT_GT(cv::countNonZero(lines[1]), 0) << "polyline " << c.name;
  }
}

TEST(RasterizeNonFinite, FiniteVerticesFarOutsideStillClip) {
  // 1e308 is a finite coordinate: the line runs to the right edge, as it
  // does for any vertex beyond the image.
  const Masks m = orvane_polyline::rasterize_polylines({{"good", {{2, 10}, {1e308, 10}}}}, kBadGood, 2, 32, 32, 32, 1);
  EXPECT_EQ(m[1].at<uchar>(10, 2), 1);
  EXPECT_EQ(m[1].at<uchar>(10, 31), 1);
}

}  // namespace
