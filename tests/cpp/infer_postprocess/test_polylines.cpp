#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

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

// ---- One line per painted stroke -------------------------------------------

struct Stroke {
  cv::Point2d a, b;
  double width;
};

// Paints the pixels within width / 2 of the segment a-b (a round-capped
// stroke) at `v`.
void paint_stroke(ProbabilityMap& m, const Stroke& s, float v = 0.9f) {
  cv::Mat ch = m.channel(0);
  const cv::Point2d d = s.b - s.a;
  const double len2 = d.dot(d);
  for (int y = 0; y < ch.rows; ++y) {
    for (int x = 0; x < ch.cols; ++x) {
      const cv::Point2d p(x, y);
      const double t = len2 > 0 ? std::clamp((p - s.a).dot(d) / len2, 0.0, 1.0) : 0.0;
      const cv::Point2d q = s.a + t * d;
      if (std::hypot(p.x - q.x, p.y - q.y) <= s.width / 2) ch.at<float>(y, x) = v;
    }
  }
}

// The larger of the two end distances between a line and a stroke, with the
// line taken whichever way round fits better.
double end_error(const Detection& d, const Stroke& s) {
  const cv::Point2d f(d.points.front().x, d.points.front().y), l(d.points.back().x, d.points.back().y);
  return std::min(std::max(cv::norm(f - s.a), cv::norm(l - s.b)), std::max(cv::norm(f - s.b), cv::norm(l - s.a)));
}

// Pixels that two of the lines drawn one pixel wide have in common, at most
// over all pairs.
int most_shared_pixels(const std::vector<Detection>& out, cv::Size size) {
  std::vector<cv::Mat> drawn;
  for (const Detection& d : out) {
    std::vector<cv::Point> pts;
    for (const Point2& p : d.points) pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    cv::Mat m = cv::Mat::zeros(size, CV_8U);
    cv::polylines(m, pts, false, cv::Scalar(255), 1);
    drawn.push_back(m);
  }
  int most = 0;
  for (size_t i = 0; i < drawn.size(); ++i)
    for (size_t j = i + 1; j < drawn.size(); ++j) most = std::max(most, cv::countNonZero(drawn[i] & drawn[j]));
  return most;
}

// Every stroke comes back as exactly one line from about its one end to the
// other (within two pixels and half its width), and no two lines run along
// the same pixels (a shallow crossing shares a few).
void expect_one_line_per_stroke(const ProbabilityMap& m, const std::vector<Stroke>& strokes, const std::string& name) {
  const auto out = decode_polylines(m, names({"wire"}), m.height, m.width);
  ASSERT_EQ(out.size(), strokes.size()) << name;
  for (const Stroke& s : strokes) {
    double best = 1e9;
    for (const Detection& d : out) best = std::min(best, end_error(d, s));
    EXPECT_LE(best, 2.0 + s.width / 2 + 1.0) << name << ": stroke " << s.a << "-" << s.b;
  }
  EXPECT_LE(most_shared_pixels(out, {m.width, m.height}), 6) << name;
}

std::function<void(ProbabilityMap&)> strokes_painter(std::vector<Stroke> strokes) {
  return [strokes](ProbabilityMap& m) {
    for (const Stroke& s : strokes) paint_stroke(m, s);
  };
}

