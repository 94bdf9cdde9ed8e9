#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

using test::filled_map;
using test::names;
using test::paint;

void dot(ProbabilityMap& m, int c, int x, int y, float v) { m.channel(c).at<float>(y, x) = v; }

TEST(DecodeKeypoints, NothingAboveTheThreshold) {
  ProbabilityMap m = filled_map(1, 20, 20, 0.5f);
  EXPECT_TRUE(decode_keypoints(m, names({"a"}), 20, 20, 20).empty());
  EXPECT_TRUE(decode_keypoints(m, {}, 20, 20, 20).empty());
  for (auto [h, w] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    EXPECT_TRUE(decode_keypoints(make_probability_map(1, h, w), names({"a"}), h, w, 8, -1.0).empty()) << h << "x" << w;
  }
}

TEST(DecodeKeypoints, SinglePixelBlob) {
  ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
  dot(m, 0, 12, 7, 0.7f);
  const auto out = decode_keypoints(m, names({"eye"}), 20, 20, 20);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "keypoint");
  EXPECT_EQ(out[0].x, 12.0);
  EXPECT_EQ(out[0].y, 7.0);
  EXPECT_EQ(out[0].score, static_cast<double>(0.7f));
  EXPECT_EQ(out[0].label, "eye");
}

TEST(DecodeKeypoints, OneCandidatePerBlobAtItsPeak) {
  struct Case {
    const char* what;
    std::vector<std::array<int, 3>> peaks;  // x, y, value*100 painted over a 0.6 blob
    double x, y;
  };
  const Case cases[] = {
      {"several local maxima", {{3, 3, 80}, {8, 6, 95}, {5, 9, 90}}, 8, 6},
      {"equal maxima in two rows: upper row", {{8, 9, 90}, {3, 4, 90}}, 3, 4},
      {"equal maxima in one row: left one", {{9, 5, 90}, {4, 5, 90}}, 4, 5},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
    paint(m, 0, 2, 2, 10, 10, 0.6f);
    for (const auto& p : c.peaks) dot(m, 0, p[0], p[1], p[2] / 100.0f);
    const auto out = decode_keypoints(m, names({"a"}), 20, 20, 20, 0.5, 0);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].x, c.x) << c.what;
    EXPECT_EQ(out[0].y, c.y) << c.what;
  }
}

TEST(DecodeKeypoints, PlateauOfEqualMaximaGivesItsCentre) {
  // A confident network saturates over much of a disk: the tied pixels'
  // centre is the point, not the plateau's top-left pixel. A unique maximum
  // and equal maxima that do not touch keep the first-pixel rule.
  struct Plateau {
    int cx, cy, radius;  // a filled disk of 1.0 (radius 0: one pixel)
  };
  struct Case {
    const char* what;
    std::vector<Plateau> discs;               // painted over 0.8 blobs of radius 7
    std::vector<std::array<double, 2>> want;  // in label order (equal scores)
  };
  const Case cases[] = {
      {"unique maximum", {{12, 14, 0}}, {{12, 14}}},
      {"saturated disk", {{12, 14, 4}}, {{12, 14}}},
      {"small saturated disk", {{21, 9, 1}}, {{21, 9}}},
      {"two blobs, each its own centre", {{10, 10, 3}, {30, 24, 5}}, {{10, 10}, {30, 24}}},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, 40, 44, 0.0f);
    for (const Plateau& p : c.discs) {
      cv::circle(m.channel(0), {p.cx, p.cy}, 7, cv::Scalar(0.8), cv::FILLED, cv::LINE_8);
      if (p.radius) cv::circle(m.channel(0), {p.cx, p.cy}, p.radius, cv::Scalar(1.0), cv::FILLED, cv::LINE_8);
      else dot(m, 0, p.cx, p.cy, 1.0f);
    }
    const auto out = decode_keypoints(m, names({"a"}), 40, 44, 44, 0.5, 0);
    ASSERT_EQ(out.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(out[i].x, c.want[i][0]) << c.what;
      EXPECT_DOUBLE_EQ(out[i].y, c.want[i][1]) << c.what;
      EXPECT_EQ(out[i].score, 1.0) << c.what;
    }
  }
}

