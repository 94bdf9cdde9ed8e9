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

// A plateau's pixel count, coordinate sums and first and last rows.
struct PlateauSums {
  int64_t count = 0, sum_x = 0, sum_y = 0;
  int top = std::numeric_limits<int>::max(), bottom = -1;
  void add(const PlateauRun& r) {
    const int64_t n = r.x1 - r.x0 + 1;
    count += n;
    sum_x += (static_cast<int64_t>(r.x0) + r.x1) * n / 2;
    sum_y += static_cast<int64_t>(r.y) * n;
    top = std::min(top, r.y), bottom = std::max(bottom, r.y);
  }
};

// Scratch space of plateau_point, kept across blobs and channels.
struct PlateauScratch {
  std::vector<PlateauRun> runs, rows;
  std::vector<cv::Point> ends, hull;
  // A labelled plateau: the pixels of its value from row `first_row` down,
  // labelled into `same_labels` (the channel's size, made for the first
  // large plateau), its own label `mine`.
  cv::Mat same, same_labels;
  int first_row = 0, mine = 0;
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

// Follows the plateau of the peak's value from `peak` run by run into
// `p.runs`. `open` is the channel's mask, nonzero above the threshold: the
// fill takes the open pixels of the peak's value that touch the plateau and
// clears them. Each is above the threshold and touches the peak's blob, so it
// lies in that blob, and no other blob's pixels change (no later step needs
// the mask). Returns false, leaving the plateau unfinished, once it has more
// than `budget` runs.
bool follow_plateau(const cv::Mat& channel, cv::Mat& open, cv::Point peak, size_t budget, PlateauScratch& p) {
  const float value = channel.at<float>(peak);
  const int w = channel.cols, h = channel.rows;
  const float* const values = channel.ptr<float>();
  uchar* const opens = open.ptr<uchar>();
  const size_t values_step = channel.step1(), opens_step = open.step1();
  // Takes the run through the matching pixel (x, y); returns its last column.
  const auto take_run = [&](int y, int x) {
    uchar* m = opens + y * opens_step;
    const float* v = values + y * values_step;
    int a = x, b = x;
    m[x] = 0;
    while (a > 0 && m[a - 1] && v[a - 1] == value) m[--a] = 0;
    while (b < w - 1 && m[b + 1] && v[b + 1] == value) m[++b] = 0;
    p.runs.push_back({y, a, b});
    return b;
  };
  p.runs.clear();
  take_run(peak.y, peak.x);
  for (size_t i = 0; i < p.runs.size(); ++i) {
    if (p.runs.size() > budget) return false;
    const PlateauRun r = p.runs[i];
    const int x0 = std::max(r.x0 - 1, 0), x1 = std::min(r.x1 + 1, w - 1);
    for (int y = r.y - 1; y <= r.y + 1; y += 2) {
      if (y < 0 || y >= h) continue;
      const uchar* m = opens + y * opens_step;
      const float* v = values + y * values_step;
      for (int x = x0; x <= x1; ++x) {
        if (m[x] && v[x] == value) x = take_run(y, x) + 1;
      }
    }
  }
  return true;
}

// The plateau of the peak's value holding `peak`, found by labelling the
// pixels of that value from the peak's row down (the peak is the plateau's
// first pixel in row-major order, so none lies above it). Returns its sums;
// its runs go into `p.runs` in row-major order while it has one run a row,
// and `p.runs` is left empty when a row holds two.
PlateauSums label_plateau(const cv::Mat& channel, cv::Point peak, PlateauScratch& p) {
  const int w = channel.cols, rows = channel.rows - peak.y;
  p.same.create(channel.size(), CV_8U);
  p.same_labels.create(channel.size(), CV_32S);
  cv::Mat same = p.same.rowRange(0, rows), labels = p.same_labels.rowRange(0, rows);
  cv::compare(channel.rowRange(peak.y, channel.rows), channel.at<float>(peak), same, cv::CMP_EQ);
  cv::connectedComponents(same, labels, 8, CV_32S);
  p.first_row = peak.y;
  p.mine = labels.at<int>(0, peak.x);
  PlateauSums s;
  s.top = peak.y;
  bool one_a_row = true;
  p.runs.clear();
  for (int r = 0; r < rows; ++r) {
    // Counted without branching on the pixels: a noisy plateau's runs start
    // and end at random.
    const int* lab = labels.ptr<int>(r);
    int64_t count = 0, sum_x = 0;
    int runs = 0;
    bool before = false;
    for (int x = 0; x < w; ++x) {
      const bool in = lab[x] == p.mine;
      count += in;
      sum_x += in ? x : 0;
      runs += in && !before;
      before = in;
    }
    if (count == 0) break;  // below a row without any, there are none
    const int y = peak.y + r;
    s.count += count, s.sum_x += sum_x, s.sum_y += count * y, s.bottom = y;
    if (runs > 1) one_a_row = false, p.runs.clear();
    if (one_a_row) {
      const int x0 = static_cast<int>(std::find(lab, lab + w, p.mine) - lab);
      p.runs.push_back({y, x0, x0 + static_cast<int>(count) - 1});
    }
  }
  return s;
}

// The labelled plateau's pixel nearest the centre (sum_x, sum_y) / count,
// the first in row-major order of equally near ones. The rows are searched
// outwards from the centre's, each from the centre's column outwards, until
// a row's distance alone exceeds the best found.
cv::Point nearest_labelled(const PlateauSums& s, PlateauScratch& p) {
  const int w = p.same_labels.cols;
  const auto nearest = [count = s.count](int64_t sum) {  // the left or upper one of two
    int64_t v = sum / count;
    if (2 * (sum - v * count) > count) ++v;
    return v;
  };
  const int64_t near_x = nearest(s.sum_x), near_y = nearest(s.sum_y);
  __int128 best_d2 = -1;
  cv::Point best;
  const auto offer = [&](int x, int y) {
    const __int128 dx = static_cast<int64_t>(x) * s.count - s.sum_x;
    const __int128 dy = static_cast<int64_t>(y) * s.count - s.sum_y;
    const __int128 d2 = dx * dx + dy * dy;
    if (best_d2 < 0 || d2 < best_d2 || (d2 == best_d2 && (y < best.y || (y == best.y && x < best.x)))) {
      best_d2 = d2;
      best = {x, y};
    }
  };
  const auto row_distance2 = [&](int64_t y) {
    const __int128 dy = y * s.count - s.sum_y;
    return dy * dy;
  };
  for (int64_t d = 0;; ++d) {
    bool inside = false;
    for (int side = d == 0 ? 1 : 0; side < 2; ++side) {
      const int64_t y = side == 0 ? near_y - d : near_y + d;
      if (y < s.top || y > s.bottom) continue;
      inside = true;
      if (best_d2 >= 0 && row_distance2(y) > best_d2) continue;
      const int* lab = p.same_labels.ptr<int>(static_cast<int>(y) - p.first_row);
      for (int x = static_cast<int>(std::min<int64_t>(near_x, w - 1)); x >= 0; --x) {
        if (lab[x] == p.mine) {
          offer(x, static_cast<int>(y));
          break;
        }
      }
      for (int x = static_cast<int>(near_x) + 1; x < w; ++x) {
        if (lab[x] == p.mine) {
          offer(x, static_cast<int>(y));
          break;
        }
      }
    }
    if (!inside) break;
    if (best_d2 >= 0 && std::min(row_distance2(near_y - d - 1), row_distance2(near_y + d + 1)) > best_d2) break;
  }
  return best;
}

// A confident network saturates its sigmoid over much of a disk, so the
// maximum is often a plateau of equal values (1.0 in 32-bit floats) and its
// first pixel sits on the disk's upper edge. The candidate is therefore the
// centre of the plateau that holds the first maximum `peak`: the mean column
// and row of the pixels of that value 8-connected to it. A unique maximum is
// its own plateau; equal maxima that do not touch keep the first.
//
// The centre is kept only when it shows on the plateau. A drawn point sits
// at the pixel its coordinates truncate to (the drawing drops their
// fractions; the CVAT and COCO writers keep them), so that pixel must be on
// the plateau: two pixels touching at a corner along the anti-diagonal,
// (3, 2) and (2, 3), have their centre (2.5, 2.5) drawn at (2, 2), off both.
// The plateau must also hold every pixel of its convex hull (the centre of
// a ring, an L or two disks that touch can fall between its parts and still
// truncate onto one), and the centre must lie within half a pixel of one of
// its pixels in both axes (a thin slanted plateau can miss that). Otherwise
// the point is the plateau's pixel nearest the centre, the first in
// row-major order of equally near ones.
//
// A plateau is followed run by run from the peak (see follow_plateau for
// `open`). A saturated checkerboard or noise makes one plateau of a million
// runs, and following costs tens of nanoseconds a run against a few a pixel
// for labelling the rows from the peak's down (label_plateau). So a plateau
// of more than 64 runs and more than a 32nd of those rows' pixels is
// labelled instead: far cheaper than following it to the end, and at worst
// a few times the following already done.
cv::Point2d plateau_point(const cv::Mat& channel, cv::Mat& open, cv::Point peak, PlateauScratch& p) {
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

  const auto budget = std::max<size_t>(64, static_cast<size_t>(h - peak.y) * static_cast<size_t>(w) / 32);
  PlateauSums s;
  bool all_runs = true;  // p.runs holds every run of the plateau
  if (follow_plateau(channel, open, peak, budget, p)) {
    for (const PlateauRun& r : p.runs) s.add(r);
  } else {
    s = label_plateau(channel, peak, p);
    all_runs = !p.runs.empty();
  }
  const cv::Point2d centre(static_cast<double>(s.sum_x) / s.count, static_cast<double>(s.sum_y) / s.count);
  if (p.runs.size() == 1) return centre;  // a segment's centre lies on it and truncates onto it

  // Each row from top to bottom holds a run (the plateau is connected), so
  // as many runs as rows is one run a row. A row of two runs has a gap
  // inside the hull between them: the common way not to be convex, told
  // without sorting anything.
  if (all_runs && p.runs.size() == static_cast<size_t>(s.bottom - s.top + 1)) {
    p.rows.resize(p.runs.size());
    for (const PlateauRun& r : p.runs) p.rows[r.y - s.top] = r;
    const auto on_plateau = [&](int64_t x, int64_t y) {
      if (y < s.top || y > s.bottom) return false;
      const PlateauRun& r = p.rows[y - s.top];
      return r.x0 <= x && x <= r.x1;
    };
    // Coordinates times `count` keep the tests exact integers; both sums are
    // >= 0, so the quotients are the truncated centre.
    const auto within_half = [count = s.count](int64_t v, int64_t sum) {
      return std::abs(2 * (v * count - sum)) <= count;
    };
    const int64_t tx = s.sum_x / s.count, ty = s.sum_y / s.count;
    bool centre_on = false;
    for (int64_t y = ty; y <= ty + 1; ++y) {
      for (int64_t x = tx; x <= tx + 1; ++x) {
        if (on_plateau(x, y) && within_half(x, s.sum_x) && within_half(y, s.sum_y)) centre_on = true;
      }
    }
    if (centre_on && on_plateau(tx, ty)) {
      p.ends.clear();  // in row-major order, as the rows are
      for (const PlateauRun& r : p.rows) {
        p.ends.emplace_back(r.x0, r.y);
        if (r.x1 != r.x0) p.ends.emplace_back(r.x1, r.y);
      }
      if (hull_holds_only(p.ends, s.count, p.hull)) return centre;
    }
  }
  if (!all_runs) {
    const cv::Point best = nearest_labelled(s, p);
    return {static_cast<double>(best.x), static_cast<double>(best.y)};
  }

  int64_t near_x = s.sum_x / s.count;  // the column nearest the centre, the left one of two
  if (2 * (s.sum_x - near_x * s.count) > s.count) ++near_x;
  __int128 best_d2 = -1;
  cv::Point best;
  for (const PlateauRun& r : p.runs) {
    const int x = static_cast<int>(std::clamp<int64_t>(near_x, r.x0, r.x1));
    const __int128 dx = static_cast<int64_t>(x) * s.count - s.sum_x;
    const __int128 dy = static_cast<int64_t>(r.y) * s.count - s.sum_y;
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
// `filter` in descending score order, the lower label first of equal scores;
// `open` is the mask the labels were made from, which the plateau fills clear.
template <typename Index>
void offer_blob_peaks(const cv::Mat& channel, const cv::Mat& labels, cv::Mat& open, int n,
                      NearPeakFilter& filter, PlateauScratch& plateau) {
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
    const cv::Point2d point = plateau_point(channel, open, peak, plateau);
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
      offer_blob_peaks<uint32_t>(channel, labels, mask, n, filter, plateau);
    } else {
      offer_blob_peaks<uint64_t>(channel, labels, mask, n, filter, plateau);
    }
    for (const PeakCandidate& k : filter.kept()) {
      // A map that holds an infinity peaks there: no probability to report.
      if (!std::isfinite(k.score)) continue;
      out.push_back(keypoint_detection(k.x, k.y, k.score, classes[ci]));
    }
  }
  return out;
}

}  // namespace orvane::postprocess
