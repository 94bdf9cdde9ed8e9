// Matching, 101-point AP, per-class metrics and fitness on hand-made sets.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "detector/metrics.h"

using namespace orvane::detector;

namespace {

at::Tensor boxes(std::vector<float> v) { return at::tensor(v).view({-1, 4}); }

// TP, FP, TP over two ground truths: envelope 1 up to recall 0.5, then 2/3.
const double kApTwoHits = (51.0 + 50.0 * 2.0 / 3.0) / 101.0;

}  // namespace

TEST(Metrics, AveragePrecision101) {
  struct Case {
    std::vector<double> r, p;
    double ap;
  };
  const Case cases[] = {
      {{0.5, 0.5, 1.0}, {1.0, 0.5, 2.0 / 3.0}, kApTwoHits},
      {{1.0}, {1.0}, 1.0},
      {{0.5}, {1.0}, 51.0 / 101.0},          // recall never passes 0.5
      {{0.0, 0.5}, {0.0, 0.5}, 51.0 * 0.5 / 101.0},  // envelope lifts the FP at the start
      {{}, {}, 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(average_precision_101(c.r, c.p), c.ap, 1e-9);
}

TEST(Metrics, MatchingIsOneToOneByHighestIou) {
  at::Tensor gt = boxes({0, 0, 10, 10});
  at::Tensor pred = boxes({1, 0, 11, 10, 0, 0, 10, 10, 0, 0, 10, 10});
  at::Tensor iou = box_iou_matrix(gt, pred);
  // The second prediction (IoU 1) takes the box; the third has another class.
  at::Tensor tp = match_predictions(at::tensor({0.f, 0.f, 1.f}), at::tensor({0.f}), iou);
  EXPECT_FALSE(tp[0].any().item<bool>());
  EXPECT_TRUE(tp[1].all().item<bool>());
  EXPECT_FALSE(tp[2].any().item<bool>());
  // Alone, the shifted prediction (IoU 90/110 = 0.818) is a hit up to 0.80.
  at::Tensor tp1 = match_predictions(at::tensor({0.f}), at::tensor({0.f}), box_iou_matrix(gt, boxes({1, 0, 11, 10})));
  for (int k = 0; k < kIouThresholds; ++k) EXPECT_EQ(tp1[0][k].item<bool>(), k <= 6) << k;
}

TEST(Metrics, KnownMapOnAHandMadeSet) {
  // Class 0: two ground truths; predictions hit (0.9), miss (0.8), hit (0.7).
  // Class 1: one ground truth, never predicted. Class 2 only predicted: ignored.
  at::Tensor gt = boxes({0, 0, 10, 10, 20, 0, 30, 10, 40, 40, 50, 50});
  at::Tensor gcls = at::tensor({0.f, 0.f, 1.f});
  struct Case {
    std::vector<float> third;  // the last hit, exact or shifted
    double map50, map;
  };
  const double ap_shift = (7 * kApTwoHits + 3 * (51.0 / 101.0)) / 10;  // misses at 0.85..0.95
  const Case cases[] = {
      {{20, 0, 30, 10}, kApTwoHits / 2, kApTwoHits / 2},
      {{21, 0, 31, 10}, kApTwoHits / 2, ap_shift / 2},
  };
  for (const auto& c : cases) {
    std::vector<float> p = {0, 0, 10, 10, 60, 60, 70, 70};
    p.insert(p.end(), c.third.begin(), c.third.end());
    p.insert(p.end(), {80, 80, 90, 90});
    at::Tensor pred = boxes(p);
    at::Tensor pcls = at::tensor({0.f, 0.f, 0.f, 2.f});
    at::Tensor conf = at::tensor({0.9f, 0.8f, 0.7f, 0.95f});
    MatchStats st;
    st.add(match_predictions(pcls, gcls, box_iou_matrix(gt, pred)), conf, pcls, gcls);
    ClassMetrics m = ap_per_class(st);
    ASSERT_EQ(m.classes, (std::vector<int64_t>{0, 1}));
    EXPECT_NEAR(m.map50, c.map50, 1e-6);
    EXPECT_NEAR(m.map, c.map, 1e-6);
    EXPECT_NEAR(fitness(m), 0.1 * c.map50 + 0.9 * c.map, 1e-12);
    EXPECT_EQ(m.r[1], 0.0);
    EXPECT_EQ(m.p[1], 0.0);
    // Best mean F1 for class 0 keeps all three predictions: recall 1.
    EXPECT_NEAR(m.r[0], 1.0, 1e-3);
    EXPECT_NEAR(m.p[0], 2.0 / 3.0, 0.02);
  }
}

TEST(Metrics, PerfectPredictionsScoreOne) {
  at::Tensor gt = boxes({0, 0, 10, 10, 20, 20, 40, 40});
  at::Tensor gcls = at::tensor({0.f, 1.f});
  MatchStats st;
  st.add(match_predictions(gcls, gcls, box_iou_matrix(gt, gt)), at::tensor({0.9f, 0.8f}), gcls, gcls);
  ClassMetrics m = ap_per_class(st);
  EXPECT_NEAR(m.map50, 1.0, 1e-9);
  EXPECT_NEAR(m.map, 1.0, 1e-9);
  EXPECT_NEAR(m.mp, 1.0, 1e-9);
  EXPECT_NEAR(m.mr, 1.0, 1e-9);
  // No ground truth at all: zeros.
  EXPECT_EQ(ap_per_class(MatchStats{}).map, 0.0);
}

TEST(Metrics, MaskIou) {
  at::Tensor a = at::zeros({1, 16}, at::kBool), b = at::zeros({2, 16}, at::kBool);
  a.slice(1, 0, 8).fill_(true);
  b[0].slice(0, 4, 12).fill_(true);
  b[1].slice(0, 0, 8).fill_(true);
  at::Tensor m = mask_iou_matrix(a, b);
  EXPECT_NEAR(m[0][0].item<double>(), 4.0 / 12.0, 1e-6);
  EXPECT_NEAR(m[0][1].item<double>(), 1.0, 1e-6);
}