TEST(DecodePolylines, OneLinePerStrokeAtJunctionsAndOnDiagonals) {
  struct Case {
    std::string name;
    int h, w;
    std::function<void(ProbabilityMap&)> paint;
    std::vector<Stroke> strokes;
  };
  std::vector<Case> cases;
  // A T: the centre, where three branches meet, is no staircase corner of
  // the skeleton, so the bar is not notched there; the stem reaches it.
  for (int width = 1; width <= 7; ++width) {
    const std::vector<std::pair<std::string, std::vector<Stroke>>> tees = {
        {"down", {{{10, 15}, {54, 15}, 1.0 * width}, {{32, 15}, {32, 55}, 1.0 * width}}},
        {"up", {{{10, 50}, {54, 50}, 1.0 * width}, {{32, 50}, {32, 8}, 1.0 * width}}},
        {"left", {{{48, 10}, {48, 54}, 1.0 * width}, {{48, 32}, {8, 32}, 1.0 * width}}},
        {"right", {{{15, 10}, {15, 54}, 1.0 * width}, {{15, 32}, {55, 32}, 1.0 * width}}},
    };
    for (const auto& [stem, strokes] : tees) {
      cases.push_back({"T, stem " + stem + ", width " + std::to_string(width), 64, 64,
                       [strokes](ProbabilityMap& m) {
                         for (const Stroke& s : strokes) paint_stroke(m, s);
                       },
                       strokes});
    }
  }
  // The same T as single pixels, as a weak head paints it.
  cases.push_back({"T of single pixels", 64, 64,
                   [](ProbabilityMap& m) {
                     paint(m, 0, 10, 15, 54, 15, 1.0f);
                     paint(m, 0, 32, 15, 32, 55, 1.0f);
                   },
                   {{{10, 15}, {54, 15}, 1}, {{32, 15}, {32, 55}, 1}}});
  // Bands at 45 degrees of even width, which the thinning alone erases.
  for (int width : {2, 4}) {
    cases.push_back({"45-degree band " + std::to_string(width) + " wide", 64, 64,
                     [width](ProbabilityMap& m) {
                       for (int y = 10; y < 50; ++y) paint(m, 0, y, y, y + width - 1, y, 1.0f);
                     },
                     {{{10 + (width - 1) / 2.0, 10}, {49 + (width - 1) / 2.0, 49}, 1.0 * width}}});
  }
  // Two posts and a shallow connector between their junctions: a staircase
  // of one-pixel runs, traced as one piece.
  cases.push_back({"two posts and a shallow connector", 60, 64,
                   [](ProbabilityMap& m) {
                     paint(m, 0, 10, 5, 10, 54, 1.0f);
                     paint(m, 0, 50, 5, 50, 54, 1.0f);
                     for (int x = 10; x <= 50; ++x) {
                       m.channel(0).at<float>(static_cast<int>(std::nearbyint(40 - (x - 10) / 6.0)), x) = 1.0f;
                     }
                   },
                   {{{10, 5}, {10, 54}, 1}, {{50, 5}, {50, 54}, 1}, {{10, 40}, {50, 33}, 1}}});
  // Strokes crossing at any angle: thinning splits the crossing into two
  // forks, farther apart the more acute the angle.
  for (int deg : {15, 30, 60, 90}) {
    const double t = deg * std::numbers::pi / 180;
    const std::vector<Stroke> strokes = {{{10, 80}, {150, 80}, 5},
                                         {{80 - 70 * std::cos(t), 80 - 70 * std::sin(t)},
                                          {80 + 70 * std::cos(t), 80 + 70 * std::sin(t)}, 5}};
    cases.push_back({"crossing at " + std::to_string(deg) + " degrees", 160, 160,
                     [strokes](ProbabilityMap& m) {
                       for (const Stroke& s : strokes) paint_stroke(m, s);
                     },
                     strokes});
  }
  // Three strokes from one point about 120 degrees apart: no two continue
  // each other, whatever the width.
  for (int width : {1, 4, 7, 9}) {
    std::vector<Stroke> arms;
    for (double deg : {90.0, 210.0, 330.0}) {
      const double t = deg * std::numbers::pi / 180;
      arms.push_back({{80, 80}, {80 + 50 * std::cos(t), 80 + 50 * std::sin(t)}, 1.0 * width});
    }
    cases.push_back({"Y fork, width " + std::to_string(width), 160, 160, strokes_painter(arms), arms});
  }
  // A comb: the teeth are apart in the mask, so no crossing spans two.
  auto comb = [](double width, std::vector<double> teeth) {
    std::vector<Stroke> s{{{10, 30}, {150, 30}, width}};
    for (double x : teeth) s.push_back({{x, 30}, {x, 100}, width});
    return s;
  };
  for (const auto& [name, strokes] : std::vector<std::pair<std::string, std::vector<Stroke>>>{
           {"comb, teeth 10 apart, width 5", comb(5, {40, 50, 60, 70})},
           {"comb, teeth 15 apart, width 9", comb(9, {40, 55, 70, 85})},
           {"comb, teeth 6 apart, width 5", comb(5, {40, 46, 52, 58})},
       }) {
    cases.push_back({name, 160, 160, strokes_painter(strokes), strokes});
  }
  // A ladder whose rails run past its end posts, and posts past its rails.
  {
    const std::vector<Stroke> ladder = {{{8, 40}, {120, 40}, 5},
                                        {{8, 90}, {120, 90}, 5},
                                        {{16, 30}, {16, 100}, 5},
                                        {{112, 30}, {112, 100}, 5}};
    cases.push_back({"ladder, rails past the posts", 160, 160, strokes_painter(ladder), ladder});
  }
  // A stroke running past a crossing by its own width or more keeps its end.
  for (const auto& [name, strokes] : std::vector<std::pair<std::string, std::vector<Stroke>>>{
           {"one stroke 7 px past the other", {{{20, 80}, {140, 80}, 5}, {{80, 20}, {80, 87}, 5}}},
           {"both strokes 7 px past each other", {{{20, 80}, {87, 80}, 5}, {{80, 20}, {80, 87}, 5}}},
           {"a stroke 9 px past a slanted one", {{{20, 60}, {140, 100}, 7}, {{80, 20}, {80, 89}, 7}}},
           {"a bar 5 px past a T's stem", {{{20, 80}, {85, 80}, 5}, {{80, 80}, {80, 20}, 5}}},
       }) {
    cases.push_back({name, 160, 160, strokes_painter(strokes), strokes});
  }
  // A gap in a stroke a little past where another crosses it is bridged.
  {
    const std::vector<Stroke> strokes = {{{15, 80}, {145, 80}, 5}, {{62.6, 17.4}, {97.4, 142.6}, 5}};
    cases.push_back({"a gap near a crossing", 160, 160,
                     [strokes](ProbabilityMap& m) {
                       paint_stroke(m, strokes[0]);
                       m.channel(0).colRange(90, 95).setTo(0.0f);
                       paint_stroke(m, strokes[1]);
                     },
                     strokes});
  }
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, c.h, c.w, 0.0f);
    c.paint(m);
    expect_one_line_per_stroke(m, c.strokes, c.name);
  }
}

