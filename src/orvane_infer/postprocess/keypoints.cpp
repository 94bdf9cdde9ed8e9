#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "orvane_infer/postprocess/mask.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess {

namespace {

struct PeakCandidate {
  double score;
  double x;
  double y;
};

}  // namespace

std::vector<Detection> decode_keypoints(const ProbabilityMap& probs,
                                        const std::vector<std::string>& classes, int64_t orig_h,
                                        int64_t orig_w, int64_t input_size, double thresh,
                                        double nms_min_dist) {
  // Only a zero side cannot be divided by; a negative one is computed with
  // (the scales turn negative, the suppression distances stay the same).
  if (input_size == 0) throw ValueError("decode_keypoints: input_size 0 (float division by zero)");
  const double scale_x = static_cast<double>(orig_w) / static_cast<double>(input_size);
  const double scale_y = static_cast<double>(orig_h) / static_cast<double>(input_size);
  const double r2 = nms_min_dist * nms_min_dist;

  std::vector<Detection> out;
  cv::Mat mask, labels;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask)) continue;

    // Labels as connectedComponentsWithStats numbers them. Each blob's peak
    // is the first pixel of its maximum in row-major order, only among the
    // blob's own pixels; one pass over the label image finds every blob's
    // peak at once (the same pixel as a scan of the blob's bounding box,
    // without computing the statistics table).
    const int n = cv::connectedComponents(mask, labels, 8, CV_32S);
    std::vector<float> best(n > 0 ? n : 0, 0.0f);
    std::vector<int> best_r(n > 0 ? n : 0, -1), best_c(n > 0 ? n : 0, -1);
    for (int r = 0; r < labels.rows; ++r) {
      const int* lab = labels.ptr<int>(r);
      const float* p = channel.ptr<float>(r);
      for (int c = 0; c < labels.cols; ++c) {
        const int l = lab[c];
        if (l == 0) continue;
        if (best_r[l] < 0 || p[c] > best[l]) {
          best[l] = p[c];
          best_r[l] = r;
          best_c[l] = c;
        }
      }
    }
    std::vector<PeakCandidate> cands;
    cands.reserve(n > 0 ? n - 1 : 0);
    for (int label = 1; label < n; ++label) {
      if (best_r[label] < 0) continue;
      cands.push_back({static_cast<double>(best[label]), static_cast<double>(best_c[label]),
                       static_cast<double>(best_r[label])});
    }
    std::stable_sort(cands.begin(), cands.end(),
                     [](const PeakCandidate& a, const PeakCandidate& b) { return a.score > b.score; });

    std::vector<PeakCandidate> kept;
    for (const PeakCandidate& cand : cands) {
      bool suppressed = false;
      for (const PeakCandidate& k : kept) {
        const double dx = (cand.x - k.x) / scale_x;
        const double dy = (cand.y - k.y) / scale_y;
        if (dx * dx + dy * dy < r2) {
          suppressed = true;
          break;
        }
      }
      if (!suppressed) kept.push_back(cand);
    }
    for (const PeakCandidate& k : kept) out.push_back(keypoint_detection(k.x, k.y, k.score, classes[ci]));
  }
  return out;
}

}  // namespace orvane::postprocess
