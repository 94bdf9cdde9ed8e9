// The stroke tracer on its own: inputs the polyline decoder never gives it
// (a solid block, scattered pixels), the stroke widths it reads, and what a
// thread's buffers may carry from one call to the next (nothing).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "fork_status.h"
#include "helpers.h"
#include "orvane_infer/postprocess/mask.h"

namespace orvane::postprocess {
namespace {

TEST(HalfWidths, AtOnceTheyEqualTheSearchAtEveryPixel) {
  // The distance transform stands in for the search once the searches grow
  // costly: it must give the very same values, cap, edges and views
  // included.
  cv::RNG rng(11);
  struct Case {
    std::string name;
    cv::Mat mask;
  };
  std::vector<Case> cases;
  cases.push_back({"solid block to the edges", cv::Mat(90, 130, CV_8U, cv::Scalar(255))});
  cv::Mat blobs = cv::Mat::zeros(150, 170, CV_8U);
  for (int i = 0; i < 25; ++i) {
    cv::circle(blobs, {rng.uniform(-10, 180), rng.uniform(-10, 160)}, rng.uniform(1, 45), cv::Scalar(255), -1);
  }
  cases.push_back({"overlapping discs", blobs});
  cv::Mat holes(120, 120, CV_8U, cv::Scalar(255));
  for (int i = 0; i < 40; ++i) holes.at<uint8_t>(rng.uniform(0, 120), rng.uniform(0, 120)) = 0;
  cases.push_back({"a block with scattered holes", holes});
  cv::Mat noise(64, 80, CV_8U);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cases.push_back({"noise (any nonzero value is in)", noise});
  cases.push_back({"one row", cv::Mat(1, 40, CV_8U, cv::Scalar(7))});
  cases.push_back({"a view inside a larger mask", cv::Mat(200, 200, CV_8U, cv::Scalar(255))(cv::Rect(50, 60, 70, 40))});
  for (const Case& c : cases) {
    for (int cap : {1, 4, 64}) {
      const detail::HalfWidths widths(c.mask, cap);
      int differ = 0;
      for (int y = 0; y < c.mask.rows; ++y) {
        for (int x = 0; x < c.mask.cols; ++x) {
          if (!c.mask.at<uint8_t>(y, x)) continue;
          differ += widths.at(y, x) != detail::half_width(c.mask, y, x, cap);
        }
      }
      EXPECT_EQ(differ, 0) << c.name << ", cap " << cap;
    }
  }
}

TEST(TraceStrokes, ASolidBlockIsTracedAlongItsExtent) {
  // Every pixel of a block has three or more neighbours: one junction that
  // no piece leaves, traced along its longest way. (Searching the stroke's
  // width around each of its pixels would cost the square of the width per
  // pixel; the tracer reads the widths at once instead.)
  for (const cv::Size size : {cv::Size(300, 200), cv::Size(200, 300), cv::Size(3, 3), cv::Size(1, 50)}) {
    const cv::Mat block(size, CV_8U, cv::Scalar(255));
    const std::vector<PixelChain> chains = trace_strokes(block, block);
    ASSERT_EQ(chains.size(), 1u) << size;
    const PixelChain& c = chains[0];
    EXPECT_EQ(static_cast<int>(c.size()), std::max(size.width, size.height)) << size;
    for (size_t k = 1; k < c.size(); ++k) {
      EXPECT_LE(std::max(std::abs(c[k].x - c[k - 1].x), std::abs(c[k].y - c[k - 1].y)), 1) << size << " at " << k;
    }
  }
  // A hub: a block with strokes leaving it, each of which comes back.
  cv::Mat hub = cv::Mat::zeros(400, 400, CV_8U);
  hub(cv::Rect(100, 100, 200, 200)).setTo(255);
  for (const auto& [a, b] : std::vector<std::pair<cv::Point, cv::Point>>{
           {{0, 200}, {100, 200}}, {{300, 150}, {399, 150}}, {{200, 0}, {200, 100}}, {{250, 300}, {250, 399}}}) {
    cv::line(hub, a, b, cv::Scalar(255), 1);
  }
  const std::vector<PixelChain> chains = trace_strokes(hub, hub);
  EXPECT_GE(chains.size(), 1u);
  for (const PixelChain& c : chains) {
    for (const Pixel& p : c) EXPECT_TRUE(hub.at<uint8_t>(static_cast<int>(p.y), static_cast<int>(p.x)));
  }
}

// Random skeletons as a caller may hand them over: scattered pixels, short
// runs, some on the edge.
cv::Mat scattered(int h, int w, cv::RNG& rng) {
  cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
  const int n = rng.uniform(1, 2 + h * w / 20);
  for (int i = 0; i < n; ++i) {
    const cv::Point a(rng.uniform(0, w), rng.uniform(0, h));
    const cv::Point b = a + cv::Point(rng.uniform(-6, 7), rng.uniform(-6, 7));
    cv::line(m, a, b, cv::Scalar(255), 1);
  }
  return m;
}

TEST(TraceStrokes, ASkeletonTracesAlikeWhateverWasTracedBefore) {
  // A thread keeps its pixel array from one call to the next, for a map of
  // the same shape: nothing an earlier map left may show, whether it had
  // the transposed shape, the same area in another shape, or another size.
  cv::RNG rng(3);
  std::vector<cv::Mat> skeletons;
  for (int t = 0; t < 40; ++t) {
    const int h = rng.uniform(1, 60), w = rng.uniform(1, 60);
    skeletons.push_back(scattered(h, w, rng));
    skeletons.push_back(scattered(w, h, rng));
  }
  // (2 + 2) x (4 + 2) = (1 + 2) x (6 + 2): the same array size.
  skeletons.push_back(scattered(2, 4, rng));
  skeletons.push_back(scattered(1, 6, rng));
  skeletons.push_back(scattered(2, 4, rng));
  auto trace = [](const cv::Mat& s) { return trace_strokes(s, s); };
  std::vector<std::vector<PixelChain>> fresh(skeletons.size());
  for (size_t i = 0; i < skeletons.size(); ++i) {
    std::thread([&, i] { fresh[i] = trace(skeletons[i]); }).join();
  }
  for (int round = 0; round < 2; ++round) {  // the second in the other order
    for (size_t k = 0; k < skeletons.size(); ++k) {
      const size_t i = round == 0 ? k : skeletons.size() - 1 - k;
      EXPECT_EQ(trace(skeletons[i]), fresh[i]) << "skeleton " << i << " (" << skeletons[i].rows << " x "
                                               << skeletons[i].cols << "), round " << round;
    }
  }
}

// A scene as a polyline head paints one: 1-7 lines, circles and elliptic
// arcs 1-15 px wide at 0.6-1 on a map of 40-340 px a side, then blurred or
// speckled with noise.
cv::Mat painted_scene(int seed) {
  cv::RNG rng(static_cast<uint64_t>(seed) * 7919 + 13);
  const int h = rng.uniform(40, 341), w = rng.uniform(40, 341);
  cv::Mat m = cv::Mat::zeros(h, w, CV_32F);
  const int n = rng.uniform(1, 8);
  for (int i = 0; i < n; ++i) {
    // One draw after another, never two in one call's arguments (whose
    // order the compiler chooses).
    const double v = rng.uniform(0.6, 1.0);
    const int t = rng.uniform(1, 16);
    const int kind = rng.uniform(0, 3);
    const int x = rng.uniform(0, w), y = rng.uniform(0, h);
    if (kind == 0) {
      const int x1 = rng.uniform(0, w), y1 = rng.uniform(0, h);
      cv::line(m, {x, y}, {x1, y1}, v, t);
    } else if (kind == 1) {
      cv::circle(m, {x, y}, rng.uniform(5, std::max(6, std::min(h, w) / 2)), v, t);
    } else {
      const int ax = rng.uniform(5, w / 2 + 6), ay = rng.uniform(5, h / 2 + 6);
      const int turn = rng.uniform(0, 180), from = rng.uniform(0, 360), span = rng.uniform(30, 300);
      cv::ellipse(m, {x, y}, {ax, ay}, turn, from, from + span, v, t);
    }
  }
  if (rng.uniform(0, 2) == 0) {
    cv::GaussianBlur(m, m, cv::Size(0, 0), rng.uniform(0.7, 2.5));
  } else {
    cv::Mat noise(h, w, CV_32F);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, rng.uniform(0.02, 0.12));
    m += noise;
  }
  return m;
}

// Whether the straight way between two pixels stays in the mask, drawn from
// either end (the rounding of a way's midpoints depends on its direction).
bool straight_in_mask(const cv::Mat& mask, const Pixel& a, const Pixel& b) {
  auto from = [&](const Pixel& p, const Pixel& q) {
    const int64_t dx = q.x - p.x, dy = q.y - p.y, n = std::max(std::abs(dx), std::abs(dy));
    for (int64_t k = 1; k < n; ++k) {
      const auto x = static_cast<int>(p.x + std::lround(static_cast<double>(dx * k) / static_cast<double>(n)));
      const auto y = static_cast<int>(p.y + std::lround(static_cast<double>(dy * k) / static_cast<double>(n)));
      if (!mask.at<uint8_t>(y, x)) return false;
    }
    return true;
  };
  return from(a, b) || from(b, a);
}

TEST(TraceStrokes, NoStepOfAStrokeLeavesTheStroke) {
  // Each step of a stroke goes to a neighbouring pixel, or straight along
  // the stroke where a way through a crossing was found to stay on it (give
  // or take the holes noise leaves near a stroke's edge: within 2 px of its
  // mask). A way through a large junction follows that junction's own
  // pixels, never what another search left behind.
  constexpr int kScenes = 3000;
  int bad_scenes = 0;
  for (int seed = 0; seed < kScenes; ++seed) {
    const cv::Mat mask = painted_scene(seed) > 0.5;
    const std::vector<PixelChain> strokes = trace_strokes(polyline_skeleton(mask), mask);
    cv::Mat near;
    cv::dilate(mask, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)));
    int bad = 0;
    std::string first;
    for (const PixelChain& c : strokes) {
      for (size_t k = 1; k < c.size(); ++k) {
        const bool neighbour = std::max(std::abs(c[k].x - c[k - 1].x), std::abs(c[k].y - c[k - 1].y)) == 1;
        if (neighbour || (c[k] != c[k - 1] && straight_in_mask(near, c[k - 1], c[k]))) continue;
        if (bad++ == 0) {
          first = "(" + std::to_string(c[k - 1].x) + ", " + std::to_string(c[k - 1].y) + ") to (" + std::to_string(c[k].x) +
                  ", " + std::to_string(c[k].y) + ")";
        }
      }
    }
    bad_scenes += bad > 0;
    EXPECT_EQ(bad, 0) << "scene " << seed << ", first from " << first;
  }
  EXPECT_EQ(bad_scenes, 0) << "of " << kScenes << " scenes";
}