// How a set of lines covers strokes drawn as the polyline `centre` (pixel
// positions, open or closed): the largest distance of a line point from the
// centreline, and the share of the centreline within `near` of some line.
struct Cover {
  double stray = 0.0;
  double covered = 0.0;
};
Cover cover(const std::vector<Detection>& lines, const std::vector<std::vector<cv::Point>>& centre, bool closed,
            cv::Size size, double near) {
  cv::Mat truth = cv::Mat::zeros(size, CV_8U), drawn = cv::Mat::zeros(size, CV_8U);
  cv::polylines(truth, centre, closed, cv::Scalar(255), 1);
  for (const Detection& d : lines) {
    std::vector<cv::Point> pts;
    for (const Point2& p : d.points) pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    cv::polylines(drawn, pts, false, cv::Scalar(255), 1);
  }
  cv::Mat to_truth, to_drawn;
  cv::distanceTransform(truth == 0, to_truth, cv::DIST_L2, 3);
  cv::distanceTransform(drawn == 0, to_drawn, cv::DIST_L2, 3);
  Cover c;
  int on = 0, near_count = 0;
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      if (drawn.at<uint8_t>(y, x)) c.stray = std::max(c.stray, static_cast<double>(to_truth.at<float>(y, x)));
      if (truth.at<uint8_t>(y, x)) {
        ++on;
        near_count += to_drawn.at<float>(y, x) <= near;
      }
    }
  }
  c.covered = on ? static_cast<double>(near_count) / on : 0.0;
  return c;
}

