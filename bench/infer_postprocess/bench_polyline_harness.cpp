// The polyline decoder's quality harness (polyline_harness.h: the families of
// synthetic maps and the judge) on today's decoder, decode_polylines of the
// library this program is linked with. harness_polylines.sh runs the same
// harness on the decoder of an earlier commit, and side by side.
//
//   bench_polyline_harness [threads=1] [--family NAME] [--wrong] [--png DIR] [--list]
//
// (see polyline_harness_main.h).
#include <string>
#include <vector>

#include "orvane_infer/postprocess/postprocess.h"
#include "polyline_harness_main.h"

int main(int argc, char** argv) {
  namespace pp = orvane::postprocess;
  static const std::vector<std::string> kOneClass{"a"};
  const auto decode = [](const cv::Mat& map) {
    // A view of the harness's map: the decoder only reads it.
    const pp::ProbabilityMap probs =
        pp::view_probability_map(const_cast<float*>(map.ptr<float>()), 1, map.rows, map.cols);
    polyline_harness::Lines lines;
    for (const pp::Detection& d : pp::decode_polylines(probs, kOneClass, map.rows, map.cols)) {
      lines.emplace_back();
      for (const pp::Point2& p : d.points) lines.back().emplace_back(p.x, p.y);
    }
    return lines;
  };
  return polyline_harness::run(argc, argv, decode, "today's decoder (the working tree as built)");
}