TEST(DecodeKeypoints, PlateauCentreMayFallBetweenPixels) {
  // A peak upsampled two to one from the network grid is a 2 x 2 plateau
  // whose centre lies on the shared corner; only the touching equal pixels
  // count, not an equal pixel elsewhere in the blob.
  ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
  paint(m, 0, 2, 2, 16, 16, 0.6f);
  paint(m, 0, 9, 6, 10, 7, 0.9f);
  paint(m, 0, 4, 12, 6, 12, 0.9f);  // a second plateau further down: not counted
  const auto out = decode_keypoints(m, names({"a"}), 20, 20, 20, 0.5, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].x, 9.5);
  EXPECT_DOUBLE_EQ(out[0].y, 6.5);
  EXPECT_EQ(out[0].score, static_cast<double>(0.9f));
}

TEST(DecodeKeypoints, PlateauWhoseCentreIsOffItGivesItsPixelNearestTheCentre) {
  // The centre of a ring is its hole, of an L the space between its arms, of
  // two saturated disks that touch their meeting edge; a thin slanted plateau
  // can hold its whole hull yet miss its centre. Each gives the plateau pixel
  // nearest its centre, the first in row-major order of equally near ones.
  struct Case {
    const char* what;
    void (*draw)(cv::Mat&);  // 1.0 plateaus on a 40 x 40 map of 0
    double x, y;
  };
  const Case cases[] = {
      {"ring over a lower disk: the hole's centre is on the blob, not the plateau",
       [](cv::Mat& c) {
         cv::circle(c, {16, 16}, 10, cv::Scalar(0.7), cv::FILLED, cv::LINE_8);
         for (int y = 0; y < 32; ++y) {
           for (int x = 0; x < 32; ++x) {
             const double r = std::hypot(x - 16.0, y - 16.0);
             if (r >= 6 && r <= 8) c.at<float>(y, x) = 1.0f;
           }
         }
       },
       16, 10},
      {"L",
       [](cv::Mat& c) {
         c(cv::Rect(5, 5, 4, 20)).setTo(1.0);
         c(cv::Rect(5, 21, 20, 4)).setTo(1.0);
       },
       8, 18},
      {"two disks touching along a row",
       [](cv::Mat& c) {
         cv::circle(c, {15, 20}, 3, cv::Scalar(1.0), cv::FILLED, cv::LINE_8);
         cv::circle(c, {22, 20}, 3, cv::Scalar(1.0), cv::FILLED, cv::LINE_8);
       },
       18, 20},
      {"two disks touching at a corner",
       [](cv::Mat& c) {
         cv::circle(c, {15, 15}, 3, cv::Scalar(1.0), cv::FILLED, cv::LINE_8);
         cv::circle(c, {20, 20}, 3, cv::Scalar(1.0), cv::FILLED, cv::LINE_8);
       },
       17, 17},
      {"thin slanted plateau, its centre half a pixel off",
       [](cv::Mat& c) {
         for (const cv::Point p : {cv::Point(3, 3), {4, 3}, {4, 4}, {5, 4}, {6, 5}, {7, 6}, {8, 7}}) {
           c.at<float>(p) = 1.0f;
         }
       },
       5, 4},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, 40, 40, 0.0f);
    cv::Mat channel = m.channel(0);
    c.draw(channel);
    const auto out = decode_keypoints(m, names({"a"}), 40, 40, 40, 0.5, 0);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].x, c.x) << c.what;
    EXPECT_EQ(out[0].y, c.y) << c.what;
    EXPECT_EQ(out[0].score, 1.0) << c.what;
  }
}

// The pixels within radius r of (cx, cy) on a 16 x 16 map.
std::vector<cv::Point> disc_pixels(double cx, double cy, double r) {
  std::vector<cv::Point> out;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) out.emplace_back(x, y);
    }
  }
  return out;
}