TEST(DecodePolylines, StrokesTouchingAtPixelCornersAreNotLost) {
  // Parallel strokes whose pixels touch only at their corners: thinning joins
  // their centrelines all along, which must not turn them into nothing. One
  // line along both, or one along each.
  struct Case {
    double width, gap, degrees;
  };
  for (const Case& c : std::vector<Case>{{3, 4 * std::sqrt(2.0), 45}, {2, 3, 45}, {3, 4, 40}, {2, 3, 30}, {4, 5, 50}}) {
    const double t = c.degrees * std::numbers::pi / 180;
    const cv::Point2d along(std::cos(t), std::sin(t)), across(-std::sin(t), std::cos(t));
    const cv::Point2d a0 = cv::Point2d(80, 80) - 60 * along, a1 = cv::Point2d(80, 80) + 60 * along;
    const std::vector<Stroke> strokes = {{a0, a1, c.width},
                                         {a0 + c.gap * across, a1 + c.gap * across, c.width}};
    ProbabilityMap m = filled_map(1, 160, 160, 0.0f);
    for (const Stroke& s : strokes) paint_stroke(m, s);
    const auto out = decode_polylines(m, names({"wire"}), 160, 160);
    const std::string name = "width " + std::to_string(c.width) + " at " + std::to_string(c.degrees) + " degrees";
    ASSERT_GE(out.size(), 1u) << name;
    EXPECT_LE(out.size(), 2u) << name;
    for (const Stroke& s : strokes) {
      const Cover cv_ = cover(out, {{cv::Point(s.a), cv::Point(s.b)}}, false, {160, 160}, s.width / 2 + 2);
      EXPECT_GE(cv_.covered, 0.9) << name;
    }
  }
  // Stripes at 45 degrees, 2 and 3 pixels wide with 1-pixel gaps, across a
  // whole map: most of them come back, each as a line.
  ProbabilityMap m = filled_map(1, 192, 192, 0.0f);
  for (int y = 0; y < 192; ++y) {
    for (int x = 0; x < 192; ++x) {
      const int k = (x + y) % 7;  // stripes 3 and 2 wide, each followed by a gap
      m.channel(0).at<float>(y, x) = (k < 3 || (k >= 4 && k < 6)) ? 0.9f : 0.0f;
    }
  }
  const auto out = decode_polylines(m, names({"wire"}), 192, 192);
  EXPECT_GE(out.size(), 80u);  // 108 stripes, the shortest under the minimum length
}

