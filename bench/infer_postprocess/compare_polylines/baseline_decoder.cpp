// The entry into the earlier polyline decoder. baseline.sh (for
// compare_polylines.sh and harness_polylines.sh) compiles this file, like the
// earlier revision's own post-processing sources, against that revision's
// headers with -Dorvane=orvane_baseline: the earlier decoder, its steps, its
// records and its map type all live in a namespace of their own, so they sit
// next to today's library in one program without a clash (and without the
// program's copies taking the place of the library's). `orvane::postprocess`
// below therefore names the earlier code.
#include "baseline_decoder.h"

#include <string>
#include <vector>

#include "orvane_infer/postprocess/postprocess.h"

#ifndef BASELINE_REVISION
#define BASELINE_REVISION "unknown"
#endif

namespace polyline_baseline {

namespace pp = orvane::postprocess;

namespace {

std::vector<pp::Detection> run_decoder(const cv::Mat& channel) {
  static const std::vector<std::string> kOneClass{"a"};
  // The map over the caller's pixels, no copy (Mat::data is writable even
  // through a const header; the decoder only reads it).
  const pp::ProbabilityMap map =
      pp::view_probability_map(reinterpret_cast<float*>(channel.data), 1, channel.rows, channel.cols);
  return pp::decode_polylines(map, kOneClass, channel.rows, channel.cols);
}

}  // namespace

Lines decode(const cv::Mat& channel) {
  const std::vector<pp::Detection> found = run_decoder(channel);
  Lines out;
  out.lines = found.size();
  for (const pp::Detection& d : found) out.vertices += d.points.size();
  return out;
}

std::vector<std::vector<cv::Point2d>> decode_points(const cv::Mat& channel) {
  std::vector<std::vector<cv::Point2d>> out;
  for (const pp::Detection& d : run_decoder(channel)) {
    out.emplace_back();
    for (const pp::Point2& p : d.points) out.back().emplace_back(p.x, p.y);
  }
  return out;
}

const char* revision() { return BASELINE_REVISION; }

}  // namespace polyline_baseline