TEST(DecodeKeypoints, PlateauCentreIsKeptOnlyWhenItTruncatesOntoThePlateau) {
  // A drawn keypoint sits at the pixel its coordinates truncate to (the
  // drawing drops their fractions), so a plateau's centre is kept only
  // when that pixel is on the plateau, besides the plateau being convex and
  // the centre within half a pixel of one of its pixels. Otherwise the point
  // is the plateau's pixel nearest the centre, the first in row-major order
  // of equally near ones. The rows marked "round" come out otherwise if the
  // centre were rounded to the nearest pixel, half to even or half up.
  struct Case {
    const char* why;
    std::vector<cv::Point> pixels;  // a plateau of 1.0 on a 16 x 16 map of 0
    double x, y;
  };
  const Case cases[] = {
      {"2 x 1 run: a run's centre (5.5, 4) truncates to its left pixel", {{5, 4}, {6, 4}}, 5.5, 4},
      {"1 x 2 run: (5, 4.5) truncates to its upper pixel", {{5, 4}, {5, 5}}, 5, 4.5},
      {"2 x 2 square: (5.5, 4.5) truncates to its top-left pixel", {{5, 4}, {6, 4}, {5, 5}, {6, 5}}, 5.5, 4.5},
      {"corner pair along the diagonal: (4.5, 4.5) truncates to (4, 4), on it", {{4, 4}, {5, 5}}, 4.5, 4.5},
      {"corner pair along the anti-diagonal: (2.5, 2.5) truncates to (2, 2), off it; "
       "(3, 2) and (2, 3) are equally near, (3, 2) comes first",
       {{3, 2}, {2, 3}}, 3, 2},
      {"round: parallelogram leaning right, (5.5, 4.5) truncates to (5, 4), on it (half to even gives (6, 4), off)",
       {{4, 4}, {5, 4}, {6, 5}, {7, 5}}, 5.5, 4.5},
      {"round: parallelogram leaning left, (5.5, 4.5) truncates to (5, 4), off it (half to even gives (6, 4), on); "
       "(6, 4) and (5, 5) are equally near, (6, 4) comes first",
       {{6, 4}, {7, 4}, {4, 5}, {5, 5}}, 6, 4},
      {"round: thin slanted plateau, (5.25, 5.5) truncates to (5, 5), on it (rounding gives (5, 6), off)",
       {{4, 4}, {5, 5}, {6, 6}, {6, 7}}, 5.25, 5.5},
      {"three-pixel L opening down-right: (5 1/3, 5 1/3) truncates to its corner (5, 5)",
       {{5, 5}, {6, 5}, {5, 6}}, 16.0 / 3, 16.0 / 3},
      {"round: three-pixel L opening up-left: (5 2/3, 5 2/3) truncates to (5, 5), off it (rounding gives its "
       "corner (6, 6), on), which is also its pixel nearest the centre",
       {{6, 5}, {5, 6}, {6, 6}}, 6, 6},
      {"L of arms 4 and 3: (5.5, 6) truncates onto its long arm, but the L is not convex; (5, 6) is nearest",
       {{5, 4}, {5, 5}, {5, 6}, {5, 7}, {6, 7}, {7, 7}}, 5, 6},
      {"4 x 4 square ring: (5.5, 5.5) is in its hole however rounded; of its eight pixels at the sides' middles, "
       "(5, 4) comes first",
       {{4, 4}, {5, 4}, {6, 4}, {7, 4}, {4, 5}, {7, 5}, {4, 6}, {7, 6}, {4, 7}, {5, 7}, {6, 7}, {7, 7}}, 5, 4},
      {"disc of odd diameter (5), centred on a pixel", disc_pixels(8, 8, 2.5), 8, 8},
      {"disc of even diameter (6): (8.5, 8.5) truncates to (8, 8), inside it", disc_pixels(8.5, 8.5, 3), 8.5, 8.5},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, 16, 16, 0.0f);
    for (const cv::Point p : c.pixels) dot(m, 0, p.x, p.y, 1.0f);
    const auto out = decode_keypoints(m, names({"a"}), 16, 16, 16, 0.5, 0);
    ASSERT_EQ(out.size(), 1u) << c.why;
    EXPECT_DOUBLE_EQ(out[0].x, c.x) << c.why;
    EXPECT_DOUBLE_EQ(out[0].y, c.y) << c.why;
    EXPECT_EQ(m.channel(0).at<float>(static_cast<int>(out[0].y), static_cast<int>(out[0].x)), 1.0f)
        << c.why << ": drawn off the plateau";
  }
}

