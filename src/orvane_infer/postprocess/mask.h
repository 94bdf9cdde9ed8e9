// What the segmentation decoders share: the class mask they start from, a
// stroke's half width, disjoint sets, and how well two line ends continue
// each other.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "orvane_infer/postprocess/postprocess.h"

namespace orvane::postprocess::detail {

// Sets `mask` (8-bit, the channel's size) to 255 where the probability is
// strictly greater than `thresh`, else 0. OpenCV compares a 32-bit map with
// the threshold taken as a 32-bit float, as the host's arrays do. Returns
// whether any pixel is set.
inline bool threshold_mask(const cv::Mat& channel, double thresh, cv::Mat& mask) {
  // A map of zero height or width has no pixel above any threshold (and
  // OpenCV's comparison refuses an empty operand).
  if (channel.empty()) {
    mask.release();
    return false;
  }
  cv::compare(channel, thresh, mask, cv::CMP_GT);
  return cv::countNonZero(mask) > 0;
}

// polyline_skeleton into `skel`, whose buffer is reused when it already has
// the mask's size and type (it must not share the mask's pixels).
void polyline_skeleton_into(const cv::Mat& mask_uint8, cv::Mat& skel);

// Disjoint sets over 0 .. n - 1, found with path halving.
struct DisjointSets {
  std::vector<int32_t> parent;
  explicit DisjointSets(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  int32_t find(int32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
};

// Half a stroke's width at (row y, column x) of an 8-bit mask: the distance
// to the nearest background pixel (outside the image counts as background),
// searched up to `cap` pixels away (cap + 1 when none is that near).
inline double half_width(const cv::Mat& mask, int y, int x, int cap) {
  int best2 = (cap + 1) * (cap + 1);
  // Ring k holds pixels k to k * sqrt(2) away: stop once none can be nearer.
  for (int k = 1; k <= cap && k * k < best2; ++k) {
    const bool inside = y - k >= 0 && y + k < mask.rows && x - k >= 0 && x + k < mask.cols;
    auto test = [&](int yy, int xx) {
      const bool background = inside ? mask.ptr<uint8_t>(yy)[xx] == 0
                                     : yy < 0 || yy >= mask.rows || xx < 0 || xx >= mask.cols ||
                                           mask.ptr<uint8_t>(yy)[xx] == 0;
      if (background) best2 = std::min(best2, (yy - y) * (yy - y) + (xx - x) * (xx - x));
    };
    for (int dx = -k; dx <= k; ++dx) {
      test(y - k, x + dx);
      test(y + k, x + dx);
    }
    for (int dy = -k + 1; dy <= k - 1; ++dy) {
      test(y + dy, x - k);
      test(y + dy, x + k);
    }
  }
  return std::sqrt(static_cast<double>(best2));
}

// half_width(mask, y, x, cap) at every pixel at once, from one exact
// Euclidean distance transform: time linear in the mask's pixels, where
// searches around very many pixels deep inside wide strokes would cost the
// square of each one's width. The same values, to the last bit.
class HalfWidths {
 public:
  HalfWidths(const cv::Mat& mask, int cap) : cap_(cap) {
    // Beyond the edge is background: a frame of it, never the pixels of a
    // larger image the mask is a view of.
    cv::Mat framed;
    cv::copyMakeBorder(mask, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar(0));
    cv::distanceTransform(framed, dist_, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  }
  double at(int y, int x) const {
    // The transform's distances are the square roots of whole squared
    // distances, in single precision: squaring one gives the whole number
    // back to well within a half.
    const double d = dist_.ptr<float>(y + 1)[x + 1];
    const double capped = std::min(std::round(d * d), static_cast<double>((cap_ + 1) * (cap_ + 1)));
    return std::sqrt(capped);
  }

 private:
  cv::Mat dist_;
  int cap_;
};

// How well the line end at `pa`, running out in the unit direction `ta`,
// continues into the end at `pb` running out in `tb`: the cosines between
// each end's direction and the way to the other end (both 1 when the ends
// coincide), the ends' distance, and the cost of the join, 0 for a straight
// continuation. Stitching and the strokes through a junction both join ends
// by it, each cosine at least that of the turn limit.
struct JoinFit {
  double ca = 1.0, cb = 1.0, dist = 0.0;
  double cost() const { return (2.0 - ca) - cb; }
  bool within(double cos_gate) const { return ca >= cos_gate && cb >= cos_gate; }
};

inline JoinFit join_fit(const std::array<double, 2>& pa, const std::array<double, 2>& ta,
                        const std::array<double, 2>& pb, const std::array<double, 2>& tb) {
  JoinFit f;
  const double dx = pb[0] - pa[0], dy = pb[1] - pa[1];
  f.dist = std::sqrt(dx * dx + dy * dy);
  if (f.dist != 0.0) {
    const double ux = dx / f.dist, uy = dy / f.dist;
    f.ca = ta[0] * ux + ta[1] * uy;
    f.cb = tb[0] * -ux + tb[1] * -uy;
  }
  return f;
}

// trace_strokes' strokes, and for each the crossing its head and its tail
// stop at (crossing[2 * i] and crossing[2 * i + 1] for chains[i]; -1 at a
// line end or on a line through): strokes ending at one crossing were found
// not to continue each other there.
struct TracedStrokes {
  std::vector<PixelChain> chains;
  std::vector<int32_t> crossing;
};
TracedStrokes trace_strokes_with_crossings(const cv::Mat& skel_uint8, const cv::Mat& mask_uint8,
                                           double max_turn_deg = POLYLINE_MAX_TURN_DEG);

// stitch_chains, where two ends that stop at the same crossing (`crossing`,
// two entries per chain as in TracedStrokes; -1 for none) are never joined.
std::vector<PixelChain> stitch_chains(const std::vector<PixelChain>& chains, const std::vector<int32_t>& crossing,
                                      double gap_bridge, double max_turn_deg = POLYLINE_MAX_TURN_DEG);

}  // namespace orvane::postprocess::detail
