/*
 * Checks the segmentation loss, the IoU counts and the learning rate schedule against values
 * worked out by hand on tiny inputs. The loss takes logits, while the IoU functions take
 * probabilities and a threshold. No test here needs a network, files or the configuration, and the
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <torch/autograd.h>

#include <cmath>
#include <vector>

#include "orvane_engine/training_utils/schedule.h"
#include "orvane_engine/training_utils/seg_loss.h"

namespace {

using namespace orvane::training_utils;

// Recomputes both terms in double precision and compares them with the returned parts, which are
// unweighted. Only the total carries the weights.
TEST(BceDiceLoss, MatchesTheFormulaAndWeighsTheTerms) {
  // B=1, C=2, 1x2 pixels: channel 0 has targets, channel 1 none.
  const at::Tensor logits = at::tensor({0.0f, 2.0f, -1.0f, 1.0f}).view({1, 2, 1, 2});
  const at::Tensor targets = at::tensor({1.0f, 0.0f, 0.0f, 0.0f}).view({1, 2, 1, 2});
  // The same numbers as the tensors in row order: indices 0 and 1 are channel 0, and 2 and 3 are
  // channel 1.
  const std::vector<double> x{0.0, 2.0, -1.0, 1.0}, t{1, 0, 0, 0};
  double bce = 0;
  std::vector<double> p;
  for (size_t i = 0; i < 4; ++i) {
    p.push_back(1.0 / (1.0 + std::exp(-x[i])));
    bce += -(t[i] * std::log(p[i]) + (1 - t[i]) * std::log(1 - p[i]));
  }
  bce /= 4;
  const double eps = 1e-6;
  // The 1 is the target sum of channel 0. With p = 0.5 and 0.8808 this gives 1 / 2.3808, about
  // 0.42, so the dice loss is 1 - 0.42 / 2, about 0.79.
  const double d0 = (2 * p[0] + eps) / (p[0] + p[1] + 1 + eps);
  const double d1 = eps / (p[2] + p[3] + eps);  // no target: about 0, adds ~1/C
  const double dice = 1.0 - (d0 + d1) / 2;

  // The weights differ, so swapping them would change the total and fail the test.
  const LossParts parts = bce_dice_loss(logits, targets, 0.25, 2.0);
  EXPECT_NEAR(parts.bce.item<double>(), bce, 1e-6);
  EXPECT_NEAR(parts.dice.item<double>(), dice, 1e-6);
  EXPECT_NEAR(parts.loss.item<double>(), 0.25 * bce + 2.0 * dice, 1e-6);
  EXPECT_GT(parts.dice.item<double>(), 0.5);  // the empty channel costs almost 1/2
}

TEST(BceDiceLoss, PerfectPredictionHasNoDiceLoss) {
  const at::Tensor targets = at::tensor({1.0f, 0.0f, 1.0f, 0.0f}).view({1, 1, 2, 2});
  // Maps target 1 to logit 40 and target 0 to -40, where the sigmoid is 1 or 0 to within float
  // precision.
  const at::Tensor logits = (targets * 2 - 1) * 40;
  EXPECT_NEAR(bce_dice_loss(logits, targets, 1, 1).dice.item<double>(), 0.0, 1e-5);
}

TEST(BceDiceLoss, HalfLogitsGiveAFloatLossThatBackpropagates) {
  // The cast comes before set_requires_grad, which keeps the half tensor a leaf. Only then does
  // backward() fill its grad().
  at::Tensor logits = at::randn({2, 3, 4, 4}).to(at::kHalf).set_requires_grad(true);
  const at::Tensor targets = at::randint(0, 2, {2, 3, 4, 4}).to(at::kFloat);
  const LossParts parts = bce_dice_loss(logits, targets, 1, 1);
  EXPECT_EQ(parts.loss.scalar_type(), at::kFloat);
  // The two parts are for reporting and carry no graph; gradients flow through the total alone.
  EXPECT_FALSE(parts.bce.requires_grad());
  EXPECT_FALSE(parts.dice.requires_grad());
  parts.loss.backward();
  ASSERT_TRUE(logits.grad().defined());
  EXPECT_EQ(logits.grad().scalar_type(), at::kHalf);
  EXPECT_GT(logits.grad().abs().sum().item<double>(), 0.0);
}

TEST(IouStats, SumsThresholdAndEmptyChannels) {
  // Channel 0: probs at/above/below 0.5 against targets; channel 1: empty.
  const at::Tensor probs = at::tensor({0.5f, 0.9f, 0.7f, 0.1f, 0.2f, 0.3f, 0.0f, 0.5f}).view({1, 2, 2, 2});
  const at::Tensor targets = at::tensor({1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}).view({1, 2, 2, 2});
  at::Tensor x = probs.clone().set_requires_grad(true);
  // The threshold is strict. In channel 0 the 0.5 pixel is a missed target, 0.9 a hit and 0.7 a
  // false alarm, so the intersection is 1 and the union 3.
  auto [inter, uni] = iou_stats(x, targets, 0.5);
  EXPECT_FALSE(inter.requires_grad());
  // 0.5 is background: predictions {0.9, 0.7}; targets {0, 1}.
  EXPECT_EQ(inter[0].item<float>(), 1.0f);
  EXPECT_EQ(uni[0].item<float>(), 3.0f);
  EXPECT_EQ(inter[1].item<float>(), 0.0f);
  EXPECT_EQ(uni[1].item<float>(), 0.0f);
  const at::Tensor iou = compute_iou(probs, targets, 0.5);
  EXPECT_NEAR(iou[0].item<double>(), 1.0 / 3.0, 1e-6);
  EXPECT_EQ(iou[1].item<double>(), 1.0);  // eps / eps
}

// The expected values follow a warmup of at most 3 % of the total, rounded down but at least 1
// step, with factor (step + 1) / warmup. For 10000 steps, 500 becomes 300; for 67 it becomes 2, so
// step 0 gives 0.5. The cosine then runs over the rest: with total 100 and step 50, progress is 47
// / 97 and the factor 0.524281.
TEST(WarmupCosine, WorkedValues) {
  struct Case {
    int64_t total, warmup, step;
    double factor, tol;
  };
  const std::vector<Case> cases = {
      {10000, 500, 0, 1.0 / 300, 1e-12},   {10000, 500, 299, 1.0, 1e-12},  {10000, 500, 300, 1.0, 1e-12},
      {10000, 500, 5150, 0.5, 1e-12},      {10000, 500, 9999, 2.6e-8, 1e-9}, {10000, 500, 10000, 0.0, 1e-12},
      {10000, 100, 99, 1.0, 1e-12},        {10000, 100, 0, 0.01, 1e-12},    {100, 500, 0, 1.0 / 3, 1e-12},
      {100, 500, 1, 2.0 / 3, 1e-12},       {100, 500, 2, 1.0, 1e-12},       {100, 500, 3, 1.0, 1e-12},
      {100, 500, 50, 0.524281, 1e-6},      {100, 500, 99, 0.000262, 1e-6},  {0, 500, 0, 1.0, 1e-12},
      {0, 500, 1, 1.0, 1e-12},             {0, 500, 2, 0.0, 1e-12},         {66, 500, 0, 1.0, 1e-12},
      {67, 500, 0, 0.5, 1e-12},            {1000, 0, 0, 1.0, 1e-12},        {1000, -5, 1, 1.0, 1e-3},
      {100, 500, 197, 1.0, 1e-12},  // past the end the cosine rises again (no clamp)
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(make_warmup_cosine(c.total, c.warmup)(c.step), c.factor, c.tol)
        << c.total << "," << c.warmup << " step " << c.step;
  }
}

}  // namespace