// The 8-connected pixels of the value of the channel's first maximum (in
// row-major order) that touch it, found pixel by pixel; `sum_x` and `sum_y`
// add up their coordinates.
std::vector<cv::Point> first_plateau(const cv::Mat& ch, int64_t& sum_x, int64_t& sum_y) {
  cv::Point peak(0, 0);
  for (int y = 0; y < ch.rows; ++y) {
    for (int x = 0; x < ch.cols; ++x) {
      if (ch.at<float>(y, x) > ch.at<float>(peak)) peak = {x, y};
    }
  }
  const float value = ch.at<float>(peak);
  cv::Mat seen = cv::Mat::zeros(ch.size(), CV_8U);
  std::vector<cv::Point> out{peak};
  seen.at<uint8_t>(peak) = 1;
  for (size_t i = 0; i < out.size(); ++i) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Point q = out[i] + cv::Point(dx, dy);
        if (q.x < 0 || q.y < 0 || q.x >= ch.cols || q.y >= ch.rows) continue;
        if (seen.at<uint8_t>(q) || ch.at<float>(q) != value) continue;
        seen.at<uint8_t>(q) = 1;
        out.push_back(q);
      }
    }
  }
  sum_x = sum_y = 0;
  for (const cv::Point q : out) sum_x += q.x, sum_y += q.y;
  return out;
}

TEST(DecodeKeypoints, PlateauOfManyRunsGivesTheSamePointAsAFewRuns) {
  // Saturated checkerboards and noise make plateaus of thousands of runs (one
  // run a pixel or two), more than are followed one by one. Not convex, they
  // give their pixel nearest the centre, the first in row-major order of
  // equally near ones, found here pixel by pixel. The noise maps of each
  // density come in several sizes, so some plateaus are followed and some
  // are not; the ring's centre lies in its hole, tens of rows from its
  // nearest pixels.
  struct Case {
    const char* what;
    int h, w;
    double ones;  // noise: the share of pixels at 1.0; 0 for a checkerboard
    double hole, outer;  // checkerboard ring radii about the centre; 0 for a full board
  };
  const Case cases[] = {
      {"checkerboard", 64, 64, 0, 0, 0},
      {"checkerboard, odd sides", 63, 97, 0, 0, 0},
      {"checkerboard ring", 121, 121, 0, 30, 55},
      {"checkerboard ring, wider than high", 90, 160, 0, 20, 44},
      {"noise, 1 at 6 pixels in 10", 160, 160, 0.6, 0, 0},
      {"noise, 1 at half the pixels, small", 12, 12, 0.5, 0, 0},
      {"noise, 1 at 7 pixels in 10", 120, 150, 0.7, 0, 0},
      {"noise, 1 at 7 pixels in 10, small", 10, 14, 0.7, 0, 0},
      {"noise, 1 at 4 pixels in 10", 200, 100, 0.4, 0, 0},
  };
  cv::RNG rng(321);
  for (const Case& c : cases) {
    for (int t = 0; t < 3; ++t) {
      ProbabilityMap m = filled_map(1, c.h, c.w, 0.6f);  // one blob: every pixel is above the threshold
      cv::Mat ch = m.channel(0);
      for (int y = 0; y < c.h; ++y) {
        for (int x = 0; x < c.w; ++x) {
          const double r = std::hypot(x - c.w / 2, y - c.h / 2);
          const bool on = c.ones > 0 ? rng.uniform(0.0, 1.0) < c.ones
                                     : (x + y + t) % 2 == 0 && (c.outer == 0 || (r >= c.hole && r <= c.outer));
          if (on) ch.at<float>(y, x) = 1.0f;
        }
      }
      int64_t sum_x, sum_y;
      const std::vector<cv::Point> plateau = first_plateau(ch, sum_x, sum_y);
      const auto n = static_cast<int64_t>(plateau.size());
      cv::Point want = plateau[0];
      int64_t want_d2 = -1;
      for (const cv::Point q : plateau) {
        const int64_t dx = q.x * n - sum_x, dy = q.y * n - sum_y, d2 = dx * dx + dy * dy;
        if (want_d2 < 0 || d2 < want_d2 || (d2 == want_d2 && (q.y < want.y || (q.y == want.y && q.x < want.x)))) {
          want = q, want_d2 = d2;
        }
      }
      const std::string what = std::string(c.what) + " #" + std::to_string(t);
      // A row whose pixels do not span it holds two runs: not convex. A
      // small noise plateau can be convex; the other tests cover those.
      std::vector<int> in_row(c.h, 0), left(c.h, c.w), right(c.h, -1);
      for (const cv::Point q : plateau) {
        ++in_row[q.y], left[q.y] = std::min(left[q.y], q.x), right[q.y] = std::max(right[q.y], q.x);
      }
      bool two_runs = false;
      for (int y = 0; y < c.h; ++y) two_runs = two_runs || (in_row[y] > 0 && in_row[y] < right[y] - left[y] + 1);
      if (!two_runs) continue;
      const auto out = decode_keypoints(m, names({"a"}), c.h, c.w, c.w, 0.5, 0);
      ASSERT_EQ(out.size(), 1u) << what;
      EXPECT_EQ(out[0].x, want.x) << what << ", " << plateau.size() << " pixels";
      EXPECT_EQ(out[0].y, want.y) << what << ", " << plateau.size() << " pixels";
    }
  }
}

