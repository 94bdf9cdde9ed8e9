#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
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

// One row's stretch of a plateau, columns x0..x1 inclusive.
struct PlateauRun {
  int y, x0, x1;
};

// Scratch space of plateau_point, kept across blobs and channels.
struct PlateauScratch {
  std::vector<PlateauRun> runs;
  std::vector<cv::Point> ends, hull;
};

// Whether the pixels in the convex hull of the runs' end pixels are exactly
// the plateau's `count` pixels; `ends` are the ends of its runs in row-major
// order. Pick's theorem counts the hull's pixels without visiting them.
bool hull_holds_only(const std::vector<cv::Point>& ends, int64_t count, std::vector<cv::Point>& hull) {
  const auto cross = [](cv::Point o, cv::Point a, cv::Point b) {
    return static_cast<int64_t>(a.x - o.x) * (b.y - o.y) - static_cast<int64_t>(a.y - o.y) * (b.x - o.x);
  };
  // Monotone chain over points already in (row, column) order.
  hull.clear();
  for (int pass = 0; pass < 2; ++pass) {
    const size_t base = hull.size();
    for (size_t i = 0; i < ends.size(); ++i) {
      const cv::Point q = pass == 0 ? ends[i] : ends[ends.size() - 1 - i];
      while (hull.size() >= base + 2 && cross(hull[hull.size() - 2], hull.back(), q) <= 0) hull.pop_back();
      hull.push_back(q);
    }
    hull.pop_back();  // the first point of the other chain
  }
  int64_t twice_area = 0, boundary = 0;
  for (size_t i = 0; i < hull.size(); ++i) {
    const cv::Point a = hull[i], b = hull[(i + 1) % hull.size()];
    twice_area += static_cast<int64_t>(a.x) * b.y - static_cast<int64_t>(b.x) * a.y;
    boundary += std::gcd(std::abs(static_cast<int64_t>(b.x) - a.x),  // lattice points along the edge
                         std::abs(static_cast<int64_t>(b.y) - a.y));
  }
  return (std::abs(twice_area) + boundary) / 2 + 1 == count;
}