TEST(DecodePolylines, RaggedThickStrokesStayOnTheStroke) {
  // A thick sine as a weak head draws it: blurred, then speckled with noise,
  // so that its edges are ragged and its mask has holes. Its line (or two)
  // must follow the stroke: never across the background, and over nearly all
  // of it.
  auto ragged = [](int seed, bool ring, int width) {
    cv::Mat m = cv::Mat::zeros(160, 160, CV_32F);
    std::vector<cv::Point> centre;
    if (ring) {
      cv::ellipse2Poly(cv::Point(80, 80), cv::Size(50, 50), 0, 0, 360, 2, centre);
    } else {
      for (int x = 15; x <= 145; ++x) centre.emplace_back(x, static_cast<int>(std::lround(80 + 20 * std::sin(2 * std::numbers::pi * x / 70))));
    }
    cv::polylines(m, std::vector<std::vector<cv::Point>>{centre}, ring, cv::Scalar(1.0), width);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 2.5 * width / 7);
    double top = 0;
    cv::minMaxLoc(m, nullptr, &top);
    m *= 0.85 / top;
    cv::RNG rng(static_cast<uint64_t>(seed) + 1);
    cv::Mat coarse(160, 160, CV_32F), fine(160, 160, CV_32F);
    rng.fill(coarse, cv::RNG::NORMAL, 0.0, 0.12);
    rng.fill(fine, cv::RNG::NORMAL, 0.0, 0.06);
    cv::GaussianBlur(coarse, coarse, cv::Size(0, 0), 1);
    m += 2 * coarse + fine;
    ProbabilityMap map = filled_map(1, 160, 160, 0.0f);
    cv::min(cv::max(m, 0.0), 1.0, map.channel(0));
    return std::make_pair(map, centre);
  };
  int right = 0;
  for (int seed = 0; seed < 60; ++seed) {
    const auto [map, centre] = ragged(seed, false, 7);
    const auto out = decode_polylines(map, names({"wire"}), 160, 160);
    const Cover c = cover(out, {centre}, false, {160, 160}, 3.5 + 2);
    right += out.size() <= 2 && c.stray <= 3.5 + 3 && c.covered >= 0.9;
  }
  EXPECT_GE(right, 57) << "of 60 ragged sines";
  for (int seed = 0; seed < 10; ++seed) {
    const auto [map, centre] = ragged(seed, true, 9);
    const auto out = decode_polylines(map, names({"wire"}), 160, 160);
    const Cover c = cover(out, {centre}, true, {160, 160}, 4.5 + 2);
    EXPECT_LE(out.size(), 2u) << "ring, seed " << seed;
    EXPECT_LE(c.stray, 4.5 + 3) << "ring, seed " << seed;
    EXPECT_GE(c.covered, 0.9) << "ring, seed " << seed;
  }
}

TEST(DecodePolylines, RandomStrokesNearTheDiagonalAreNeitherLostNorShortened) {
  // Straight strokes 1-6 pixels wide within 5 degrees of a diagonal, where
  // the thinning alone loses some and shortens many.
  cv::RNG rng(31);
  for (int t = 0; t < 120; ++t) {
    const double width = rng.uniform(1, 7);
    const double len = rng.uniform(20.0, 70.0);
    const double angle = (45.0 + 90.0 * rng.uniform(0, 4) + rng.uniform(-5.0, 5.0)) * std::numbers::pi / 180;
    const cv::Point2d c(rng.uniform(25.0, 70.0), rng.uniform(25.0, 70.0));
    const cv::Point2d half(len / 2 * std::cos(angle), len / 2 * std::sin(angle));
    auto clip = [](cv::Point2d p) { return cv::Point2d(std::clamp(p.x, 3.0, 92.0), std::clamp(p.y, 3.0, 92.0)); };
    const Stroke s{clip(c - half), clip(c + half), width};
    ProbabilityMap m = filled_map(1, 96, 96, 0.0f);
    paint_stroke(m, s);
    expect_one_line_per_stroke(m, {s}, "random stroke " + std::to_string(t));
  }
}