TEST(DecodeKeypoints, ConvexPlateauOfManyRunsKeepsItsCentre) {
  // A tall plateau on a narrow map has more runs than are followed one by
  // one; convex, with its centre truncating onto it, it keeps the centre.
  // The triangle's rows grow by 12 pixels over 180 rows, so it holds every
  // pixel of its hull; the column's centre truncates onto its left edge.
  struct Case {
    const char* what;
    bool (*on)(int x, int y);  // the plateau's pixels on a 200 x 20 map
  };
  const Case cases[] = {
      {"triangle", [](int x, int y) { return y >= 10 && y <= 190 && x >= 2 && (x - 2) * 180 <= (y - 10) * 12; }},
      {"column one pixel wide", [](int x, int y) { return x == 5 && y >= 10 && y < 190; }},
  };
  for (const Case& c : cases) {
    ProbabilityMap m = filled_map(1, 200, 20, 0.6f);
    cv::Mat ch = m.channel(0);
    int64_t n = 0, sum_x = 0, sum_y = 0;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 20; ++x) {
        if (!c.on(x, y)) continue;
        ch.at<float>(y, x) = 1.0f;
        ++n, sum_x += x, sum_y += y;
      }
    }
    const double cx = static_cast<double>(sum_x) / n, cy = static_cast<double>(sum_y) / n;
    ASSERT_TRUE(c.on(static_cast<int>(cx), static_cast<int>(cy))) << c.what;
    const auto out = decode_keypoints(m, names({"a"}), 200, 20, 20, 0.5, 0);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(out[0].x, cx) << c.what;
    EXPECT_DOUBLE_EQ(out[0].y, cy) << c.what;
  }
}

TEST(DecodeKeypoints, SuppressionCountsNetworkInputPixels) {
  // 1024 wide, 512 high, input 512: scale_x 2, scale_y 1.
  struct Case {
    int dx, dy;
    size_t kept;
  };
  for (const Case c : {Case{15, 0, 1}, Case{16, 0, 2}, Case{0, 7, 1}, Case{0, 8, 2}}) {
    ProbabilityMap m = filled_map(1, 512, 1024, 0.0f);
    dot(m, 0, 100, 100, 0.9f);
    dot(m, 0, 100 + c.dx, 100 + c.dy, 0.8f);
    const auto out = decode_keypoints(m, names({"a"}), 512, 1024, 512);
    ASSERT_EQ(out.size(), c.kept) << c.dx << "," << c.dy;
    EXPECT_EQ(out[0].score, static_cast<double>(0.9f)) << "the stronger one survives";
  }
}

