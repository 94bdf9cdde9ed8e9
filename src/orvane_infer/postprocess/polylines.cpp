#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "common/pairwise_sum.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

std::vector<Detection> decode_polylines(const ProbabilityMap& probs,
                                        const std::vector<std::string>& classes, int64_t orig_h,
                                        int64_t orig_w, double thresh, double gap_bridge) {
  std::vector<Detection> out;
  // The class mask and its skeleton are this thread's from one call to the
  // next: maps of one size then fault in no fresh image-sized pages for
  // them (only the latest size is kept). Nothing here keeps a reference to
  // them past the call, nor calls back into this function.
  thread_local cv::Mat mask, skel;
  std::vector<float> samples;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask)) continue;

    detail::polyline_skeleton_into(mask, skel);
    // No minimum length before stitching: short pieces must survive to be
    // joined across gaps.
    const detail::TracedStrokes traced = detail::trace_strokes_with_crossings(skel, mask);
    const std::vector<PixelChain> paths = detail::stitch_chains(traced.chains, traced.crossing, gap_bridge);
    for (const PixelChain& path : paths) {
      if (static_cast<int64_t>(path.size()) < MIN_CHAIN_LEN) continue;
      const PixelChain verts = simplify_chain(path);
      if (verts.size() < 2) continue;

      // Score at the vertices only, each clipped into the image.
      samples.clear();
      std::vector<Point2> points;
      points.reserve(verts.size());
      for (const Pixel& v : verts) {
        const int32_t vx = static_cast<int32_t>(v.x), vy = static_cast<int32_t>(v.y);
        const int64_t x = std::min<int64_t>(std::max<int64_t>(vx, 0), orig_w - 1);
        const int64_t y = std::min<int64_t>(std::max<int64_t>(vy, 0), orig_h - 1);
        // Stay inside the map even when the image size given is 0.
        const int r = std::clamp(static_cast<int>(y), 0, channel.rows - 1);
        const int c = std::clamp(static_cast<int>(x), 0, channel.cols - 1);
        samples.push_back(channel.at<float>(r, c));
        points.push_back({static_cast<double>(v.x), static_cast<double>(v.y)});
      }
      const double score = pairwise_mean(samples.data(), samples.size());
      if (!std::isfinite(score)) continue;  // a map holding an infinity: no probability to report
      out.push_back(polyline_detection(std::move(points), score, classes[ci]));
    }
  }
  return out;
}

}  // namespace orvane::postprocess