TEST(DecodePolylines, RandomCrossingStrokesGiveAboutOneLineEach) {
  // 2-5 straight strokes 5 pixels wide at random on one map: a stroke
  // through a crossing stays one line.
  cv::RNG rng(7);
  size_t strokes = 0, lines = 0;
  for (int t = 0; t < 12; ++t) {
    ProbabilityMap m = filled_map(1, 256, 256, 0.0f);
    const int n = rng.uniform(2, 6);
    for (int i = 0; i < n; ++i) {
      cv::Point2d a, b;
      do {
        a = {rng.uniform(10.0, 246.0), rng.uniform(10.0, 246.0)};
        b = {rng.uniform(10.0, 246.0), rng.uniform(10.0, 246.0)};
      } while (cv::norm(a - b) < 60);
      paint_stroke(m, {a, b, 5});
    }
    strokes += n;
    lines += decode_polylines(m, names({"wire"}), 256, 256).size();
  }
  EXPECT_LE(static_cast<double>(lines), 1.1 * static_cast<double>(strokes)) << lines << " lines for " << strokes << " strokes";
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

TEST(DecodePolylines, AMapDecodesAlikeAfterOthersOfItsSize) {
  // A thread keeps its mask and skeleton buffers from one call to the next:
  // nothing an earlier map left in them may show.
  ProbabilityMap strokes = filled_map(1, 64, 80, 0.0f);
  cv::line(strokes.channel(0), {6, 10}, {70, 50}, cv::Scalar(0.9), 5);
  cv::line(strokes.channel(0), {10, 55}, {70, 8}, cv::Scalar(0.8), 3);
  auto points = [](const std::vector<Detection>& ds) {
    std::vector<std::vector<Point2>> out;
    for (const Detection& d : ds) out.push_back(d.points);
    return out;
  };
  std::vector<std::vector<Point2>> fresh;  // on a thread that decoded nothing before
  std::thread([&] { fresh = points(decode_polylines(strokes, names({"a"}), 64, 80)); }).join();
  ASSERT_EQ(fresh.size(), 2u);
  const ProbabilityMap full = filled_map(1, 64, 80, 1.0f);
  ProbabilityMap noise = filled_map(1, 64, 80, 0.0f);
  cv::RNG(5).fill(noise.channel(0), cv::RNG::UNIFORM, 0.0, 1.0);
  for (const ProbabilityMap* before : std::initializer_list<const ProbabilityMap*>{&full, &noise}) {
    decode_polylines(*before, names({"a"}), 64, 80);
    EXPECT_EQ(points(decode_polylines(strokes, names({"a"}), 64, 80)), fresh);
  }
}

TEST(DecodePolylines, AMapDecodesAlikeAfterMapsOfOtherShapes) {
  // As photos of a folder come: portrait after landscape, and other sizes.
  // Each map decodes as it does on a thread that decoded nothing before.
  cv::RNG rng(1);
  auto strokes = [&rng](int h, int w) {
    ProbabilityMap m = filled_map(1, h, w, 0.0f);
    for (int i = 0; i < 4; ++i) {
      cv::line(m.channel(0), {rng.uniform(-5, w + 6), rng.uniform(-5, h + 6)},
               {rng.uniform(-5, w + 6), rng.uniform(-5, h + 6)}, cv::Scalar(1.0), rng.uniform(1, 10));
    }
    return m;
  };
  auto points = [](const ProbabilityMap& m) {
    std::vector<std::vector<Point2>> out;
    for (const Detection& d : decode_polylines(m, names({"a"}), m.height, m.width)) out.push_back(d.points);
    return out;
  };
  std::vector<ProbabilityMap> maps;
  for (int t = 0; t < 60; ++t) {
    const int h = rng.uniform(8, 121), w = rng.uniform(8, 121);
    maps.push_back(strokes(h, w));
    maps.push_back(strokes(w, h));
  }
  // (37 + 2) x (98 + 2) = (63 + 2) x (58 + 2): the same padded area.
  maps.push_back(strokes(37, 98));
  maps.push_back(strokes(63, 58));
  maps.push_back(strokes(37, 98));
  std::vector<std::vector<std::vector<Point2>>> fresh(maps.size());
  for (size_t i = 0; i < maps.size(); ++i) std::thread([&, i] { fresh[i] = points(maps[i]); }).join();
  size_t differ = 0;
  for (size_t i = 0; i < maps.size(); ++i) {
    const bool same = points(maps[i]) == fresh[i];
    differ += !same;
    EXPECT_TRUE(same) << "map " << i << " (" << maps[i].height << " x " << maps[i].width << ")";
  }
  EXPECT_EQ(differ, 0u) << "of " << maps.size();
}

TEST(DecodePolylines, MoreClassesThanChannelsIsAnIndexError) {
  ProbabilityMap m = filled_map(1, 10, 10, 0.0f);
  EXPECT_THROW(decode_polylines(m, names({"a", "b"}), 10, 10), IndexError);
}

}  // namespace
}  // namespace orvane::postprocess
