// Box IoU / CIoU, distribution focal loss, the task-aligned assigner and the
// whole detection and segmentation losses.
#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "detector/description.h"
#include "detector/loss.h"
#include "detector/model.h"

using namespace orvane::detector;

namespace {

at::Tensor box(std::initializer_list<float> v) { return at::tensor(std::vector<float>(v)).view({1, 4}); }

}  // namespace

TEST(BboxIou, HandComputedCases) {
  struct Case {
    std::vector<float> a, b;
    double iou, ciou;
  };
  const Case cases[] = {
      {{0, 0, 2, 2}, {0, 0, 2, 2}, 1.0, 1.0},
      {{0, 0, 2, 2}, {4, 0, 6, 2}, 0.0, -0.4},               // apart: centre distance 4, enclosing 6 x 2
      {{0, 0, 2, 2}, {1, 0, 3, 2}, 1.0 / 3, 0.25641023},     // half shifted
      {{0, 0, 2, 2}, {0, 0, 4, 2}, 0.5, 0.44675183},         // aspect term counts
      {{0, 0, 4, 4}, {0, 0, 4, 2}, 0.5, 0.46550184},
  };
  for (const auto& c : cases) {
    at::Tensor a = at::tensor(c.a).view({1, 4}), b = at::tensor(c.b).view({1, 4});
    EXPECT_NEAR(bbox_iou(a, b, false, false).item<double>(), c.iou, 1e-5);
    EXPECT_NEAR(bbox_iou(a, b, false, true).item<double>(), c.ciou, 1e-5);
  }
  // xywh form gives the same as corners.
  EXPECT_NEAR(bbox_iou(box({1, 1, 2, 2}), box({2, 1, 2, 2}), true, true).item<double>(), 0.25641023, 1e-5);
}

TEST(DfLoss, WeightsTheTwoNeighbouringBins) {
  // Uniform logits: both cross-entropies are log(16).
  at::Tensor uniform = at::zeros({4, kRegMax});
  at::Tensor t = at::full({1, 4}, 2.3f);
  EXPECT_NEAR(df_loss(uniform, t).item<double>(), std::log(16.0), 1e-5);
  // The distribution 0.7 at bin 2 and 0.3 at bin 3 is the target 2.3 itself:
  // the loss is its entropy.
  at::Tensor p = at::full({4, kRegMax}, 1e-12f);
  p.select(1, 2).fill_(0.7f);
  p.select(1, 3).fill_(0.3f);
  const double h = -(0.7 * std::log(0.7) + 0.3 * std::log(0.3));
  EXPECT_NEAR(df_loss(p.log(), t).item<double>(), h, 1e-4);
  // Any other distribution costs more.
  at::Tensor q = at::full({4, kRegMax}, 1e-12f);
  q.select(1, 2).fill_(0.5f);
  q.select(1, 3).fill_(0.5f);
  EXPECT_GT(df_loss(q.log(), t).item<double>(), h + 0.01);
}

