#include "detector/nms.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace orvane::detector {

double box_iou(const float* a, const float* b) {
  const double iw = std::max(0.0, static_cast<double>(std::min(a[2], b[2])) - std::max(a[0], b[0]));
  const double ih = std::max(0.0, static_cast<double>(std::min(a[3], b[3])) - std::max(a[1], b[1]));
  const double inter = iw * ih;
  const double area_a = static_cast<double>(a[2] - a[0]) * (a[3] - a[1]);
  const double area_b = static_cast<double>(b[2] - b[0]) * (b[3] - b[1]);
  const double uni = area_a + area_b - inter;
  return uni > 0 ? inter / uni : 0.0;
}

namespace {

// Greedy suppression over score order: each kept box removes every later,
// unremoved box whose IoU with it exceeds the threshold.
std::vector<int64_t> greedy_all_pairs(const float* b, const std::vector<int64_t>& order, double iou_threshold) {
  std::vector<char> removed(order.size(), 0);
  std::vector<int64_t> keep;
  for (size_t oi = 0; oi < order.size(); ++oi) {
    const int64_t i = order[oi];
    if (removed[static_cast<size_t>(i)]) continue;
    keep.push_back(i);
    for (size_t oj = oi + 1; oj < order.size(); ++oj) {
      const int64_t j = order[oj];
      if (!removed[static_cast<size_t>(j)] && box_iou(b + 4 * i, b + 4 * j) > iou_threshold) removed[static_cast<size_t>(j)] = 1;
    }
  }
  return keep;
}

// The same result, comparing each kept box only with the boxes that can
// overlap it along x: with thousands of candidates (class offsets spread
// them far apart) the all-pairs loop costs tens of milliseconds. A pair
// with no overlap has IoU 0, which never exceeds a threshold >= 0; needs
// finite coordinates (a sort by x1).
std::vector<int64_t> greedy_x_sweep(const float* b, const std::vector<int64_t>& order, double iou_threshold) {
  const size_t n = order.size();
  std::vector<int64_t> rank(n);
  for (size_t r = 0; r < n; ++r) rank[static_cast<size_t>(order[r])] = static_cast<int64_t>(r);
  // Widest box: any box j overlapping box i along x has x1_j > x1_i - width.
  // Differences of floats are exact in double.
  double width = 0;
  for (size_t i = 0; i < n; ++i) width = std::max(width, static_cast<double>(b[4 * i + 2]) - b[4 * i]);
  std::vector<int64_t> by_x(n);
  std::iota(by_x.begin(), by_x.end(), 0);
  std::sort(by_x.begin(), by_x.end(), [b](int64_t x, int64_t y) { return b[4 * x] < b[4 * y]; });
  std::vector<double> xs(n);
  for (size_t k = 0; k < n; ++k) xs[k] = b[4 * by_x[k]];
  std::vector<char> removed(n, 0);
  std::vector<int64_t> keep;
  for (size_t r = 0; r < n; ++r) {
    const int64_t i = order[r];
    if (removed[static_cast<size_t>(i)]) continue;
    keep.push_back(i);
    const float* bi = b + 4 * i;
    // A margin for the rounding of the subtraction: extra candidates are
    // harmless, a missed one is not.
    const double from = static_cast<double>(bi[0]) - width;
    const double margin = 1e-12 * (std::abs(static_cast<double>(bi[0])) + width);
    const auto lo = std::lower_bound(xs.begin(), xs.end(), from - margin) - xs.begin();
    const auto hi = std::lower_bound(xs.begin(), xs.end(), static_cast<double>(bi[2])) - xs.begin();
    for (auto k = lo; k < hi; ++k) {
      const int64_t j = by_x[static_cast<size_t>(k)];
      if (rank[static_cast<size_t>(j)] > static_cast<int64_t>(r) && !removed[static_cast<size_t>(j)] &&
          box_iou(bi, b + 4 * j) > iou_threshold)
        removed[static_cast<size_t>(j)] = 1;
    }
  }
  return keep;
}

}  // namespace

