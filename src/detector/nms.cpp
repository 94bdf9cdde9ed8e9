#include "detector/nms.h"

#include <ATen/ATen.h>

#include <algorithm>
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

std::vector<int64_t> nms(const at::Tensor& boxes_in, const at::Tensor& scores_in, double iou_threshold) {
  const at::Tensor boxes = boxes_in.detach().to(at::kCPU, at::kFloat).contiguous();
  const at::Tensor scores = scores_in.detach().to(at::kCPU, at::kFloat).contiguous();
  const int64_t n = boxes.size(0);
  const float* b = boxes.data_ptr<float>();
  const float* s = scores.data_ptr<float>();
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [s](int64_t x, int64_t y) { return s[x] > s[y]; });
  std::vector<char> removed(static_cast<size_t>(n), 0);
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

at::Tensor xywh2xyxy(const at::Tensor& x) {
  at::Tensor y = at::empty_like(x);
  at::Tensor xy = x.narrow(-1, 0, 2), half = x.narrow(-1, 2, 2) / 2;
  y.narrow(-1, 0, 2).copy_(xy - half);
  y.narrow(-1, 2, 2).copy_(xy + half);
  return y;
}

std::vector<at::Tensor> non_max_suppression(const at::Tensor& prediction, const NmsOptions& o) {
  const int64_t bs = prediction.size(0);
  const int64_t nc = prediction.size(1) - o.nm - 4;
  std::vector<at::Tensor> output;
  output.reserve(static_cast<size_t>(bs));
  for (int64_t b = 0; b < bs; ++b) {
    at::Tensor x = prediction[b].transpose(0, 1);  // (A, 4 + nc + nm)
    at::Tensor cls = x.narrow(1, 4, nc);
    auto [conf, j] = cls.max(1, /*keepdim=*/true);
    // Only the candidates above the threshold are assembled (in anchor
    // order, as a boolean selection gives them).
    const at::Tensor sel = (conf.view(-1) > o.conf).nonzero().view(-1);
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
