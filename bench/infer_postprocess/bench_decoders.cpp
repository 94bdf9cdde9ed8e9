// Decoder timings on a 1024 x 1024, 3-class probability map, on one core.
// Prints the median milliseconds per map of each decoder and of the steps
// of the polyline decoder. Target: every decoder under 20 ms per map.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#if ORVANE_HAVE_XIMGPROC
#include <opencv2/ximgproc.hpp>
#endif

#include "common/output.h"
#include "orvane_infer/postprocess/postprocess.h"

using namespace orvane::postprocess;

namespace {

constexpr int kSide = 1024;
constexpr int kClasses = 3;

double median_ms(const std::function<void()>& fn, int reps) {
  fn();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Soft-edged probabilities like a network's: paint shapes at 1.0 on a low
// background, then blur.
ProbabilityMap soft_map(const std::function<void(cv::Mat&, cv::RNG&)>& draw) {
  ProbabilityMap m = make_probability_map(kClasses, kSide, kSide);
  cv::RNG rng(12345);
  for (int c = 0; c < kClasses; ++c) {
    cv::Mat ch = m.channel(c);
    ch.setTo(0.02f);
    draw(ch, rng);
    cv::GaussianBlur(ch, ch, cv::Size(7, 7), 2.0);
  }
  return m;
}

void report(const std::string& name, double ms, const char* unit = "map") {
  char line[160];
  std::snprintf(line, sizeof line, "  %-36s %8.2f ms per %s%s", name.c_str(), ms, unit,
                ms < 20.0 ? "" : "   (over 20 ms)");
  orvane::print_out(line);
}

}  // namespace

int main() {
  cv::setNumThreads(1);
  at::set_num_threads(1);
  const auto names = std::vector<std::string>{"a", "b", "c"};
  const int reps = 15;
  orvane::print_out("Decoders on a 1024 x 1024, 3-class map, one core (median of " + std::to_string(reps) + "):");

  // Polygons: 25 filled ellipses per class.
  ProbabilityMap polys = soft_map([](cv::Mat& ch, cv::RNG& rng) {
    for (int i = 0; i < 25; ++i) {
      cv::ellipse(ch, {rng.uniform(40, kSide - 40), rng.uniform(40, kSide - 40)},
                  {rng.uniform(10, 60), rng.uniform(10, 60)}, rng.uniform(0, 180), 0, 360, cv::Scalar(1.0),
                  cv::FILLED);
    }
  });
  size_t n = 0;
  report("decode_polygons", median_ms([&] { n = decode_polygons(polys, names, kSide, kSide).size(); }, reps));
  orvane::print_out("    (" + std::to_string(n) + " polygons)");

  // Keypoints: 60 small discs per class.
  ProbabilityMap kps = soft_map([](cv::Mat& ch, cv::RNG& rng) {
    for (int i = 0; i < 60; ++i)
      cv::circle(ch, {rng.uniform(8, kSide - 8), rng.uniform(8, kSide - 8)}, 4, cv::Scalar(1.0), cv::FILLED);
  });
  report("decode_keypoints", median_ms([&] { n = decode_keypoints(kps, names, kSide, kSide, 512).size(); }, reps));
  orvane::print_out("    (" + std::to_string(n) + " keypoints)");

  // Polylines: 8 strokes 7 pixels wide per class, crossing each other.
  ProbabilityMap lines = soft_map([](cv::Mat& ch, cv::RNG& rng) {
    for (int i = 0; i < 8; ++i) {
      std::vector<cv::Point> pts;
      cv::Point p{rng.uniform(20, kSide - 20), rng.uniform(20, kSide - 20)};
      for (int k = 0; k < 6; ++k) {
        pts.push_back(p);
        p += cv::Point(rng.uniform(-150, 150), rng.uniform(-150, 150));
        p.x = std::clamp(p.x, 10, kSide - 10);
        p.y = std::clamp(p.y, 10, kSide - 10);
      }
      cv::polylines(ch, pts, false, cv::Scalar(1.0), 7);
    }
  });
  report("decode_polylines", median_ms([&] { n = decode_polylines(lines, names, kSide, kSide).size(); }, reps));
  orvane::print_out("    (" + std::to_string(n) + " polylines)");

  // Steps of the polyline decoder, on one class channel.
  cv::Mat mask;
  cv::compare(lines.channel(0), 0.5, mask, cv::CMP_GT);
  report("  skeletonize", median_ms([&] { skeletonize(mask); }, reps), "class");
  report("  skeletonize_zhang_suen (fallback)", median_ms([&] { skeletonize_zhang_suen(mask); }, reps), "class");
#if ORVANE_HAVE_XIMGPROC
  cv::Mat lib;
  report("  cv::ximgproc::thinning (reference)",
         median_ms([&] { cv::ximgproc::thinning(mask, lib, cv::ximgproc::THINNING_ZHANGSUEN); }, 3), "class");
#endif
  const cv::Mat skel = skeletonize(mask);
  std::vector<PixelChain> chains;
  report("  trace_polylines", median_ms([&] { chains = trace_polylines(skel, 0); }, reps), "class");
  report("  stitch_chains", median_ms([&] { stitch_chains(chains, POLYLINE_GAP_BRIDGE); }, reps), "class");
  orvane::print_out("    (" + std::to_string(chains.size()) + " traced chains)");

  at::Tensor logits = at::randn({1, 80});
  std::vector<std::string> tags(80, "t");
  report("decode_tags (80 tags)", median_ms([&] { decode_tags(logits, tags); }, reps));

  // seg_probs with a stand-in network: the input preparation, sigmoid and
  // the full-size bilinear resize of a 512 x 512, 3-class output.
  cv::Mat img(kSide, kSide, CV_8UC3, cv::Scalar(90, 120, 150));
  at::Tensor out = at::randn({1, kClasses, 512, 512});
  SegNetwork net = [&](const at::Tensor&) { return out; };
  report("seg_probs (network excluded)",
         median_ms([&] { seg_probs(net, img, 512, c10::Device(c10::kCPU), kSide, kSide); }, reps));
  return 0;
}
