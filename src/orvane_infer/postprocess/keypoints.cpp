#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

struct Candidate {
  double score;
  double x;
  double y;
};

}  // namespace

std::vector<Detection> decode_keypoints(const ProbabilityMap& probs,
                                        const std::vector<std::string>& classes, int64_t orig_h,
                                        int64_t orig_w, int64_t input_size, double thresh,
                                        double nms_min_dist) {
  if (input_size <= 0) {
    throw ValueError("decode_keypoints needs a positive input_size, got " +
                     std::to_string(input_size));
  }
  const double scale_x = static_cast<double>(orig_w) / static_cast<double>(input_size);
  const double scale_y = static_cast<double>(orig_h) / static_cast<double>(input_size);
  const double r2 = nms_min_dist * nms_min_dist;

  std::vector<Detection> out;
  cv::Mat mask, labels, stats, centroids;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask, 1)) continue;

    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<Candidate> cands;
    cands.reserve(n > 0 ? n - 1 : 0);
    for (int label = 1; label < n; ++label) {
      const int left = stats.at<int>(label, cv::CC_STAT_LEFT);
      const int top = stats.at<int>(label, cv::CC_STAT_TOP);
      const int width = stats.at<int>(label, cv::CC_STAT_WIDTH);
      const int height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
      // First maximum in row-major order of the box, over this blob's own
      // pixels only (a box may also cover pixels of other blobs).
      float best = 0.0f;
      int best_r = -1, best_c = -1;
      for (int r = top; r < top + height; ++r) {
        const int* lab = labels.ptr<int>(r);
        const float* p = channel.ptr<float>(r);
        for (int c = left; c < left + width; ++c) {
          if (lab[c] == label && (best_r < 0 || p[c] > best)) {
            best = p[c];
            best_r = r;
            best_c = c;
          }
        }
      }
      if (best_r < 0) continue;
      cands.push_back({static_cast<double>(best), static_cast<double>(best_c),
                       static_cast<double>(best_r)});
    }
    std::stable_sort(cands.begin(), cands.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    std::vector<Candidate> kept;
    for (const Candidate& cand : cands) {
      bool suppressed = false;
      for (const Candidate& k : kept) {
        const double dx = (cand.x - k.x) / scale_x;
        const double dy = (cand.y - k.y) / scale_y;
        if (dx * dx + dy * dy < r2) {
          suppressed = true;
          break;
        }
      }
      if (!suppressed) kept.push_back(cand);
    }
    for (const Candidate& k : kept) out.push_back(keypoint_detection(k.x, k.y, k.score, classes[ci]));
  }
  return out;
}

}  // namespace orvane::postprocess