// This process's address space, in bytes.
size_t address_space() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `fn` with no more than about `budget` bytes to allocate: the address
// space is held where it is, and the heap's free memory taken, but for
// `budget` bytes at its top. Returns whether `fn` ran out.
template <typename F>
bool ran_out_within(size_t budget, F&& fn) {
  constexpr size_t kBlock = 64 << 10;
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  rlimit held = was;
  held.rlim_cur = address_space();
  ::setrlimit(RLIMIT_AS, &held);
  std::vector<void*> taken;
  while (void* p = std::malloc(kBlock)) taken.push_back(p);
  for (size_t k = 0; k < budget / kBlock && !taken.empty(); ++k) {
    std::free(taken.back());
    taken.pop_back();
  }
  bool out = false;
  try {
    fn();
  } catch (const std::bad_alloc&) {
    out = true;
  }
  for (void* p : taken) std::free(p);
  ::setrlimit(RLIMIT_AS, &was);
  return out;
}

TEST(TraceStrokes, ACallThatFailsLeavesTheThreadAsItFoundIt) {
  // Memory running out at one step or another of a call, the thread holding
  // the buffers of a smaller map: each failed call leaves the thread as a
  // finished one does, so either map then traces as it does on a fresh
  // thread. (In a child process, whose memory is limited.)
  struct Map {
    cv::Mat skel, mask;
    std::vector<PixelChain> fresh;
  };
  cv::RNG rng(9);
  std::vector<Map> maps;
  for (const cv::Size size : {cv::Size(400, 300), cv::Size(60, 80)}) {
    Map m{cv::Mat::zeros(size, CV_8U), cv::Mat::zeros(size, CV_8U), {}};
    for (int i = 0; i < 30; ++i) {
      const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
      const cv::Point b(rng.uniform(0, size.width), rng.uniform(0, size.height));
      cv::line(m.skel, a, b, cv::Scalar(255), 1);
      cv::line(m.mask, a, b, cv::Scalar(255), 5);
    }
    std::thread([&] { m.fresh = trace_strokes(m.skel, m.mask); }).join();
    ASSERT_GT(m.fresh.size(), 10u);
    maps.push_back(std::move(m));
  }
  const int status = test_process::status_of([&] {
    ::alarm(120);  // a call lost in a broken buffer ends the child, not the run
    const Map &one = maps[0], &other = maps[1];
    int failed = 0;
    for (size_t budget = 0; budget < (32u << 20); budget += 64u << 10) {
      if (trace_strokes(other.skel, other.mask) != other.fresh) return 1;
      if (!ran_out_within(budget, [&] { trace_strokes(one.skel, one.mask); })) break;
      ++failed;
      if (trace_strokes(other.skel, other.mask) != other.fresh) return 1;
      if (trace_strokes(one.skel, one.mask) != one.fresh) return 1;
    }
    return failed >= 3 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: a map traced otherwise after a failed call; 2: memory never ran out; 1000 + n: signal n";
}

// Runs `fn` with the address space allowed to grow by `budget` bytes at
// most (the heap's free memory first handed back). Returns whether `fn` ran
// out.
template <typename F>
bool ran_out_growing_by(size_t budget, F&& fn) {
  ::malloc_trim(0);
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  rlimit held = was;
  held.rlim_cur = address_space() + budget;
  ::setrlimit(RLIMIT_AS, &held);
  bool out = false;
  try {
    fn();
  } catch (const std::bad_alloc&) {
    out = true;
  }
  ::setrlimit(RLIMIT_AS, &was);
  return out;
}

TEST(TraceStrokes, ALineSettledAtJunctionAfterJunctionIsOneStrokeInMemoryLinearInItsPixels) {
  // Rows of lines, each with a pixel on top every 4 px: the three pixels
  // under each bump and the bump are a junction of two pieces, settled one
  // after another along the line. Each line is one stroke from end to end,
  // and the tracer's memory grows with the pixels (about 30 MB here), not
  // with the square of a line's length (copying the stroke so far at each
  // junction took about 270 MB, and time to match).
  constexpr int kSide = 1024;
  constexpr size_t kBudget = size_t{96} << 20;
  cv::Mat skel = cv::Mat::zeros(kSide, kSide, CV_8U);
  for (int y = 1; y + 1 < kSide; y += 4) {
    skel.row(y + 1).setTo(255);
    for (int x = 2; x + 2 < kSide; x += 4) skel.at<uint8_t>(y, x) = 255;
  }
  const int status = test_process::status_of([&] {
    std::vector<PixelChain> strokes;
    if (ran_out_growing_by(kBudget, [&] { strokes = trace_strokes(skel, skel); })) return 1;
    if (strokes.size() != static_cast<size_t>(kSide / 4)) return 2;
    for (const PixelChain& c : strokes) {
      if (c.size() != static_cast<size_t>(kSide) || c.front().x != 0 || c.back().x != kSide - 1 ||
          c.front().y != c.back().y) {
        return 3;
      }
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: ran out of 96 MB; 2: not one stroke per line; 3: a stroke not along its line end to end";
}

TEST(TraceStrokes, RefusesWhatIsNoSkeletonAndMaskPair) {
  const cv::Mat skel = cv::Mat::zeros(10, 12, CV_8U);
  EXPECT_THROW(trace_strokes(skel, cv::Mat::zeros(12, 10, CV_8U)), ValueError);
  EXPECT_THROW(trace_strokes(cv::Mat::zeros(10, 12, CV_32F), skel), ValueError);
  EXPECT_TRUE(trace_strokes(cv::Mat(), cv::Mat()).empty());
}

}  // namespace
}  // namespace orvane::postprocess