std::vector<int64_t> nms(const at::Tensor& boxes_in, const at::Tensor& scores_in, double iou_threshold) {
  const at::Tensor boxes = boxes_in.detach().to(at::kCPU, at::kFloat).contiguous();
  const at::Tensor scores = scores_in.detach().to(at::kCPU, at::kFloat).contiguous();
  const int64_t n = boxes.size(0);
  const float* b = boxes.data_ptr<float>();
  const float* s = scores.data_ptr<float>();
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [s](int64_t x, int64_t y) { return s[x] > s[y]; });
  const bool finite = std::all_of(b, b + 4 * n, [](float v) { return std::isfinite(v); });
  if (iou_threshold >= 0 && finite && n > 64) return greedy_x_sweep(b, order, iou_threshold);
  return greedy_all_pairs(b, order, iou_threshold);
}

at::Tensor xywh2xyxy(const at::Tensor& x) {
  at::Tensor y = at::empty_like(x);
  at::Tensor xy = x.narrow(-1, 0, 2), half = x.narrow(-1, 2, 2) / 2;
  y.narrow(-1, 0, 2).copy_(xy - half);
  y.narrow(-1, 2, 2).copy_(xy + half);
  return y;
}

std::vector<at::Tensor> non_max_suppression(const at::Tensor& prediction, const NmsOptions& o,
                                            std::vector<int64_t>* nonfinite) {
  const int64_t bs = prediction.size(0);
  const int64_t nc = prediction.size(1) - o.nm - 4;
  std::vector<at::Tensor> output;
  output.reserve(static_cast<size_t>(bs));
  if (nonfinite) nonfinite->assign(static_cast<size_t>(bs), 0);
  for (int64_t b = 0; b < bs; ++b) {
    at::Tensor x = prediction[b].transpose(0, 1);  // (A, 4 + nc + nm)
    at::Tensor cls = x.narrow(1, 4, nc);
    auto [conf, j] = cls.max(1, /*keepdim=*/true);
    // Only the candidates above the threshold are assembled (in anchor
    // order, as a boolean selection gives them). A candidate holding a NaN
    // or an infinity is none: it would take a place among the kept ones
    // with a box that is nowhere.
    at::Tensor wanted = conf.view(-1) > o.conf;
    const at::Tensor finite = at::isfinite(x).all(1);
    const int64_t bad = x.size(0) - finite.sum().item<int64_t>();
    if (bad > 0) wanted = wanted.logical_and(finite);
    if (nonfinite) (*nonfinite)[static_cast<size_t>(b)] = bad;
    const at::Tensor sel = wanted.nonzero().view(-1);
    if (sel.size(0) == 0) {
      output.push_back(at::zeros({0, 6 + o.nm}, prediction.options()));
      continue;
    }
    const at::Tensor xs = x.index_select(0, sel);
    at::Tensor cand = at::cat({xywh2xyxy(xs.narrow(1, 0, 4)), conf.index_select(0, sel),
                               j.index_select(0, sel).to(x.scalar_type())},
                              1);
    if (o.nm > 0) cand = at::cat({cand, xs.narrow(1, 4 + nc, o.nm)}, 1);
    // Highest scores first; at most max_nms enter suppression.
    at::Tensor order = cand.select(1, 4).argsort(/*stable=*/true, /*dim=*/0, /*descending=*/true);
    if (order.size(0) > o.max_nms) order = order.narrow(0, 0, o.max_nms);
    cand = cand.index_select(0, order);
    at::Tensor offs = o.agnostic ? at::zeros({cand.size(0), 1}, cand.options()) : cand.narrow(1, 5, 1) * o.max_wh;
    std::vector<int64_t> kept = nms(cand.narrow(1, 0, 4) + offs, cand.select(1, 4), o.iou);
    if (static_cast<int64_t>(kept.size()) > o.max_det) kept.resize(static_cast<size_t>(o.max_det));
    at::Tensor idx = at::tensor(kept, at::TensorOptions().dtype(at::kLong)).to(cand.device());
    output.push_back(cand.index_select(0, idx));
  }
  return output;
}

}  // namespace orvane::detector
