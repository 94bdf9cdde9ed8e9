/*
 * Exercises the steps that turn a binary mask into pixel chains: a thinning backend reduces
 * strokes to thin lines, remove_staircase_pixels drops corner pixels that would break a line, and
 * trace_polylines walks what is left into chains that simplify_chain can shorten. The two thinning
 * implementations are compared with each other and, where OpenCV's ximgproc is built in, with the
 * library. Pixels are written (x, y), while image sizes are given as rows, columns. Small helpers
 * count neighbours, line ends and components, so that properties can be checked on random
 * skeletons too.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#if ORVANE_HAVE_XIMGPROC
#include <opencv2/ximgproc.hpp>
#endif

#include "common/errors.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

using test::pixels;
using test::run;

TEST(TracePolylines, EmptySkeleton) {
  EXPECT_TRUE(trace_polylines(cv::Mat::zeros(10, 10, CV_8U), 0).empty());
}

TEST(SkeletonTools, AnEmptyMapGivesAnEmptyResultOfItsShapeAndTheToolsChain) {
  // A map of no rows or no columns: each image tool gives an 8-bit image of
  // the same shape, which each tracer takes (with the mask it came from) and
  // traces to nothing.
  struct Tool {
    const char* name;
    // A plain function pointer is enough: the combined tool below is a lambda without captures,
    // which converts to one.
    cv::Mat (*apply)(const cv::Mat&);
  };
  const std::vector<Tool> tools{
      {"skeletonize", skeletonize},
      {"skeletonize_zhang_suen", skeletonize_zhang_suen},
      {"skeletonize_ximgproc_exact", skeletonize_ximgproc_exact},
      {"remove_staircase_pixels", remove_staircase_pixels},
      {"polyline_skeleton", polyline_skeleton},
      {"polyline_skeleton then remove_staircase_pixels", [](const cv::Mat& m) { return remove_staircase_pixels(polyline_skeleton(m)); }},
  };
  // cv::Size takes width first, so the first case is an image of 0 rows and 30 columns.
  for (const cv::Size size : {cv::Size(30, 0), cv::Size(0, 30), cv::Size(0, 0)}) {
    const cv::Mat mask(size, CV_8U);
    for (const Tool& tool : tools) {
      const std::string what = std::string(tool.name) + " of a " + std::to_string(size.height) + "x" +
                               std::to_string(size.width) + " mask";
      cv::Mat out;
      ASSERT_NO_THROW(out = tool.apply(mask)) << what;
      EXPECT_EQ(out.dims, 2) << what;
      EXPECT_EQ(out.rows, mask.rows) << what;
      EXPECT_EQ(out.cols, mask.cols) << what;
      EXPECT_EQ(out.type(), CV_8U) << what;
      // The list starts with a dummy chain, so the emptiness check passes only if the call really
      // replaced it.
      std::vector<PixelChain> chains{{{0, 0}}};
      EXPECT_NO_THROW(chains = trace_polylines(out, 0)) << what;
      EXPECT_TRUE(chains.empty()) << what;
      chains = {{{0, 0}}};
      EXPECT_NO_THROW(chains = trace_strokes(out, mask)) << what;
      EXPECT_TRUE(chains.empty()) << what;
    }
    const ProbabilityMap map = make_probability_map(1, size.height, size.width);
    EXPECT_TRUE(decode_polylines(map, {"a"}, size.height, size.width, -1.0).empty()) << size;
  }
  // OpenCV's empty image, of no dimensions: no pixels to trace either.
  EXPECT_TRUE(trace_polylines(cv::Mat(), 0).empty());
  EXPECT_TRUE(trace_strokes(cv::Mat(), cv::Mat()).empty());
}

TEST(TracePolylines, IsolatedPixel) {
  cv::Mat s = pixels(10, 10, {{4, 4}});
  EXPECT_EQ(trace_polylines(s, 0), (std::vector<PixelChain>{{{4, 4}}}));
  // Without a second argument the minimum length applies, and a chain of one pixel is dropped.
  EXPECT_TRUE(trace_polylines(s).empty());
}

TEST(TracePolylines, HorizontalLineWalksFromItsLeftEnd) {
  // run takes a start x and y, a step and a count: this is (2, 3) to (11, 3). Both ends are
  // endpoints, and the scan meets the left one first.
  const PixelChain line = run(2, 3, 1, 0, 10);
  EXPECT_EQ(trace_polylines(pixels(8, 14, line)), (std::vector<PixelChain>{line}));
}

TEST(TracePolylines, MinimumLengthBoundary) {
  // The minimum is inclusive: a chain of exactly MIN_CHAIN_LEN pixels is kept, one pixel fewer is
  // not.
  EXPECT_EQ(trace_polylines(pixels(8, 14, run(1, 1, 1, 0, MIN_CHAIN_LEN))).size(), 1u);
  EXPECT_EQ(trace_polylines(pixels(8, 14, run(1, 1, 1, 0, MIN_CHAIN_LEN - 1))).size(), 0u);
}

TEST(TracePolylines, TBreaksAtTheJunction) {
  PixelChain on = run(0, 2, 1, 0, 7);
  const PixelChain stem = run(3, 3, 0, 1, 4);
  on.insert(on.end(), stem.begin(), stem.end());
  const cv::Mat s = pixels(8, 8, on);
  // A walk takes the first pixel with three or more neighbours and stops there. From (0, 2) it
  // ends on (2, 2), which touches (1, 2), (3, 2) and the stem's (3, 3). The walks from the three
  // ends leave (3, 2) over, and it becomes a chain of its own.
  const std::vector<PixelChain> expect{
      {{0, 2}, {1, 2}, {2, 2}},
      {{6, 2}, {5, 2}, {4, 2}},
      {{3, 6}, {3, 5}, {3, 4}, {3, 3}},
      {{3, 2}},
  };
  EXPECT_EQ(trace_polylines(s, 0), expect);
  EXPECT_TRUE(trace_polylines(s).empty());
}

TEST(TracePolylines, DiamondRingIsOneChainFromItsTopPixel) {
  const cv::Mat s = pixels(6, 6, {{2, 0}, {3, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 3}, {0, 2}, {1, 1}});
  // Each ring pixel has two neighbours, so there is no endpoint to start from. The walk starts at
  // the topmost pixel and goes lower left first; it ends on (3, 1), beside the start, without
  // repeating (2, 0).
  const std::vector<PixelChain> expect{
      {{2, 0}, {1, 1}, {0, 2}, {1, 3}, {2, 4}, {3, 3}, {4, 2}, {3, 1}}};
  EXPECT_EQ(trace_polylines(s, 0), expect);
}

TEST(TracePolylines, ArchBetweenTakenJunctionsIsWalkedOneSideAtATime) {
  // An arch whose feet end on the junctions of two T-shaped posts:
  //   row 0:   . . . . X . . . .
  //   row 1:   . . . X . X . . .
  //   row 2:   . . X . . . X . .
  //   row 3:   . X . . . . . X .
  //   row 4:   X X X . . . X X X
  //   rows 5-8: posts on columns 1 and 7
  // After the endpoint pass (the posts, walked up from their feet) the arch
  // has no endpoint; the remainder pass starts at its top and walks below
  // left, and the right side comes out as a chain of its own.
  std::vector<Pixel> on{{4, 0}, {3, 1}, {5, 1}, {2, 2}, {6, 2}, {1, 3}, {7, 3}};
  for (int x : {0, 1, 2, 6, 7, 8}) on.push_back({x, 4});
  for (int y = 5; y < 9; ++y) {
    on.push_back({1, y});
    on.push_back({7, y});
  }
  const auto chains = trace_polylines(pixels(9, 9, on), 0);
  ASSERT_GE(chains.size(), 4u);
  EXPECT_EQ(chains[0], (PixelChain{{1, 8}, {1, 7}, {1, 6}, {1, 5}}));
  EXPECT_EQ(chains[1], (PixelChain{{7, 8}, {7, 7}, {7, 6}, {7, 5}}));
  EXPECT_EQ(chains[2], (PixelChain{{4, 0}, {3, 1}, {2, 2}, {1, 3}}));
  EXPECT_EQ(chains[3], (PixelChain{{5, 1}, {6, 2}, {7, 3}}));
  size_t total = 0;
  for (const auto& c : chains) total += c.size();
  // The four chains above hold 15 of the 21 pixels. The other six, on row 4, are checked only
  // through this total, since their grouping is not fixed here.
  EXPECT_EQ(total, on.size());
}

TEST(TracePolylines, BorderPixelsAreTracedLikeAnyOther) {
  const PixelChain line = run(0, 0, 1, 0, 6);
  // In an image one row high, every pixel has neighbour positions outside the image; these must
  // count as unset.
  EXPECT_EQ(trace_polylines(pixels(1, 6, line)), (std::vector<PixelChain>{line}));
  const PixelChain col = run(4, 0, 0, 1, 5);
  EXPECT_EQ(trace_polylines(pixels(5, 5, col)), (std::vector<PixelChain>{col}));
}

TEST(TracePolylines, EveryPixelInExactlyOneChainOnARealSkeleton) {
  cv::Mat mask = cv::Mat::zeros(80, 80, CV_8U);
  cv::line(mask, {5, 40}, {75, 40}, 255, 5);
  cv::line(mask, {40, 5}, {40, 75}, 255, 5);
  cv::circle(mask, {40, 40}, 25, 255, 3);
  const cv::Mat skel = skeletonize(mask);
  const auto chains = trace_polylines(skel, 0);
  cv::Mat seen = cv::Mat::zeros(80, 80, CV_8U);
  for (const auto& c : chains) {
    for (size_t i = 0; i < c.size(); ++i) {
      // No pixel may be visited twice; together with the equal counts at the end, this shows that
      // the chains share out the skeleton without overlap.
      EXPECT_EQ(seen.at<uint8_t>(c[i].y, c[i].x), 0);
      seen.at<uint8_t>(c[i].y, c[i].x) = 1;
      if (i > 0) {
        // Consecutive pixels may differ by at most 1 in x and in y, so a chain never jumps a gap.
        EXPECT_LE(std::abs(c[i].x - c[i - 1].x), 1);
        EXPECT_LE(std::abs(c[i].y - c[i - 1].y), 1);
      }
    }
  }
  EXPECT_EQ(cv::countNonZero(seen), cv::countNonZero(skel));
}

TEST(SimplifyChain, Cases) {
  const PixelChain one{{3, 3}};
  const PixelChain two{{3, 3}, {9, 9}};
  EXPECT_EQ(simplify_chain(one), one);
  EXPECT_EQ(simplify_chain(two), two);
  const PixelChain straight = run(0, 0, 1, 0, 10);
  EXPECT_EQ(simplify_chain(straight), (PixelChain{{0, 0}, {9, 0}}));
  PixelChain ell = run(0, 0, 1, 0, 6);
  const PixelChain down = run(5, 1, 0, 1, 5);
  ell.insert(ell.end(), down.begin(), down.end());
  // The 11 pixels shrink to both ends and the corner (5, 0), the one interior point that lies off
  // the straight line between the ends.
  EXPECT_EQ(simplify_chain(ell), (PixelChain{{0, 0}, {5, 0}, {5, 5}}));
}

// ---- Skeletonisation ---------------------------------------------------------

std::vector<cv::Mat> sample_masks() {
  std::vector<cv::Mat> masks;
  auto blank = [] { return cv::Mat::zeros(64, 64, CV_8U); };
  cv::Mat m = blank();
  cv::line(m, {8, 30}, {56, 30}, 255, 5);
  masks.push_back(m);
  m = blank();
  cv::line(m, {8, 8}, {56, 50}, 255, 7);
  masks.push_back(m);
  m = blank();
  cv::rectangle(m, {10, 20}, {50, 40}, 255, cv::FILLED);
  masks.push_back(m);
  m = blank();
  cv::circle(m, {32, 32}, 20, 255, 4);
  masks.push_back(m);
  m = blank();
  cv::line(m, {8, 32}, {56, 32}, 255, 4);
  cv::line(m, {32, 8}, {32, 56}, 255, 4);
  masks.push_back(m);
  m = blank();
  cv::ellipse(m, {32, 32}, {22, 10}, 30, 0, 360, 255, cv::FILLED);
  masks.push_back(m);
  m = blank();  // random blobs
  // Centres run from 6 to 57 and radii from 2 to 5, so blobs stay within 1 to 62 of the 64 pixels
  // and off the border, where the backends differ. The fixed seed repeats the same draws on every
  // run.
  cv::RNG rng(7);
  for (int i = 0; i < 12; ++i)
    cv::circle(m, {rng.uniform(6, 58), rng.uniform(6, 58)}, rng.uniform(2, 6), 255, cv::FILLED);
  masks.push_back(m);
  return masks;
}

TEST(Skeletonize, BothBackendsAgreeAwayFromTheBorder) {
  const auto masks = sample_masks();
  for (size_t i = 0; i < masks.size(); ++i) {
    const cv::Mat a = skeletonize_ximgproc_exact(masks[i]);
    const cv::Mat b = skeletonize_zhang_suen(masks[i]);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_L1), 0.0) << "mask " << i;
    EXPECT_EQ(cv::norm(skeletonize(masks[i]), a, cv::NORM_L1), 0.0) << "mask " << i;
  }
}

#if ORVANE_HAVE_XIMGPROC
TEST(Skeletonize, XimgprocRulesMatchTheLibraryPixelForPixel) {
  // Random masks, closed or not, touching every border, with values that
  // round either way when divided by 255.
  cv::RNG rng(2024);
  // The rounding edge is at half of 255: 127 / 255 rounds to 0 and 128 / 255 to 1, so masks of 1
  // or 127 count as background and the rest as foreground.
  const uint8_t values[] = {1, 127, 128, 200, 255};
  for (int t = 0; t < 200; ++t) {
    cv::Mat m(20 + t % 13, 25 + t % 11, CV_8U);
    // The upper bound is exclusive, so pixels are 0 or 1 until they are scaled below.
    rng.fill(m, cv::RNG::UNIFORM, 0, 2);
    if (t % 3 == 1) cv::morphologyEx(m, m, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {3, 3}));
    if (t % 3 == 2) cv::dilate(m, m, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    m *= values[t % 5];
    // row(0) is a header onto the same pixels, so this clears the top row of m itself.
    if (t % 7 == 0) m.row(0) *= 0;
    cv::Mat lib;
    cv::ximgproc::thinning(m, lib, cv::ximgproc::THINNING_ZHANGSUEN);
    ASSERT_EQ(cv::norm(skeletonize_ximgproc_exact(m), lib, cv::NORM_L1), 0.0) << "mask " << t;
  }
  for (const cv::Mat& m : sample_masks()) {
    cv::Mat lib;
    cv::ximgproc::thinning(m, lib, cv::ximgproc::THINNING_ZHANGSUEN);
    EXPECT_EQ(cv::norm(skeletonize(m), lib, cv::NORM_L1), 0.0);
  }
}
#endif

TEST(Skeletonize, OutputIsZeroOr255AndInsideTheMask) {
  for (const cv::Mat& mask : sample_masks()) {
    for (const cv::Mat& s : {skeletonize(mask), skeletonize_zhang_suen(mask), skeletonize_ximgproc_exact(mask)}) {
      ASSERT_EQ(s.type(), CV_8UC1);
      ASSERT_EQ(s.size(), mask.size());
      // OpenCV comparisons give 255 or 0 per pixel, so a bitwise and joins two conditions into one
      // mask.
      cv::Mat other = (s != 0) & (s != 255);
      EXPECT_EQ(cv::countNonZero(other), 0);
      cv::Mat outside = (s != 0) & (mask == 0);
      EXPECT_EQ(cv::countNonZero(outside), 0);
      // An all-zero result would pass both checks above, so it is ruled out here.
      EXPECT_GT(cv::countNonZero(s), 0);
    }
  }
}

TEST(Skeletonize, ThickLineThinsToOnePixel) {
  cv::Mat mask = cv::Mat::zeros(20, 40, CV_8U);
  mask(cv::Rect(5, 8, 30, 5)).setTo(255);
  for (const cv::Mat& s : {skeletonize(mask), skeletonize_zhang_suen(mask)}) {
    // The bar covers columns 5 to 34. Only columns 10 to 29 are checked, since thinning may
    // shorten the ends; one pixel in each of these 20 columns gives the chain length expected
    // below.
    for (int c = 10; c < 30; ++c) EXPECT_EQ(cv::countNonZero(s.col(c)), 1) << "column " << c;
    const auto chains = trace_polylines(s, 0);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_GE(chains[0].size(), 20u);
  }
}

TEST(Skeletonize, FallbackTakesAnyNonzeroAsForeground) {
  cv::Mat a = cv::Mat::zeros(20, 40, CV_8U), b = a.clone();
  a(cv::Rect(5, 8, 30, 5)).setTo(255);
  // A value of 3 would round to 0 when divided by 255, so this holds for the fallback but not
  // under the ximgproc rules.
  b(cv::Rect(5, 8, 30, 5)).setTo(3);
  EXPECT_EQ(cv::norm(skeletonize_zhang_suen(a), skeletonize_zhang_suen(b), cv::NORM_L1), 0.0);
}

TEST(Skeletonize, BorderRulesOfTheTwoBackends) {
  // A band along the top edge: the fallback treats the image edge as
  // background and thins it to one line; the ximgproc rules keep the
  // outermost row (and columns) as they are.
  cv::Mat mask = cv::Mat::zeros(10, 30, CV_8U);
  mask(cv::Rect(0, 0, 30, 3)).setTo(255);
  const cv::Mat s = skeletonize_zhang_suen(mask);
  for (int c = 4; c < 26; ++c) EXPECT_EQ(cv::countNonZero(s.col(c)), 1) << "column " << c;
  const cv::Mat x = skeletonize_ximgproc_exact(mask);
  EXPECT_EQ(cv::countNonZero(x.row(0)), 30);
  EXPECT_EQ(cv::countNonZero(x.rowRange(1, 10)), 4);  // columns 0 and 29, rows 1-2
}

TEST(Skeletonize, AViewThinsLikeItsCopy) {
  // Views whose parent has set pixels just outside them: the view's edge is
  // its image edge all the same.
  cv::Mat band = cv::Mat::zeros(24, 40, CV_8U);
  band.rowRange(8, 13).setTo(255);
  const cv::Mat solid(20, 20, CV_8U, cv::Scalar(255));
  struct Case {
    const char* name;
    cv::Mat view;
  };
  // OpenCV filters may read a view's parent beyond the view's edge. Here the parent is set there,
  // so neighbour counts would differ from those of a clone, which has no parent.
  const Case cases[] = {
      {"band running on past both sides", band(cv::Rect(10, 4, 20, 14))},
      {"inside a solid region", solid(cv::Rect(5, 5, 8, 6))},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.view.isSubmatrix()) << c.name;
    const cv::Mat copy = c.view.clone();
    const cv::Mat skel = polyline_skeleton(copy);
    EXPECT_GT(cv::countNonZero(skel), 0) << c.name;
    EXPECT_EQ(cv::norm(polyline_skeleton(c.view), skel, cv::NORM_INF), 0.0) << c.name;
    EXPECT_EQ(cv::norm(skeletonize(c.view), skeletonize(copy), cv::NORM_INF), 0.0) << c.name;
    EXPECT_EQ(cv::norm(remove_staircase_pixels(c.view), remove_staircase_pixels(copy), cv::NORM_INF), 0.0)
        << c.name;
  }
}

// ---- Staircase pixels --------------------------------------------------------

// Number of set 8-neighbours of every set pixel.
cv::Mat degrees(const cv::Mat& skel) {
  cv::Mat on = skel != 0, deg;
  // Comparison gives 255, so set pixels are scaled to 1; otherwise a single neighbour would add
  // 255 and the 8-bit sum would saturate.
  on /= 255;
  const cv::Mat k = (cv::Mat_<uint8_t>(3, 3) << 1, 1, 1, 1, 0, 1, 1, 1, 1);
  cv::filter2D(on, deg, CV_8U, k, {-1, -1}, 0, cv::BORDER_CONSTANT);
  // Background pixels next to a line also get a count from the filter; multiplying by the 0 or 1
  // image clears it.
  return deg.mul(on);
}

int count_degree(const cv::Mat& skel, int lo, int hi) {
  const cv::Mat d = degrees(skel);
  // Both bounds are inclusive. The last condition keeps background out, as its degree of 0 would
  // match when lo is 0.
  return cv::countNonZero((d >= lo) & (d <= hi) & (skel != 0));
}

// Every line end of `before` is still a line end in `after`.
bool ends_kept(const cv::Mat& before, const cv::Mat& after) {
  // An end has exactly one neighbour, so isolated pixels are not ends. New ends in after are
  // allowed; only lost ones fail.
  const cv::Mat ends = (degrees(before) == 1) & (before != 0);
  const cv::Mat still = (degrees(after) == 1) & (after != 0);
  return cv::countNonZero(ends & ~still) == 0;
}

int components(const cv::Mat& skel) {
  cv::Mat labels;
  // OpenCV counts the background as a label too, hence the minus one. Connectivity 8 matches the
  // diagonal steps a chain may take.
  return cv::connectedComponents(skel != 0, labels, 8) - 1;
}

TEST(RemoveStaircasePixels, Cases) {
  // A slanted stroke thinned by Zhang-Suen: every 4-connected step has a
  // corner pixel of degree 3, where tracing breaks the line.
  cv::Mat slanted = cv::Mat::zeros(40, 90, CV_8U);
  cv::line(slanted, {4, 30}, {45, 12}, 255, 6);
  cv::line(slanted, {45, 12}, {85, 26}, 255, 6);
  const cv::Mat raw = skeletonize(slanted);
  // These two checks make sure the stroke really has corners and breaks into pieces; otherwise the
  // expected single chain below would prove nothing about the removal.
  ASSERT_GT(count_degree(raw, 3, 8), 0);
  ASSERT_GT(trace_polylines(raw, 0).size(), 3u);

  PixelChain stairs;  // (0,0) (1,0) (1,1) (2,1) (2,2) ...: corners at every step
  // Step 0 adds (1, 1) and (2, 1), step 1 adds (2, 2) and (3, 2), up to (7, 6). Each later pair
  // begins directly below the pixel before it.
  for (int i = 0; i < 6; ++i) stairs.insert(stairs.end(), {{i + 1, i + 1}, {i + 2, i + 1}});
  // The same T as in the tracing test: (2, 2), (3, 2) and (4, 2) have three neighbours and (3, 3)
  // has four, which makes the 4 junction pixels expected to remain.
  PixelChain tee = run(0, 2, 1, 0, 7);
  const PixelChain stem = run(3, 3, 0, 1, 4);
  tee.insert(tee.end(), stem.begin(), stem.end());
  struct Case {
    const char* name;
    cv::Mat skel;
    size_t chains;  // traced with min_len 0 after the removal
    int junctions;  // pixels of degree 3 or more left
  };
  const std::vector<Case> cases = {
      {"thinned slanted stroke", raw, 1, 0},
      {"staircase", pixels(10, 10, stairs), 1, 0},
      {"straight line", pixels(5, 12, run(1, 2, 1, 0, 10)), 1, 0},
      {"diagonal line", pixels(12, 12, run(1, 1, 1, 1, 10)), 1, 0},
      {"isolated pixel", pixels(5, 5, {{2, 2}}), 1, 0},
      // Its centre joins three branches: removing it would notch the bar.
      {"T of a bar and a stem", pixels(8, 8, tee), 4, 4},
  };
  for (const Case& c : cases) {
    const cv::Mat out = remove_staircase_pixels(c.skel);
    ASSERT_EQ(out.type(), CV_8UC1) << c.name;
    EXPECT_EQ(cv::countNonZero((out != 0) & (c.skel == 0)), 0) << c.name;
    EXPECT_EQ(cv::countNonZero((out != 0) & (out != 255)), 0) << c.name;
    // An equal component count means that no line was cut and no isolated pixel lost.
    EXPECT_EQ(components(out), components(c.skel)) << c.name;
    EXPECT_TRUE(ends_kept(c.skel, out)) << c.name;
    EXPECT_EQ(count_degree(out, 3, 8), c.junctions) << c.name;
    EXPECT_EQ(trace_polylines(out, 0).size(), c.chains) << c.name;
  }
  // Straight and diagonal lines have no corner pixel: nothing goes.
  const cv::Mat diag = pixels(12, 12, run(1, 1, 1, 1, 10));
  EXPECT_EQ(cv::norm(remove_staircase_pixels(diag), diag, cv::NORM_INF), 0.0);
}

TEST(RemoveStaircasePixels, KeepsConnectionsAndEndsOfRealSkeletons) {
  // Thinned random strokes and blobs, touching the border: the removal keeps
  // every component and every line end, and leaves nothing removable.
  cv::RNG rng(11);
  for (int t = 0; t < 60; ++t) {
    cv::Mat m = cv::Mat::zeros(48, 64, CV_8U);
    for (int i = 0; i < 4; ++i) {
      // End points may lie up to 5 pixels outside the image; OpenCV clips the line, which leaves
      // strokes cut off at the border.
      cv::line(m, {rng.uniform(-5, 70), rng.uniform(-5, 53)}, {rng.uniform(-5, 70), rng.uniform(-5, 53)}, 255,
               rng.uniform(1, 8));
    }
    if (t % 2) cv::circle(m, {rng.uniform(0, 64), rng.uniform(0, 48)}, rng.uniform(3, 12), 255, cv::FILLED);
    // Calling the fallback directly gives the same input skeletons whichever backend the build
    // has.
    const cv::Mat skel = skeletonize_zhang_suen(m);
    const cv::Mat out = remove_staircase_pixels(skel);
    EXPECT_EQ(cv::countNonZero((out != 0) & (skel == 0)), 0) << t;
    EXPECT_EQ(components(out), components(skel)) << t;
    EXPECT_TRUE(ends_kept(skel, out)) << t;
    EXPECT_LE(count_degree(out, 3, 8), count_degree(skel, 3, 8)) << t;
    // A second pass must change nothing, so the removal has to go on until no removable pixel is
    // left.
    EXPECT_EQ(cv::norm(remove_staircase_pixels(out), out, cv::NORM_INF), 0.0) << t;
  }
  EXPECT_THROW(remove_staircase_pixels(cv::Mat::zeros(4, 4, CV_32F)), ValueError);
}

TEST(Skeletonize, BackendIsChosenOnceAndNamed) {
  // The backend name is an optional, so thinning runs once before it is read; an all-zero mask is
  // enough for that.
  skeletonize(cv::Mat::zeros(4, 4, CV_8U));
  const auto name = skeletonize_backend();
  ASSERT_TRUE(name.has_value());
#if ORVANE_HAVE_XIMGPROC
  EXPECT_EQ(*name, "ximgproc");
#else
  EXPECT_EQ(*name, "skimage");
#endif
}

TEST(Skeletonize, RejectsNonMaskInput) {
  // The input must be 8-bit with a single channel: the first case has the wrong depth, the second
  // the wrong channel count.
  EXPECT_THROW(skeletonize(cv::Mat::zeros(4, 4, CV_32F)), ValueError);
  EXPECT_THROW(skeletonize_zhang_suen(cv::Mat::zeros(4, 4, CV_8UC3)), ValueError);
}

}  // namespace
}  // namespace orvane::postprocess