// A confident network saturates its sigmoid over much of a disk, so the
// maximum is often a plateau of equal values (1.0 in 32-bit floats) and its
// first pixel sits on the disk's upper edge. The candidate is therefore the
// centre of the plateau that holds the first maximum `peak`: the mean column
// and row of the pixels of that value 8-connected to it. A unique maximum is
// its own plateau; equal maxima that do not touch keep the first. The centre
// of a plateau that is not convex (a ring, an L, two disks that touch) can
// lie off it or between its parts, so the centre is kept only when the
// plateau holds every pixel of its convex hull and the centre lies on one of
// its pixels (within half a pixel in both axes; a thin slanted plateau can
// miss that). Otherwise the point is the plateau's pixel nearest the centre,
// the first in row-major order of equally near ones.
//
// Every pixel of the plateau is above the threshold, so all lie in the
// peak's blob: a pixel matches while its label is still `label`, and the
// fill marks the labels it takes -label (no later step needs them).
cv::Point2d plateau_point(const cv::Mat& channel, cv::Mat& labels, int label, cv::Point peak,
                          PlateauScratch& p) {
  const float value = channel.at<float>(peak);
  const int w = channel.cols, h = channel.rows;
  // A lone maximum, the usual case, needs no fill.
  bool lone = true;
  for (int y = std::max(peak.y - 1, 0); y <= std::min(peak.y + 1, h - 1) && lone; ++y) {
    const float* val = channel.ptr<float>(y);
    for (int x = std::max(peak.x - 1, 0); x <= std::min(peak.x + 1, w - 1); ++x) {
      if (val[x] == value && (x != peak.x || y != peak.y)) lone = false;
    }
  }
  if (lone) return {static_cast<double>(peak.x), static_cast<double>(peak.y)};
  // Takes the run through the matching pixel (x, y); returns its last column.
  const auto take_run = [&](int y, int x) {
    int* lab = labels.ptr<int>(y);
    const float* val = channel.ptr<float>(y);
    int a = x, b = x;
    lab[x] = -label;
    while (a > 0 && lab[a - 1] == label && val[a - 1] == value) lab[--a] = -label;
    while (b < w - 1 && lab[b + 1] == label && val[b + 1] == value) lab[++b] = -label;
    p.runs.push_back({y, a, b});
    return b;
  };
  p.runs.clear();
  take_run(peak.y, peak.x);
  int64_t count = 0, sum_x = 0, sum_y = 0;
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const PlateauRun r = p.runs[i];
    const int64_t n = r.x1 - r.x0 + 1;
    count += n;
    sum_x += (static_cast<int64_t>(r.x0) + r.x1) * n / 2;
    sum_y += static_cast<int64_t>(r.y) * n;
    for (const int y : {r.y - 1, r.y + 1}) {
      if (y < 0 || y >= h) continue;
      const int* lab = labels.ptr<int>(y);
      const float* val = channel.ptr<float>(y);
      for (int x = std::max(r.x0 - 1, 0), end = std::min(r.x1 + 1, w - 1); x <= end; ++x) {
        if (lab[x] == label && val[x] == value) x = take_run(y, x) + 1;
      }
    }
  }
  const cv::Point2d centre(static_cast<double>(sum_x) / count, static_cast<double>(sum_y) / count);
  if (p.runs.size() == 1) return centre;  // a segment's centre lies on it

  // Coordinates times `count` keep the tests below exact integers.
  const auto within_half = [count](int64_t v, int64_t sum) {
    return std::abs(2 * (v * count - sum)) <= count;
  };
  bool centre_on = false;
  for (int64_t y = sum_y / count; y <= sum_y / count + 1 && y < h; ++y) {
    for (int64_t x = sum_x / count; x <= sum_x / count + 1 && x < w; ++x) {
      const bool taken = labels.at<int>(static_cast<int>(y), static_cast<int>(x)) == -label;
      if (taken && within_half(x, sum_x) && within_half(y, sum_y)) centre_on = true;
    }
  }
  if (centre_on) {
    p.ends.clear();
    for (const PlateauRun& r : p.runs) {
      p.ends.emplace_back(r.x0, r.y);
      if (r.x1 != r.x0) p.ends.emplace_back(r.x1, r.y);
    }
    std::sort(p.ends.begin(), p.ends.end(),
              [](cv::Point a, cv::Point b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    if (hull_holds_only(p.ends, count, p.hull)) return centre;
  }

  int64_t near_x = sum_x / count;  // the column nearest the centre, the left one of two
  if (2 * (sum_x - near_x * count) > count) ++near_x;
  __int128 best_d2 = -1;
  cv::Point best;
  for (const PlateauRun& r : p.runs) {
    const int x = static_cast<int>(std::clamp<int64_t>(near_x, r.x0, r.x1));
    const __int128 dx = static_cast<int64_t>(x) * count - sum_x;
    const __int128 dy = static_cast<int64_t>(r.y) * count - sum_y;
    const __int128 d2 = dx * dx + dy * dy;
    if (best_d2 < 0 || d2 < best_d2 || (d2 == best_d2 && (r.y < best.y || (r.y == best.y && x < best.x)))) {
      best_d2 = d2;
      best = {x, r.y};
    }
  }
  return {static_cast<double>(best.x), static_cast<double>(best.y)};
}

// Greedy suppression in score order: a candidate is dropped when a kept one
// lies strictly within the radius (sqrt(r2) network-input pixels, columns
// scaled by `scale_x`, rows by `scale_y`). A dense map has a million
// candidates, too many to compare each with every kept one, so the kept ones
// are binned in cells at least the radius wide and a candidate meets only
// those in the 3 x 3 cells around its own. The test is the same expression
// either way, so the points kept are those of the full comparison.
class NearPeakFilter {
 public:
  NearPeakFilter(double scale_x, double scale_y, double r2, int cols, int rows, size_t candidates)
      : scale_x_(scale_x), scale_y_(scale_y), r2_(r2) {
    // No distance is below a radius of 0 or NaN; a zero scale makes every
    // distance infinite or NaN.
    keep_all_ = !(r2 > 0) || scale_x == 0 || scale_y == 0;
    if (keep_all_) return;
    // Cells a little wider than the radius absorb rounding; an infinite
    // width is one cell, and a cell count beyond the budget widens the
    // cells (any width of at least the radius finds the same neighbours).
    const double radius = std::sqrt(r2) * (1 + 1e-6);
    cell_w_ = radius * std::abs(scale_x), cell_h_ = radius * std::abs(scale_y);
    const double extent_x = std::max(cols - 1, 0), extent_y = std::max(rows - 1, 0);
    const auto budget = static_cast<double>(4 * candidates + 16);
    const auto cells = [&](double extent, double& size) -> int64_t {
      if (!(extent / size < budget)) size = extent / budget;
      return extent > 0 ? static_cast<int64_t>(extent / size) + 1 : 1;
    };
    nx_ = cells(extent_x, cell_w_), ny_ = cells(extent_y, cell_h_);
    while (static_cast<double>(nx_) * static_cast<double>(ny_) > budget) {
      if (nx_ >= ny_) cell_w_ *= 2, nx_ = cells(extent_x, cell_w_);
      else cell_h_ *= 2, ny_ = cells(extent_y, cell_h_);
    }
    head_.assign(static_cast<size_t>(nx_ * ny_), -1);
  }

  // Keeps `c` unless a kept candidate lies within the radius.
  void offer(const PeakCandidate& c) {
    if (keep_all_) {
      kept_.push_back(c);
      return;
    }
    const int64_t gx = cell(c.x, cell_w_, nx_), gy = cell(c.y, cell_h_, ny_);
    const auto near_one_in = [&](int64_t x, int64_t y) {
      for (int k = head_[y * nx_ + x]; k >= 0; k = next_[k]) {
        const double dx = (c.x - kept_[k].x) / scale_x_;
        const double dy = (c.y - kept_[k].y) / scale_y_;
        if (dx * dx + dy * dy < r2_) return true;
      }
      return false;
    };
    // Its own cell first, where a close kept one most likely is.
    if (near_one_in(gx, gy)) return;
    for (int64_t y = std::max<int64_t>(gy - 1, 0); y <= std::min(gy + 1, ny_ - 1); ++y) {
      for (int64_t x = std::max<int64_t>(gx - 1, 0); x <= std::min(gx + 1, nx_ - 1); ++x) {
        if ((x != gx || y != gy) && near_one_in(x, y)) return;
      }
    }
    next_.push_back(head_[gy * nx_ + gx]);
    head_[gy * nx_ + gx] = static_cast<int>(kept_.size());
    kept_.push_back(c);
  }

  const std::vector<PeakCandidate>& kept() const { return kept_; }

 private:
  static int64_t cell(double v, double size, int64_t n) {
    const double f = v / size;
    return f >= 1 ? static_cast<int64_t>(std::min(f, static_cast<double>(n - 1))) : 0;
  }

  double scale_x_, scale_y_, r2_;
  bool keep_all_;
  double cell_w_ = 0, cell_h_ = 0;
  int64_t nx_ = 1, ny_ = 1;
  std::vector<int> head_, next_;  // each cell's kept candidates, a linked list through next_
  std::vector<PeakCandidate> kept_;
};

// A blob's peak: its value and its place in the label image (row * cols +
// column), from which its label is read. Eight bytes a blob, because a dense
// map has a million blobs.
template <typename Index>
struct BlobPeak {
  float score;
  Index at;
};

// Offers the peak of every blob of `labels` (n labels, 0 the background) to
// `filter` in descending score order, the lower label first of equal scores.
template <typename Index>
void offer_blob_peaks(const cv::Mat& channel, cv::Mat& labels, int n, NearPeakFilter& filter,
                      PlateauScratch& plateau) {
  constexpr Index none = std::numeric_limits<Index>::max();
  const auto cols = static_cast<Index>(labels.cols);
  // Each blob's peak is the first pixel of its maximum in row-major order,
  // only among the blob's own pixels; one pass over the label image finds
  // every blob's peak at once.
  std::vector<BlobPeak<Index>> peaks(n > 1 ? n - 1 : 0, BlobPeak<Index>{0.0f, none});  // label l at l - 1
  for (int r = 0; r < labels.rows; ++r) {
    const int* lab = labels.ptr<int>(r);
    const float* p = channel.ptr<float>(r);
    for (int c = 0; c < labels.cols; ++c) {
      if (lab[c] == 0) continue;
      BlobPeak<Index>& b = peaks[lab[c] - 1];
      if (b.at == none || p[c] > b.score) b = {p[c], static_cast<Index>(r) * cols + static_cast<Index>(c)};
    }
  }
  // The fills below mark only their own plateau's labels, never another
  // blob's peak, so a peak's label can be read until its turn.
  const int* label_at = labels.ptr<int>();
  const auto before = [&](const BlobPeak<Index>& a, const BlobPeak<Index>& b) {
    return a.score != b.score ? a.score > b.score : label_at[a.at] < label_at[b.at];
  };
  const auto no_pixel = [&](const BlobPeak<Index>& b) { return b.at == none; };
  peaks.erase(std::remove_if(peaks.begin(), peaks.end(), no_pixel), peaks.end());
  if (!std::is_sorted(peaks.begin(), peaks.end(), before)) std::sort(peaks.begin(), peaks.end(), before);
  for (const BlobPeak<Index>& b : peaks) {
    const Index row = b.at / cols;
    const cv::Point peak(static_cast<int>(b.at - row * cols), static_cast<int>(row));
    const cv::Point2d point = plateau_point(channel, labels, label_at[b.at], peak, plateau);
    filter.offer({static_cast<double>(b.score), point.x, point.y});
  }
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
  PlateauScratch plateau;
  for (size_t ci = 0; ci < classes.size(); ++ci) {
    const cv::Mat channel = probs.channel(static_cast<int>(ci));
    if (!detail::threshold_mask(channel, thresh, mask)) continue;

    // Labels as connectedComponentsWithStats numbers them (without computing
    // the statistics table); the numbering orders equal scores.
    const int n = cv::connectedComponents(mask, labels, 8, CV_32S);
    NearPeakFilter filter(scale_x, scale_y, r2, channel.cols, channel.rows, n > 1 ? n - 1 : 0);
    if (labels.total() <= std::numeric_limits<uint32_t>::max()) {
      offer_blob_peaks<uint32_t>(channel, labels, n, filter, plateau);
    } else {
      offer_blob_peaks<uint64_t>(channel, labels, n, filter, plateau);
    }
    for (const PeakCandidate& k : filter.kept()) {
      out.push_back(keypoint_detection(k.x, k.y, k.score, classes[ci]));
    }
  }
  return out;
}

}  // namespace orvane::postprocess
