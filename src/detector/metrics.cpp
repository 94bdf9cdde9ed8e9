/*
 * Scores predictions against ground truth, from IoU tables to per-class average precision. An IoU
 * table with ground truths as rows goes to the matcher, whose true/false rows are appended image
 * by image to the running statistics together with confidences and classes; the per-class step
 * then ranks the whole collection once by confidence. The prediction lists run in parallel, so
 * entry i must describe the same prediction in each of them. Recall is measured against target
 * counts, so targets have to be added for images without predictions too.
 */
#include "detector/metrics.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace orvane::detector {

std::vector<double> iou_thresholds() {
  std::vector<double> t;
  for (int i = 0; i < kIouThresholds; ++i) t.push_back(0.5 + 0.05 * i);
  return t;
}

at::Tensor box_iou_matrix(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor a1 = a.unsqueeze(1), b1 = b.unsqueeze(0);
  at::Tensor lt = at::maximum(a1.narrow(2, 0, 2), b1.narrow(2, 0, 2));
  at::Tensor rb = at::minimum(a1.narrow(2, 2, 2), b1.narrow(2, 2, 2));
  // Disjoint boxes give negative sides; without the clamp two of them would multiply into a
  // positive overlap.
  at::Tensor wh = (rb - lt).clamp_min(0);
  at::Tensor inter = wh.select(2, 0) * wh.select(2, 1);
  at::Tensor area_a = (a.select(1, 2) - a.select(1, 0)) * (a.select(1, 3) - a.select(1, 1));
  at::Tensor area_b = (b.select(1, 2) - b.select(1, 0)) * (b.select(1, 3) - b.select(1, 1));
  return inter / (area_a.unsqueeze(1) + area_b.unsqueeze(0) - inter + 1e-7);
}

at::Tensor mask_iou_matrix(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor af = a.to(at::kFloat), bf = b.to(at::kFloat);
  // For 0/1 rows the dot product counts the pixels set in both masks, so the union is the two sums
  // minus it.
  at::Tensor inter = at::matmul(af, bf.t());
  at::Tensor uni = af.sum(1).unsqueeze(1) + bf.sum(1).unsqueeze(0) - inter;
  return inter / (uni + 1e-7);
}

at::Tensor match_predictions(const at::Tensor& pred_classes, const at::Tensor& true_classes, const at::Tensor& iou) {
  const int64_t ng = iou.size(0), np = iou.size(1);
  at::Tensor out = at::zeros({np, kIouThresholds}, at::kBool);
  if (ng == 0 || np == 0) return out;
  at::Tensor io = iou.to(at::kCPU, at::kDouble).contiguous();
  at::Tensor pc = pred_classes.to(at::kCPU, at::kLong).contiguous();
  at::Tensor tc = true_classes.to(at::kCPU, at::kLong).contiguous();
  const double* v = io.data_ptr<double>();
  const int64_t* p = pc.data_ptr<int64_t>();
  const int64_t* t = tc.data_ptr<int64_t>();
  auto acc = out.accessor<bool, 2>();
  const auto thr = iou_thresholds();
  struct Pair {
    double iou;
    int64_t g, q;
  };
  for (int k = 0; k < kIouThresholds; ++k) {
    // Each threshold is matched afresh. Say truth 0 has IoU 0.9 with prediction 0 and 0.6 with
    // prediction 1, and truth 1 has 0.8 with prediction 0. At 0.50 the 0.9 pair is taken; the 0.8
    // pair finds its prediction used and the 0.6 pair its truth used, so prediction 1 stays false.
    // Equal IoUs keep the order of collection, by truth and then prediction.
    std::vector<Pair> pairs;
    for (int64_t g = 0; g < ng; ++g)
      for (int64_t q = 0; q < np; ++q) {
        const double x = v[g * np + q];
        if (p[q] == t[g] && x >= thr[static_cast<size_t>(k)]) pairs.push_back({x, g, q});
      }
    // Highest IoU first; each prediction and each ground truth used once.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
    std::vector<bool> gu(static_cast<size_t>(ng)), pu(static_cast<size_t>(np));
    for (const auto& pr : pairs) {
      if (gu[static_cast<size_t>(pr.g)] || pu[static_cast<size_t>(pr.q)]) continue;
      gu[static_cast<size_t>(pr.g)] = pu[static_cast<size_t>(pr.q)] = true;
      acc[pr.q][k] = true;
    }
  }
  return out;
}

