// The entry into the earlier polyline decoder. compare_polylines.sh compiles
// this file, like the earlier revision's own post-processing sources, against
// that revision's headers with -Dorvane=orvane_baseline: the earlier decoder,
// its steps, its records and its map type all live in a namespace of their
// own, so they sit next to today's library in one program without a clash
// (and without the program's copies taking the place of the library's).
// `orvane::postprocess` below therefore names the earlier code.
#include "baseline_decoder.h"

#include <string>
#include <vector>

#include "orvane_infer/postprocess/postprocess.h"

#ifndef BASELINE_REVISION
#define BASELINE_REVISION "unknown"
#endif

namespace polyline_baseline {

Lines decode(const cv::Mat& channel) {
  namespace pp = orvane::postprocess;
  static const std::vector<std::string> kOneClass{"a"};
  // The map over the caller's pixels, no copy (Mat::data is writable even
  // through a const header; the decoder only reads it).
  const pp::ProbabilityMap map =
      pp::view_probability_map(reinterpret_cast<float*>(channel.data), 1, channel.rows, channel.cols);
  const std::vector<pp::Detection> found = pp::decode_polylines(map, kOneClass, channel.rows, channel.cols);
  Lines out;
  out.lines = found.size();
  for (const pp::Detection& d : found) out.vertices += d.points.size();
  return out;
}

const char* revision() { return BASELINE_REVISION; }

}  // namespace polyline_baseline