TEST(DecodeKeypoints, SuppressionKeepsWhatComparingWithEveryKeptPointKeeps) {
  // Many candidates are compared only with kept points near them; the result
  // must be that of comparing each with every kept one, in score order.
  // Dots on even pixels never touch, so each is a candidate at its pixel;
  // four scores give ties, and integer radii at exact scales put pairs
  // exactly on the radius. Sparse dots leave most candidates one kept point
  // in reach, so missing it changes the result.
  struct Case {
    int h, w;
    int64_t orig_h, orig_w, input_size;
    double radius;
    int one_in;  // a dot on one even pixel in this many
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {64, 64, 64, 64, 64, 8, 3},          // pairs 8 apart: exactly on the radius
      {120, 120, 120, 120, 120, 8, 12},
      {64, 64, 64, 64, 32, 5, 3},          // scale 2: 6 by 8 pixels is 5 input pixels
      {100, 100, 100, 100, 50, 5, 10},
      {48, 90, 48, 90, 24, 4, 3},          // columns scaled 3.75, rows 2
      {96, 180, 96, 180, 24, 4, 12},
      {90, 40, 100, 30, 10, 1, 3},         // columns 3, rows 10
      {50, 70, 700, 300, 256, 2.5, 3},     // scales with no exact binary form
      {100, 140, 700, 300, 256, 2.5, 10},
      {60, 60, 60, 60, -20, 7, 3},         // negative scales
      {100, 100, 100, 100, -20, 7, 10},
      {3, 200, 3, 200, 200, 3, 3},         // rows scaled 0.015: too many cells, widened
      {64, 64, 64, 64, 64, 2.1, 3},        // only dots 2 apart in reach, at a hair under the radius
      {6, 800, 800, 800, 800, 2.01, 3},    // the same over many cell edges
      {90, 60, 90, 60, 30, 0.7, 3},        // rows scaled 3, columns 2: only rows 2 apart in reach
      {60, 60, 60, 60, 60, 0.5, 3},        // nothing in reach
      {60, 60, 60, 60, 60, 1e6, 3},        // everything in reach
      {60, 60, 60, 60, 60, inf, 3},
      {60, 60, 60, 60, 60, std::nan(""), 3},
      {60, 60, 60, 0, 60, 4, 3},           // a zero scale: every distance infinite or NaN
  };
  cv::RNG rng(12345);
  for (const Case& c : cases) {
    const double sx = static_cast<double>(c.orig_w) / static_cast<double>(c.input_size);
    const double sy = static_cast<double>(c.orig_h) / static_cast<double>(c.input_size);
    for (int t = 0; t < 10; ++t) {
      ProbabilityMap m = filled_map(1, c.h, c.w, 0.0f);
      for (int y = 0; y < c.h; y += 2) {
        for (int x = 0; x < c.w; x += 2) {
          if (rng.uniform(0, c.one_in) != 0) continue;
          dot(m, 0, x, y, 0.6f + 0.1f * static_cast<float>(rng.uniform(0, 4)));
        }
      }
      // All candidates in score order (a radius of 0 drops none), then the
      // full comparison.
      const auto all = decode_keypoints(m, names({"a"}), c.orig_h, c.orig_w, c.input_size, 0.5, 0);
      std::vector<Detection> want;
      for (const Detection& d : all) {
        bool near = false;
        for (const Detection& k : want) {
          const double dx = (d.x - k.x) / sx, dy = (d.y - k.y) / sy;
          if (dx * dx + dy * dy < c.radius * c.radius) near = true;
        }
        if (!near) want.push_back(d);
      }
      const auto got = decode_keypoints(m, names({"a"}), c.orig_h, c.orig_w, c.input_size, 0.5, c.radius);
      const std::string what = std::to_string(c.h) + "x" + std::to_string(c.w) + " input " +
                               std::to_string(c.input_size) + " radius " + std::to_string(c.radius) + " #" +
                               std::to_string(t);
      ASSERT_EQ(got.size(), want.size()) << what;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].x, want[i].x) << what;
        EXPECT_EQ(got[i].y, want[i].y) << what;
        EXPECT_EQ(got[i].score, want[i].score) << what;
      }
    }
  }
}