TEST(Assigner, PicksTopKAlignedAnchorsInsideTheBox) {
  // Anchors: three inside the box (0,0)-(4,4), one outside.
  at::Tensor anchors = at::tensor({1.f, 1.f, 3.f, 1.f, 10.f, 10.f, 1.f, 3.f}).view({4, 2});
  // Predicted boxes: exact, half height, quarter, and the exact box again for
  // the outside anchor (which must still not be chosen).
  at::Tensor pd_boxes = at::tensor({0.f, 0.f, 4.f, 4.f, 0.f, 0.f, 4.f, 2.f, 0.f, 0.f, 4.f, 4.f, 0.f, 0.f, 2.f, 2.f})
                            .view({1, 4, 4});
  at::Tensor pd_scores = at::full({1, 4, 2}, 0.5f);
  at::Tensor gt_labels = at::tensor({1.f}).view({1, 1, 1});
  at::Tensor gt_boxes = at::tensor({0.f, 0.f, 4.f, 4.f}).view({1, 1, 4});
  at::Tensor mask_gt = at::ones({1, 1, 1});
  AssignerOptions o;
  o.topk = 2;
  o.num_classes = 2;
  Assignment a = task_aligned_assign(o, pd_scores, pd_boxes, anchors, gt_labels, gt_boxes, mask_gt);
  const std::vector<bool> fg_expected = {true, true, false, false};
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(a.fg_mask[0][i].item<bool>(), fg_expected[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(a.target_labels[0][0].item<int64_t>(), 1);
  // Scores: the best anchor gets the best IoU (1); the other its alignment
  // relative to the best, times that IoU: (CIoU_1 / 1)^6.
  const double ciou1 = bbox_iou(box({0, 0, 4, 4}), box({0, 0, 4, 2}), false, true).item<double>();
  EXPECT_NEAR(a.target_scores[0][0][1].item<double>(), 1.0, 1e-4);
  EXPECT_NEAR(a.target_scores[0][1][1].item<double>(), std::pow(ciou1, 6), 1e-4);
  EXPECT_EQ(a.target_scores[0][0][0].item<double>(), 0.0);  // other class
  EXPECT_EQ(a.target_scores[0][2].sum().item<double>(), 0.0);
  EXPECT_TRUE(a.target_bboxes[0][0].equal(at::tensor({0.f, 0.f, 4.f, 4.f})));
}

TEST(Assigner, AnAnchorClaimedTwiceGoesToTheBoxItOverlapsMost) {
  at::Tensor anchors = at::tensor({2.f, 2.f}).view({1, 2});
  at::Tensor pd_boxes = at::tensor({0.f, 0.f, 4.f, 4.f}).view({1, 1, 4});
  at::Tensor pd_scores = at::full({1, 1, 1}, 0.9f);
  at::Tensor gt_labels = at::zeros({1, 3, 1});
  // Two real boxes containing the anchor, the second matching the
  // prediction; the third row is padding.
  at::Tensor gt_boxes = at::tensor({0.f, 0.f, 8.f, 8.f, 0.f, 0.f, 4.f, 4.f, 0.f, 0.f, 0.f, 0.f}).view({1, 3, 4});
  at::Tensor mask_gt = at::tensor({1.f, 1.f, 0.f}).view({1, 3, 1});
  AssignerOptions o;
  o.num_classes = 1;
  Assignment a = task_aligned_assign(o, pd_scores, pd_boxes, anchors, gt_labels, gt_boxes, mask_gt);
  EXPECT_TRUE(a.fg_mask[0][0].item<bool>());
  EXPECT_EQ(a.target_gt_idx[0][0].item<int64_t>(), 1);
}

TEST(Assigner, NoBoxesMeansNoForeground) {
  AssignerOptions o;
  o.num_classes = 3;
  Assignment a = task_aligned_assign(o, at::rand({2, 5, 3}), at::rand({2, 5, 4}), at::rand({5, 2}), at::zeros({2, 0, 1}),
                                     at::zeros({2, 0, 4}), at::zeros({2, 0, 1}));
  EXPECT_FALSE(a.fg_mask.any().item<bool>());
  EXPECT_EQ(a.target_scores.sum().item<double>(), 0.0);
}

namespace {

struct LossCase {
  std::string cfg;
  bool segment;
  bool with_objects;
};

BatchTargets targets_for(int64_t b, bool objects, bool segment, int mh, int mw) {
  BatchTargets t;
  if (objects) {
    t.batch_idx = at::tensor({0.f, 1.f, 1.f});
    t.cls = at::tensor({0.f, 1.f, 0.f});
    t.bboxes = at::tensor({0.5f, 0.5f, 0.5f, 0.4f, 0.3f, 0.3f, 0.3f, 0.3f, 0.7f, 0.7f, 0.3f, 0.4f}).view({3, 4});
  } else {
    t.batch_idx = at::zeros({0});
    t.cls = at::zeros({0});
    t.bboxes = at::zeros({0, 4});
  }
  if (segment) {
    t.masks = at::zeros({b, mh, mw}, at::kShort);
    if (objects) {
      t.masks[0].slice(0, mh / 4, 3 * mh / 4).slice(1, mw / 4, 3 * mw / 4).fill_(1);
      t.masks[1].slice(0, mh / 5, mh / 2).slice(1, mw / 5, mw / 2).fill_(1);
      t.masks[1].slice(0, mh / 2, 9 * mh / 10).slice(1, mw / 2, 9 * mw / 10).fill_(2);
    }
  }
  return t;
}

// A seg model's head output on two random 64 px images (prototypes 16 x 16)
// and targets with their index-map masks on an mh x mw grid.
struct SegLossInputs {
  std::shared_ptr<DetectionModelImpl> model;
  HeadOutput out;
  BatchTargets targets;
};

SegLossInputs seg_loss_inputs(uint64_t seed, int mh, int mw) {
  at::manual_seed(seed);
  SegLossInputs in;
  in.model = build_model(load_description("yolov8n-seg.yaml"), 2);
  in.model->eval();
  in.out = in.model->forward(at::rand({2, 3, 64, 64}), false);
  in.targets = targets_for(2, true, true, mh, mw);
  return in;
}

}  // namespace

TEST(Loss, WholeLossIsFiniteAndBackPropagates) {
  const LossCase cases[] = {
      {"yolov8n.yaml", false, true},
      {"yolov8n.yaml", false, false},
      {"yolov8n-seg.yaml", true, true},
      {"yolov8n-seg.yaml", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfg + (c.with_objects ? " with objects" : " without objects"));
    at::manual_seed(0);
    auto model = build_model(load_description(c.cfg), 2);
    model->train();
    at::Tensor x = at::rand({2, 3, 64, 64});
    HeadOutput out = model->forward(x, false);
    BatchTargets t = targets_for(2, c.with_objects, c.segment, 32, 32);
    LossResult r = c.segment ? segmentation_loss(out, t, model->strides(), 2, true)
                             : detection_loss(out, t, model->strides(), 2);
    ASSERT_EQ(r.parts.numel(), c.segment ? 4 : 3);
    EXPECT_TRUE(at::isfinite(r.parts).all().item<bool>());
    EXPECT_TRUE(std::isfinite(r.total.item<double>()));
    if (c.with_objects) {
      EXPECT_GT(r.parts[0].item<double>(), 0.0);  // box
    } else {
      EXPECT_EQ(r.parts[0].item<double>(), 0.0);
      EXPECT_GT(r.parts[c.segment ? 2 : 1].item<double>(), 0.0);  // background class loss
    }
    r.total.backward();
    int64_t with_grad = 0;
    for (const auto& p : model->parameters())
      if (p.grad().defined() && p.grad().abs().sum().item<double>() > 0) ++with_grad;
    EXPECT_GT(with_grad, 10);
  }
}

TEST(Loss, NonOverlapMasksGiveTheSameSegLossAsTheIndexMap) {
  auto [model, out, t] = seg_loss_inputs(1, 16, 16);
  LossResult a = segmentation_loss(out, t, model->strides(), 2, true);
  // The same masks one per object, in target order.
  BatchTargets u = t;
  u.masks = at::stack({t.masks[0].eq(1), t.masks[1].eq(1), t.masks[1].eq(2)}).to(at::kByte);
  LossResult b = segmentation_loss(out, u, model->strides(), 2, false);
  EXPECT_NEAR(a.parts[1].item<double>(), b.parts[1].item<double>(), 1e-5);
  EXPECT_GT(a.parts[1].item<double>(), 0.0);
}

// Target masks drawn on a grid finer (or coarser) than the prototypes keep
// their centre on the prototype grid: a prototype cell d stands for the
// image's pixels around (d + 0.5) * stride - 0.5, as prediction enlarges it.
TEST(Loss, MaskTargetsKeepTheirCentreOnThePrototypeGrid) {
  struct Case {
    const char* what;
    int target;  // side of the target grid; the image is 64 px, the prototypes 16
    std::array<int, 4> rect;  // x0, y0, x1, y1 (inclusive) on the target grid
  };
  const Case cases[] = {
      {"same grid", 16, {3, 5, 9, 12}},
      {"twice as fine, odd edges", 32, {7, 9, 20, 27}},
      {"twice as fine, even edges", 32, {6, 10, 19, 25}},
      {"four times as fine", 64, {13, 22, 41, 50}},
      {"half as fine", 8, {2, 1, 5, 6}},
  };
  auto centre = [](const at::Tensor& m, double stride) {  // weighted centre in image pixels
    const at::Tensor w = m.to(at::kDouble);
    const int64_t h = w.size(0), n = w.size(1);
    const at::Tensor ys = at::arange(h, w.options()).view({h, 1}), xs = at::arange(n, w.options()).view({1, n});
    const double s = w.sum().item<double>();
    const double cx = (w * xs).sum().item<double>() / s, cy = (w * ys).sum().item<double>() / s;
    return std::array<double, 2>{(cx + 0.5) * stride - 0.5, (cy + 0.5) * stride - 0.5};
  };
  for (const Case& c : cases) {
    at::Tensor t = at::zeros({1, c.target, c.target});
    t[0].slice(0, c.rect[1], c.rect[3] + 1).slice(1, c.rect[0], c.rect[2] + 1).fill_(1);
    const at::Tensor p = masks_to_proto_grid(t, 16, 16);
    ASSERT_EQ(p.sizes(), (at::IntArrayRef{1, 16, 16})) << c.what;
    const auto want = centre(t[0], 64.0 / c.target), got = centre(p[0], 4.0);
    // Within the rounding of a partly covered cell (nearest sampling is a
    // whole target cell off, 1 px at twice as fine).
    EXPECT_NEAR(got[0], want[0], 0.2) << c.what;
    EXPECT_NEAR(got[1], want[1], 0.2) << c.what;
    EXPECT_NEAR(p.sum().item<double>() * 16, t.sum().item<double>() * (64.0 / c.target) * (64.0 / c.target),
                c.target < 16 ? 40.0 : 1e-3)
        << c.what << ": the area";
  }
  EXPECT_EQ(masks_to_proto_grid(at::zeros({0, 32, 32}), 16, 16).sizes(), (at::IntArrayRef{0, 16, 16}));
}

// The loss reads index-map targets on a grid twice as fine as the prototypes
// as each object's share of the target cells in a prototype cell.
TEST(Loss, FinerIndexMapGivesTheSegLossOfItsBlockShares) {
  auto [model, out, t] = seg_loss_inputs(2, 32, 32);  // the prototypes are 16 x 16
  // Edges on odd rows and columns of the fine grid, inside prototype cells.
  t.masks[0].zero_();
  t.masks[0].slice(0, 7, 23).slice(1, 9, 25).fill_(1);
  LossResult a = segmentation_loss(out, t, model->strides(), 2, true);
  auto shares = [&](int64_t image, int id) {
    at::Tensor f = t.masks[image].eq(id).to(at::kFloat);
    at::Tensor s = at::zeros({16, 16});
    auto fa = f.accessor<float, 2>();
    auto sa = s.accessor<float, 2>();
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x)
        sa[y][x] = (fa[2 * y][2 * x] + fa[2 * y][2 * x + 1] + fa[2 * y + 1][2 * x] + fa[2 * y + 1][2 * x + 1]) / 4;
    return s;
  };
  BatchTargets u = t;
  u.masks = at::stack({shares(0, 1), shares(1, 1), shares(1, 2)});
  LossResult b = segmentation_loss(out, u, model->strides(), 2, false);
  EXPECT_NEAR(a.parts[1].item<double>(), b.parts[1].item<double>(), 1e-5);
  EXPECT_GT(a.parts[1].item<double>(), 0.0);
}