// Recall {0.5, 1.0} with precision {1.0, 0.5} gives 51 samples of 1.0 and 50 of 0.5, so 76 / 101,
// about 0.752.
double average_precision_101(const std::vector<double>& recall, const std::vector<double>& precision) {
  const size_t n = recall.size();
  if (n == 0) return 0.0;
  // Envelope: the best precision at this recall or any higher one.
  std::vector<double> env(precision);
  for (size_t i = n - 1; i-- > 0;) env[i] = std::max(env[i], env[i + 1]);
  double sum = 0;
  // j moves forward only, because recall and the sampled levels both ascend; the 1e-12 slack lets
  // a recall that rounding put just under a level still reach it.
  size_t j = 0;
  for (int s = 0; s <= 100; ++s) {
    const double r = s / 100.0;
    while (j < n && recall[j] < r - 1e-12) ++j;
    // Levels beyond the highest recall reached add nothing but still count in the 101.
    if (j < n) sum += env[j];
  }
  return sum / 101.0;
}

void MatchStats::add(const at::Tensor& tp_t, const at::Tensor& conf_t, const at::Tensor& pcls_t,
                     const at::Tensor& tcls_t) {
  at::Tensor tpc = tp_t.to(at::kCPU, at::kBool).contiguous();
  at::Tensor cf = conf_t.to(at::kCPU, at::kDouble).contiguous();
  at::Tensor pc = pcls_t.to(at::kCPU, at::kLong).contiguous();
  at::Tensor tc = tcls_t.to(at::kCPU, at::kLong).contiguous();
  const int64_t n = cf.numel();
  const bool* b = tpc.data_ptr<bool>();
  for (int64_t i = 0; i < n; ++i) {
    std::array<bool, kIouThresholds> row{};
    for (int k = 0; k < kIouThresholds; ++k) row[static_cast<size_t>(k)] = b[i * kIouThresholds + k];
    tp.push_back(row);
    conf.push_back(cf.data_ptr<double>()[i]);
    pred_cls.push_back(pc.data_ptr<int64_t>()[i]);
  }
  for (int64_t i = 0; i < tc.numel(); ++i) target_cls.push_back(tc.data_ptr<int64_t>()[i]);
}

namespace {

// Linear interpolation of y(x) at xq with x increasing; outside the range
// the end values (or `left` below).
double interp(double xq, const std::vector<double>& x, const std::vector<double>& y, double left) {
  if (x.empty()) return 0.0;
  if (xq < x.front()) return left;
  if (xq >= x.back()) return y.back();
  // The first x above xq, so x[i - 1] <= xq < x[i]; the two returns above keep i between 1 and the
  // last index.
  auto it = std::upper_bound(x.begin(), x.end(), xq);
  const size_t i = static_cast<size_t>(it - x.begin());
  const double x0 = x[i - 1], x1 = x[i];
  if (x1 == x0) return y[i];
  return y[i - 1] + (y[i] - y[i - 1]) * (xq - x0) / (x1 - x0);
}

// Box filter over a fraction of the points, edges padded with end values.
std::vector<double> smooth(const std::vector<double>& y, double f = 0.05) {
  const size_t n = y.size();
  // With 1000 points and f = 0.1: 200 / 2 + 1 = 101, half = 50, and the window spans 101 points.
  const int64_t nf = static_cast<int64_t>(std::round(static_cast<double>(n) * f * 2)) / 2 + 1;
  const int64_t half = nf / 2;
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0;
    for (int64_t k = -half; k <= half; ++k) {
      int64_t j = static_cast<int64_t>(i) + k;
      j = std::clamp<int64_t>(j, 0, static_cast<int64_t>(n) - 1);
      s += y[static_cast<size_t>(j)];
    }
    out[i] = s / static_cast<double>(2 * half + 1);
  }
  return out;
}

}  // namespace