TEST(DecodeKeypoints, ScoreOrderWithinClassAndNoSuppressionAcrossClasses) {
  ProbabilityMap m = filled_map(2, 50, 50, 0.0f);
  dot(m, 0, 5, 5, 0.6f);
  dot(m, 0, 40, 40, 0.9f);
  dot(m, 0, 20, 5, 0.7f);
  dot(m, 1, 5, 5, 0.99f);  // same pixel, other class
  const auto out = decode_keypoints(m, names({"a", "b"}), 50, 50, 50);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].score, static_cast<double>(0.9f));
  EXPECT_EQ(out[1].score, static_cast<double>(0.7f));
  EXPECT_EQ(out[2].score, static_cast<double>(0.6f));
  EXPECT_EQ(out[3].label, "b");
  EXPECT_EQ(out[3].x, 5.0);
}

TEST(DecodeKeypoints, EqualScoresKeepTheLowerLabel) {
  ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
  dot(m, 0, 10, 3, 0.8f);  // first in raster order: label 1
  dot(m, 0, 6, 8, 0.8f);
  const auto out = decode_keypoints(m, names({"a"}), 20, 20, 20);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 10.0);
  EXPECT_EQ(out[0].y, 3.0);
}

TEST(DecodeKeypoints, PeakComesFromTheBlobsOwnPixels) {
  // An L-shaped blob whose bounding box holds a separate, stronger blob.
  ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
  paint(m, 0, 2, 2, 2, 12, 0.6f);
  paint(m, 0, 2, 12, 12, 12, 0.6f);
  dot(m, 0, 2, 12, 0.7f);
  dot(m, 0, 8, 5, 0.95f);
  const auto out = decode_keypoints(m, names({"a"}), 20, 20, 20, 0.5, 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].x, 2.0);
  EXPECT_EQ(out[1].y, 12.0);
  EXPECT_EQ(out[1].score, static_cast<double>(0.7f));
}

TEST(DecodeKeypoints, NegativeInputSizeIsComputedWith) {
  // Both scales turn negative; squared distances are the same as for +10.
  ProbabilityMap m = filled_map(1, 20, 20, 0.0f);
  dot(m, 0, 4, 4, 0.9f);
  dot(m, 0, 11, 4, 0.8f);   // 7 pixels: inside the radius of 8 at scale 2
  dot(m, 0, 4, 12, 0.7f);   // 8 pixels: outside it
  for (int64_t size : {10, -10}) {
    const auto out = decode_keypoints(m, names({"a"}), 20, 20, size, 0.5, 4);
    ASSERT_EQ(out.size(), 2u) << size;
    EXPECT_EQ(out[1].y, 12.0) << size;
  }
}

TEST(DecodeKeypoints, BadArguments) {
  ProbabilityMap m = filled_map(1, 10, 10, 0.0f);
  EXPECT_THROW(decode_keypoints(m, names({"a"}), 10, 10, 0), ValueError);
  EXPECT_THROW(decode_keypoints(m, names({"a", "b"}), 10, 10, 10), IndexError);
}

}  // namespace
}  // namespace orvane::postprocess

namespace orvane::postprocess {
namespace {

TEST(DecodeKeypoints, BlobNumberingIsThatOfTheStatisticsCall) {
  // The decoder labels blobs without the statistics table; the numbering
  // (which orders equal scores) must be the one the statistics call gives.
  cv::RNG rng(99);
  for (int t = 0; t < 20; ++t) {
    cv::Mat m(300 + t, 400 - t, CV_8U);
    rng.fill(m, cv::RNG::UNIFORM, 0, 2);
    cv::Mat a, b, stats, cent;
    cv::connectedComponents(m, a, 8, CV_32S);
    cv::connectedComponentsWithStats(m, b, stats, cent, 8, CV_32S);
    ASSERT_EQ(cv::countNonZero(a != b), 0);
  }
}

}  // namespace
}  // namespace orvane::postprocess
