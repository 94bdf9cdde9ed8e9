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

// Scratch space of plateau_centre, kept across blobs and channels.
struct Plateau {
  cv::Mat seen;  // CV_8U, all zero between calls
  std::vector<cv::Point> stack, members;
};

// A confident network saturates its sigmoid over much of a disk, so the
// maximum is often a plateau of equal values (1.0 in 32-bit floats) and its
// first pixel sits on the disk's upper edge. The candidate is therefore the
// centre of the plateau that holds the first maximum `peak`: the mean column
// and row of the blob's pixels of that value 8-connected to it. A unique
// maximum is its own plateau; equal maxima that do not touch keep the first.
cv::Point2d plateau_centre(const cv::Mat& channel, const cv::Mat& labels, int label, cv::Point peak, Plateau& p) {
  const float value = channel.at<float>(peak);
  p.stack.assign(1, peak);
  p.members.clear();
  p.seen.at<uchar>(peak) = 1;
  double sum_x = 0, sum_y = 0;
  while (!p.stack.empty()) {
    const cv::Point q = p.stack.back();
    p.stack.pop_back();
    p.members.push_back(q);
    sum_x += q.x, sum_y += q.y;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Point r(q.x + dx, q.y + dy);
        if (r.y < 0 || r.y >= channel.rows || r.x < 0 || r.x >= channel.cols || p.seen.at<uchar>(r)) continue;
        if (channel.at<float>(r) != value || labels.at<int>(r) != label) continue;
        p.seen.at<uchar>(r) = 1;
        p.stack.push_back(r);
      }
    }
  }
  for (const cv::Point& q : p.members) p.seen.at<uchar>(q) = 0;
  const auto count = static_cast<double>(p.members.size());
  return {sum_x / count, sum_y / count};
}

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
  Plateau plateau;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask)) continue;

    // Labels as connectedComponentsWithStats numbers them. Each blob's peak
    // is the first pixel of its maximum in row-major order, only among the
    // blob's own pixels; one pass over the label image finds every blob's
    // peak at once (the same pixel as a scan of the blob's bounding box,
    // without computing the statistics table).
    const int n = cv::connectedComponents(mask, labels, 8, CV_32S);
    if (plateau.seen.size() != channel.size()) plateau.seen = cv::Mat::zeros(channel.size(), CV_8U);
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
      const cv::Point2d centre = plateau_centre(channel, labels, label, cv::Point(best_c[label], best_r[label]), plateau);
      cands.push_back({static_cast<double>(best[label]), centre.x, centre.y});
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