ClassMetrics ap_per_class(const MatchStats& st) {
  ClassMetrics m;
  // Classes come from the targets, in ascending order; a class that was predicted but has no
  // target is not scored.
  std::map<int64_t, int64_t> nt;
  for (int64_t c : st.target_cls) ++nt[c];
  if (nt.empty()) return m;
  const size_t np = st.conf.size();
  std::vector<size_t> order(np);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return st.conf[a] > st.conf[b]; });

  constexpr int kPx = 1000;
  std::vector<double> f1_mean(kPx, 0.0);
  std::vector<std::vector<double>> pcurve, rcurve;
  for (const auto& [c, n_l] : nt) {
    m.classes.push_back(c);
    std::vector<double> conf_neg, prec0, rec0;
    std::array<std::vector<double>, kIouThresholds> rec, prec;
    std::array<double, kIouThresholds> tpc{}, fpc{};
    for (size_t i : order) {
      if (st.pred_cls[i] != c) continue;
      // Confidences fall along the ranking, and interp needs x to increase, hence the sign.
      conf_neg.push_back(-st.conf[i]);
      for (int k = 0; k < kIouThresholds; ++k) {
        const size_t kk = static_cast<size_t>(k);
        if (st.tp[i][kk]) tpc[kk] += 1;
        else fpc[kk] += 1;
        // With 4 targets and hits true, false, true, recall runs 0.25, 0.25, 0.5 and precision 1,
        // 0.5, 0.667.
        rec[kk].push_back(tpc[kk] / (static_cast<double>(n_l) + 1e-16));
        prec[kk].push_back(tpc[kk] / (tpc[kk] + fpc[kk]));
      }
    }
    // A class with targets but no predictions keeps these zeros, and its AP of 0 still weighs on
    // the means.
    std::vector<double> pc(kPx, 0.0), rc(kPx, 0.0);
    double ap50 = 0, apm = 0;
    if (!conf_neg.empty()) {
      for (int j = 0; j < kPx; ++j) {
        const double px = static_cast<double>(j) / (kPx - 1);
        // Above the highest confidence nothing is predicted: recall is 0 there and precision is
        // set to 1. Index 0 is the 0.50 threshold, so the reported precision and recall refer to
        // it.
        rc[static_cast<size_t>(j)] = interp(-px, conf_neg, rec[0], 0.0);
        pc[static_cast<size_t>(j)] = interp(-px, conf_neg, prec[0], 1.0);
      }
      for (int k = 0; k < kIouThresholds; ++k) {
        const double ap = average_precision_101(rec[static_cast<size_t>(k)], prec[static_cast<size_t>(k)]);
        if (k == 0) ap50 = ap;
        apm += ap;
      }
      apm /= kIouThresholds;
    }
    m.ap50.push_back(ap50);
    m.ap.push_back(apm);
    for (int j = 0; j < kPx; ++j) {
      const double p = pc[static_cast<size_t>(j)], r = rc[static_cast<size_t>(j)];
      f1_mean[static_cast<size_t>(j)] += 2 * p * r / (p + r + 1e-16);
    }
    pcurve.push_back(std::move(pc));
    rcurve.push_back(std::move(rc));
  }
  const double nc = static_cast<double>(m.classes.size());
  for (auto& f : f1_mean) f /= nc;
  std::vector<double> sm = smooth(f1_mean, 0.1);
  // One confidence, best / 999, serves the classes jointly; a tie goes to the lowest one.
  const size_t best = static_cast<size_t>(std::max_element(sm.begin(), sm.end()) - sm.begin());
  for (size_t c = 0; c < m.classes.size(); ++c) {
    m.p.push_back(pcurve[c][best]);
    m.r.push_back(rcurve[c][best]);
  }
  auto mean = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  };
  m.mp = mean(m.p);
  m.mr = mean(m.r);
  m.map50 = mean(m.ap50);
  m.map = mean(m.ap);
  return m;
}

}  // namespace orvane::detector
