// Letterbox, NMS, masks and outlines, and end-to-end prediction with
// hand-set head weights; concurrency of predict.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>

#include "common/errors.h"
#include "detector/description.h"
#include "detector/letterbox.h"
#include "detector/masks.h"
#include "detector/model.h"
#include "detector/nms.h"
#include "detector/yolo.h"

#include "detector_test_util.h"

using namespace orvane;
using namespace orvane::detector;
using detector_test_util::noise_image;

namespace {

// Level outputs that do not depend on the image: the last 1x1 convolution of
// every branch gets zero weights and a chosen bias. Boxes reach one cell
// (one stride) from the anchor on each side; only level `level` scores
// `logit` for class `cls`, every other score is -20.
void set_constant_head(DetectionModelImpl& m, int level, int cls, float logit) {
  at::NoGradGuard ng;
  DetectImpl& h = m.head();
  for (int i = 0; i < 3; ++i) {
    auto& box = h.cv2->at<torch::nn::SequentialImpl>(i).at<torch::nn::Conv2dImpl>(2);
    auto& score = h.cv3->at<torch::nn::SequentialImpl>(i).at<torch::nn::Conv2dImpl>(2);
    box.weight.zero_();
    box.bias.zero_();
    for (int side = 0; side < 4; ++side) box.bias[side * 16 + 1] = 20.0f;  // distance 1 bin
    score.weight.zero_();
    score.bias.fill_(-20.0f);
    if (i == level) score.bias[cls] = logit;
  }
}

// Segmentation: constant prototypes (channel 0 = silu(5), others 0) and
// coefficients (1, 0, ...): every mask is on wherever its box allows.
void set_constant_masks(SegmentationModelImpl& m) {
  at::NoGradGuard ng;
  auto& seg = static_cast<SegmentImpl&>(m.head());
  seg.proto->cv3->conv->weight.zero_();
  seg.proto->cv3->bn->bias.zero_();
  seg.proto->cv3->bn->bias[0] = 5.0f;
  for (int i = 0; i < 3; ++i) {
    auto& last = seg.cv4->at<torch::nn::SequentialImpl>(i).at<torch::nn::Conv2dImpl>(2);
    last.weight.zero_();
    last.bias.zero_();
    last.bias[0] = 1.0f;
  }
}

Dict args_imgsz(int64_t s) {
  Dict d;
  d.set(Value("imgsz"), Value(s));
  return d;
}

}  // namespace

TEST(Letterbox, ResizesAndPads) {
  struct Case {
    int h, w, target;
    bool auto_min;
    int out_h, out_w, top, bottom, left, right;
  };
  const Case cases[] = {
      {100, 200, 64, true, 32, 64, 0, 0, 0, 0},      // padding 32 is a whole stride: none needed
      {100, 200, 64, false, 64, 64, 16, 16, 0, 0},   // square: 16 above and below
      {100, 200, 70, false, 70, 70, 17, 18, 0, 0},   // odd padding: the extra row goes below
      {200, 100, 64, false, 64, 64, 0, 0, 16, 16},
      {500, 640, 640, true, 512, 640, 6, 6, 0, 0},   // up to the next multiple of 32
      {64, 64, 64, true, 64, 64, 0, 0, 0, 0},
      // A thin image keeps one pixel on its short side instead of zero.
      {1, 300, 64, true, 32, 64, 15, 16, 0, 0},
      {300, 1, 64, false, 64, 64, 0, 0, 31, 32},
  };
  for (const auto& c : cases) {
    cv::Mat img(c.h, c.w, CV_8UC3, cv::Scalar(10, 20, 30));
    LetterboxOptions o;
    o.height = o.width = c.target;
    o.auto_min = c.auto_min;
    Letterboxed lb = letterbox(img, o);
    EXPECT_EQ(lb.image.rows, c.out_h) << c.h << "x" << c.w << "->" << c.target;
    EXPECT_EQ(lb.image.cols, c.out_w);
    EXPECT_EQ(lb.top, c.top);
    EXPECT_EQ(lb.bottom, c.bottom);
    EXPECT_EQ(lb.left, c.left);
    EXPECT_EQ(lb.right, c.right);
    if (c.top > 0) {
      EXPECT_EQ(lb.image.at<cv::Vec3b>(0, 0), cv::Vec3b(114, 114, 114));
      EXPECT_EQ(lb.image.at<cv::Vec3b>(c.top, lb.image.cols / 2), cv::Vec3b(10, 20, 30));
    }
  }
}

// The network input: RGB planes scaled to [0, 1], exactly as the tensor
// operations give them.
TEST(Letterbox, ImageTensorIsRgbPlanesOverTwoFiftyFive) {
  for (const auto& size : {cv::Size(5, 3), cv::Size(64, 48), cv::Size(1, 300)}) {
    const cv::Mat img = noise_image(size.height, size.width, 7);
    const at::Tensor got = image_tensor(img);
    cv::Mat c = img.clone();
    const at::Tensor want = at::from_blob(c.data, {c.rows, c.cols, 3}, at::kByte)
                                .permute({2, 0, 1})
                                .flip({0})
                                .to(at::kFloat)
                                .div_(255.0f);
    ASSERT_EQ(got.sizes(), want.sizes());
    EXPECT_TRUE(got.is_contiguous());
    EXPECT_TRUE(at::equal(got, want)) << size;
  }
}

TEST(Letterbox, ScalesBoxesAndPointsBack) {
  // 100x200 letterboxed into 64x64: gain 0.32, 16 rows of padding on top.
  float boxes[] = {0, 16, 64, 48, -5, 10, 70, 60, 32, 32, 32, 32};
  scale_boxes(64, 64, boxes, 3, 100, 200);
  const float want[] = {0, 0, 200, 100, 0, 0, 200, 100, 100, 50, 100, 50};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(boxes[i], want[i], 1e-4) << i;
  float pts[] = {16, 32, 64, 64};
  scale_points(64, 64, pts, 2, 100, 200);
  EXPECT_NEAR(pts[0], 50, 1e-4);
  EXPECT_NEAR(pts[1], 50, 1e-4);
  EXPECT_NEAR(pts[2], 200, 1e-4);
  EXPECT_NEAR(pts[3], 100, 1e-4);
}

TEST(Nms, GreedySuppression) {
  // A and B overlap with IoU 81/119 = 0.681; C is apart; D duplicates C.
  at::Tensor boxes = at::tensor({0.f, 0.f, 10.f, 10.f, 1.f, 1.f, 11.f, 11.f, 50.f, 50.f, 60.f, 60.f, 50.f, 50.f, 60.f, 60.f}).view({4, 4});
  at::Tensor scores = at::tensor({0.9f, 0.8f, 0.7f, 0.95f});
  EXPECT_EQ(nms(boxes, scores, 0.5), (std::vector<int64_t>{3, 0}));
  EXPECT_EQ(nms(boxes, scores, 0.7), (std::vector<int64_t>{3, 0, 1}));
  // IoU exactly at the threshold is kept (only greater suppresses).
  at::Tensor half = at::tensor({0.f, 0.f, 10.f, 10.f, 0.f, 0.f, 10.f, 20.f}).view({2, 4});
  EXPECT_EQ(nms(half, at::tensor({0.5f, 0.6f}), 0.5), (std::vector<int64_t>{1, 0}));
  // Equal scores keep input order.
  EXPECT_EQ(nms(boxes.narrow(0, 2, 2), at::tensor({0.5f, 0.5f}), 0.5), (std::vector<int64_t>{0}));
  EXPECT_TRUE(nms(at::zeros({0, 4}), at::zeros({0}), 0.5).empty());
  const float a[] = {0, 0, 10, 10}, b[] = {5, 0, 15, 10};
  EXPECT_NEAR(box_iou(a, b), 50.0 / 150.0, 1e-9);
}

// The plain greedy loop over all pairs, as the result must be.
static std::vector<int64_t> reference_nms(const at::Tensor& boxes, const at::Tensor& scores, double thr) {
  const int64_t n = boxes.size(0);
  const float* b = boxes.data_ptr<float>();
  const float* s = scores.data_ptr<float>();
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [s](int64_t x, int64_t y) { return s[x] > s[y]; });
  std::vector<char> gone(static_cast<size_t>(n), 0);
  std::vector<int64_t> keep;
  for (size_t a = 0; a < order.size(); ++a) {
    if (gone[static_cast<size_t>(order[a])]) continue;
    keep.push_back(order[a]);
    for (size_t c = a + 1; c < order.size(); ++c)
      if (box_iou(b + 4 * order[a], b + 4 * order[c]) > thr) gone[static_cast<size_t>(order[c])] = 1;
  }
  return keep;
}

TEST(Nms, ManyCandidatesGiveTheAllPairsResult) {
  // Thousands of candidates take a faster path; it must keep exactly what
  // the plain loop keeps: boxes spread over classes by offsets, repeated
  // boxes and scores, degenerate and negative boxes, and a non-finite one.
  struct Case {
    const char* name;
    int64_t n;
    int classes;
    float size;
    bool degenerate;
    bool non_finite;
  };
  const Case cases[] = {
      {"few classes, large boxes", 3000, 2, 300, false, false},
      {"many classes, small boxes", 5000, 80, 40, false, false},
      {"degenerate and negative", 2000, 3, 60, true, false},
      {"non-finite coordinate", 500, 2, 60, false, true},
  };
  for (const Case& c : cases) {
    at::manual_seed(11);
    at::Tensor xy = at::rand({c.n, 2}) * 700 - 30;
    at::Tensor wh = at::rand({c.n, 2}) * c.size;
    at::Tensor cls = at::randint(0, c.classes, {c.n, 1}).to(at::kFloat);
    at::Tensor boxes = at::cat({xy, xy + wh}, 1) + cls * 7680;
    // Repeats: every tenth box and score copies its predecessor.
    at::Tensor scores = (at::rand({c.n}) * 20).round() / 20;
    for (int64_t i = 10; i < c.n; i += 10) {
      boxes[i].copy_(boxes[i - 1]);
      scores[i] = scores[i - 1];
    }
    if (c.degenerate) {
      boxes.narrow(0, 0, c.n / 4).select(1, 2).copy_(boxes.narrow(0, 0, c.n / 4).select(1, 0));
      boxes.narrow(0, c.n / 4, c.n / 4).select(1, 2).sub_(2 * c.size);
    }
    if (c.non_finite) boxes[7][2] = std::numeric_limits<float>::quiet_NaN();
    boxes = boxes.contiguous();
    for (double thr : {0.0, 0.3, 0.7, 1.0}) {
      EXPECT_EQ(nms(boxes, scores, thr), reference_nms(boxes, scores, thr)) << c.name << ", iou " << thr;
    }
  }
}

TEST(Nms, ClassAwareConfidenceAndLimits) {
  // Predictions (1, 4 + 2 classes, 4 anchors) as xywh.
  auto pred = [](std::vector<std::array<float, 6>> rows) {
    at::Tensor t = at::zeros({static_cast<int64_t>(rows.size()), 6});
    for (size_t i = 0; i < rows.size(); ++i)
      for (int j = 0; j < 6; ++j) t[i][j] = rows[i][j];
    return t.transpose(0, 1).unsqueeze(0).contiguous();
  };
  // Two overlapping boxes of different classes, one of the same class as
  // the first, one under the confidence threshold.
  at::Tensor p = pred({{10, 10, 10, 10, 0.9f, 0.1f},
                       {11, 11, 10, 10, 0.2f, 0.8f},
                       {10.5f, 10.5f, 10, 10, 0.7f, 0.0f},
                       {40, 40, 10, 10, 0.1f, 0.2f}});
  NmsOptions o;
  o.conf = 0.25;
  o.iou = 0.5;
  auto out = non_max_suppression(p, o);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(0), 2);
  EXPECT_TRUE(at::allclose(out[0][0], at::tensor({5.f, 5.f, 15.f, 15.f, 0.9f, 0.f})));
  EXPECT_TRUE(at::allclose(out[0][1], at::tensor({6.f, 6.f, 16.f, 16.f, 0.8f, 1.f})));
  o.agnostic = true;
  EXPECT_EQ(non_max_suppression(p, o)[0].size(0), 1);
  o.agnostic = false;
  o.max_det = 1;
  EXPECT_EQ(non_max_suppression(p, o)[0].size(0), 1);
  o.max_det = 300;
  o.conf = 0.95;
  EXPECT_EQ(non_max_suppression(p, o)[0].sizes().vec(), (std::vector<int64_t>{0, 6}));
  // Only the best max_nms candidates enter suppression.
  o.conf = 0.05;
  o.max_nms = 1;
  EXPECT_EQ(non_max_suppression(p, o)[0].size(0), 1);
  // Mask coefficients travel with their box.
  at::Tensor pm = at::cat({p, at::full({1, 2, 4}, 3.0)}, 1);
  pm[0][6][1] = 7.0;
  NmsOptions om;
  om.conf = 0.25;
  om.iou = 0.5;
  om.nm = 2;
  auto outm = non_max_suppression(pm, om);
  ASSERT_EQ(outm[0].size(1), 8);
  EXPECT_FLOAT_EQ(outm[0][1][6].item<float>(), 7.0f);
}

TEST(Masks, OutlineOfSyntheticMasks) {
  cv::Mat empty = cv::Mat::zeros(20, 30, CV_8U);
  EXPECT_TRUE(mask_outline(empty).empty());
  cv::Mat rect = cv::Mat::zeros(20, 30, CV_8U);
  rect(cv::Rect(5, 4, 10, 6)) = 1;
  auto pts = mask_outline(rect);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0], cv::Point2f(5, 4));
  EXPECT_EQ(pts[1], cv::Point2f(5, 9));
  EXPECT_EQ(pts[2], cv::Point2f(14, 9));
  EXPECT_EQ(pts[3], cv::Point2f(14, 4));
  // Two parts: the one whose outline has the most points wins, not the
  // larger area.
  cv::Mat two = cv::Mat::zeros(40, 40, CV_8U);
  two(cv::Rect(0, 0, 20, 20)) = 1;  // 4 points
  std::vector<cv::Point> tri = {{25, 25}, {39, 30}, {30, 39}};
  cv::fillConvexPoly(two, tri, cv::Scalar(1));
  auto best = mask_outline(two);
  EXPECT_GT(best.size(), 4u);
  for (const auto& p : best) EXPECT_GE(p.x, 25);
}

TEST(Masks, CropAndPrototypeMasks) {
  at::Tensor m = at::ones({1, 4, 6});
  at::Tensor c = crop_mask(m, at::tensor({1.f, 1.f, 3.f, 4.f}).view({1, 4}));
  EXPECT_EQ(c.sum().item<float>(), 6.0f);
  EXPECT_EQ(c[0][0][1].item<float>(), 0.0f);
  EXPECT_EQ(c[0][1][1].item<float>(), 1.0f);
  EXPECT_EQ(c[0][3][2].item<float>(), 1.0f);
  EXPECT_EQ(c[0][1][3].item<float>(), 0.0f);

  // Prototypes 8x8 for an input of 32x32 from a 16x32 image (8 rows of
  // padding above and below on the input, 2 on the prototype grid).
  at::Tensor protos = at::zeros({2, 8, 8});
  protos[0].fill_(4.0);
  at::Tensor coef = at::tensor({1.f, 0.f}).view({1, 2});
  at::Tensor native = process_mask_native(protos, coef, at::tensor({4.f, 2.f, 20.f, 12.f}).view({1, 4}), 16, 32);
  EXPECT_EQ(native.sizes().vec(), (std::vector<int64_t>{1, 16, 32}));
  EXPECT_EQ(native.sum().item<int64_t>(), 16 * 10);
  at::Tensor grid = process_mask(protos, coef, at::tensor({0.f, 8.f, 16.f, 24.f}).view({1, 4}), 32, 32);
  EXPECT_EQ(grid.sizes().vec(), (std::vector<int64_t>{1, 32, 32}));
  EXPECT_GT(grid.sum().item<int64_t>(), 0);
  EXPECT_FALSE(grid[0][0][31].item<bool>());
}

TEST(Masks, PatchMatchesFullResolutionMask) {
  // Random prototypes on a letterboxed grid (image 50x90 -> input 32x64 ->
  // prototypes 8x16, rows padded); boxes inside, across and outside the image.
  at::manual_seed(11);
  at::Tensor protos = at::randn({4, 8, 16}) * 3;
  const float boxes[][4] = {{3.2f, 4.7f, 60.f, 40.1f}, {-10.f, -5.f, 95.f, 55.f}, {0.f, 0.f, 90.f, 50.f},
                            {89.5f, 10.f, 120.f, 20.f}, {30.f, 30.f, 30.f, 45.f}};
  int64_t differing = 0, total = 0, on = 0;
  for (int t = 0; t < 3; ++t) {
    at::Tensor coef = at::randn({4});
    for (const auto& b : boxes) {
      at::Tensor full = process_mask_native(protos, coef.view({1, 4}), at::tensor({b[0], b[1], b[2], b[3]}).view({1, 4}), 50, 90)[0];
      MaskPatch p = native_mask_patch(protos, coef, b, 50, 90);
      cv::Mat placed = cv::Mat::zeros(50, 90, CV_8U);
      if (!p.mask.empty()) p.mask.copyTo(placed(p.roi));
      at::Tensor f = full.to(at::kByte).contiguous();
      cv::Mat fm(50, 90, CV_8U, f.data_ptr<uint8_t>());
      differing += cv::countNonZero(fm != placed);
      on += cv::countNonZero(placed);
      total += 50 * 90;
    }
  }
  // The same arithmetic; at most a pixel sitting exactly on 0.5 may differ.
  EXPECT_LE(differing, 2) << "of " << total;
  EXPECT_GT(on, total / 20);
  MaskPatch outside = native_mask_patch(protos, at::randn({4}), boxes[3] /* x1 89.5 -> column 90 */, 50, 90);
  EXPECT_TRUE(outside.mask.empty());
}

TEST(Predict, GoldenBoxesFromHandSetHead) {
  auto m = build_model(load_description("yolov8n.yaml"), 2);
  set_constant_head(*m, /*level=*/2, /*cls=*/1, /*logit=*/2.0f);
  m->names = {{0, "cat"}, {1, "dog"}};
  YOLO yolo(m, args_imgsz(64));
  // 64x128 image -> 32x64 input (gain 0.5, no padding); the stride-32 level
  // is a 1x2 grid with anchors at (16, 16) and (48, 16), each predicting a
  // box one stride out on every side: (-16, -16, 48, 48), (16, -16, 80, 48),
  // IoU 1/3, both kept; back on the image and clipped.
  PredictOptions o;
  o.iou = 0.45;
  auto res = yolo.predict(noise_image(64, 128, 1), o);
  ASSERT_EQ(res.size(), 1u);
  const Result& r = res[0];
  EXPECT_EQ(r.orig_shape(), (std::array<int, 2>{64, 128}));
  ASSERT_TRUE(r.boxes.has_value());
  ASSERT_EQ(r.boxes->size(), 2u);
  EXPECT_FALSE(r.masks.has_value());
  const std::array<float, 4> want[] = {{0, 0, 96, 64}, {32, 0, 128, 64}};
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(r.boxes->xyxy[i][k], want[i][k], 1e-3) << i << "," << k;
    EXPECT_NEAR(r.boxes->conf[i], 1.0 / (1.0 + std::exp(-2.0)), 1e-5);
    EXPECT_EQ(r.boxes->cls[i], 1);
  }
  EXPECT_EQ(r.names.at(1), "dog");
  // Above the score nothing remains; a tighter IoU keeps one box.
  o.conf = 0.9;
  EXPECT_TRUE(yolo.predict(noise_image(64, 128, 1), o)[0].boxes->empty());
  o.conf = 0.25;
  o.iou = 0.3;
  EXPECT_EQ(yolo.predict(noise_image(64, 128, 1), o)[0].boxes->size(), 1u);
  // Without hand-set weights nothing passes the default threshold at first.
  YOLO fresh(build_model(load_description("yolov8n.yaml"), 2), args_imgsz(64));
  EXPECT_TRUE(fresh.predict(noise_image(64, 64, 2))[0].boxes->empty());
}

TEST(Predict, GoldenMasksFromHandSetHead) {
  auto base = std::make_shared<SegmentationModelImpl>(load_description("yolov8n-seg.yaml"), 1);
  set_constant_head(*base, 2, 0, 3.0f);
  set_constant_masks(*base);
  YOLO yolo(base, args_imgsz(64));
  PredictOptions o;
  o.iou = 0.45;
  o.keep_mask_data = true;
  for (bool retina : {true, false}) {
    o.retina_masks = retina;
    auto r = yolo.predict(noise_image(64, 128, 3), o)[0];
    ASSERT_EQ(r.boxes->size(), 2u);
    ASSERT_TRUE(r.masks.has_value());
    ASSERT_EQ(r.masks->size(), 2u);
    // Each mask fills its box, so its outline is the box's rectangle.
    for (size_t i = 0; i < 2; ++i) {
      const auto& box = r.boxes->xyxy[i];
      const auto& xy = r.masks->xy[i];
      ASSERT_EQ(xy.size(), 4u) << "retina " << retina;
      float x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
      for (const auto& p : xy) {
        x0 = std::min(x0, p.x), y0 = std::min(y0, p.y), x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
      }
      const float tol = retina ? 1.01f : 2.01f;  // one pixel of the grid the mask lives on
      EXPECT_NEAR(x0, box[0], tol);
      EXPECT_NEAR(y0, box[1], tol);
      EXPECT_NEAR(x1, box[2] - 1, tol);
      EXPECT_NEAR(y1, box[3] - 1, tol);
    }
    if (retina) {
      EXPECT_EQ(r.masks->data[0].rows, 64);
      EXPECT_EQ(r.masks->data[0].cols, 128);
      EXPECT_EQ(cv::countNonZero(r.masks->data[0]), 96 * 64);
    }
  }
  o.keep_mask_data = false;
  o.retina_masks = true;
  auto outlines_only = yolo.predict(noise_image(64, 128, 3), o)[0];
  EXPECT_EQ(outlines_only.masks->xy.size(), 2u);
  EXPECT_TRUE(outlines_only.masks->data.empty());
  // No detections: no masks at all.
  o.conf = 0.99;
  auto none = yolo.predict(noise_image(64, 128, 3), o)[0];
  EXPECT_TRUE(none.boxes->empty());
  EXPECT_FALSE(none.masks.has_value());
}

TEST(Predict, FourThreadsMatchOneThread) {
  // Two intra-op threads as well, as a host would run it.
  struct Threads {
    int old = at::get_num_threads();
    Threads() { at::set_num_threads(2); }
    ~Threads() { at::set_num_threads(old); }
  } threads_guard;
  at::manual_seed(7);
  auto seg = std::make_shared<SegmentationModelImpl>(load_description("yolov8n-seg.yaml"), 3);
  YOLO yolo(seg, args_imgsz(96));
  PredictOptions o;
  o.conf = 0.0001;  // fresh weights score low; keep many candidates
  o.retina_masks = true;
  std::vector<cv::Mat> images;
  for (int i = 0; i < 4; ++i) images.push_back(noise_image(80 + 8 * i, 96, 10 + i));
  std::vector<Result> single;
  for (const auto& im : images) single.push_back(yolo.predict(im, o)[0]);
  size_t total = 0;
  for (const auto& r : single) total += r.boxes->size();
  ASSERT_GT(total, 0u);

  std::vector<std::vector<Result>> per_thread(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep)
        for (size_t i = 0; i < images.size(); ++i) per_thread[t].push_back(yolo.predict(images[(i + t) % 4], o)[0]);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(per_thread[t].size(), 12u);
    for (size_t k = 0; k < per_thread[t].size(); ++k) {
      const Result& a = per_thread[t][k];
      const Result& b = single[(k % 4 + t) % 4];
      ASSERT_EQ(a.boxes->xyxy, b.boxes->xyxy);
      ASSERT_EQ(a.boxes->conf, b.boxes->conf);
      ASSERT_EQ(a.boxes->cls, b.boxes->cls);
      ASSERT_EQ(a.masks.has_value(), b.masks.has_value());
      if (a.masks) {
        ASSERT_EQ(a.masks->xy, b.masks->xy);
      }
    }
  }
}

TEST(Predict, InputsAndDevices) {
  YOLO yolo(build_model(load_description("yolov8n.yaml"), 2), args_imgsz(64));
  EXPECT_THROW(yolo.predict(cv::Mat()), ValueError);
  EXPECT_THROW(yolo.predict(cv::Mat(10, 10, CV_32FC3)), ValueError);
  PredictOptions bad;
  bad.device = "toaster";
  EXPECT_THROW(yolo.predict(noise_image(32, 32, 1), bad), ValueError);
  // Grey and BGRA images are accepted; a batch of mixed sizes works.
  EXPECT_EQ(yolo.predict(cv::Mat(40, 50, CV_8UC1, cv::Scalar(7)))[0].orig_shape(), (std::array<int, 2>{40, 50}));
  auto rs = yolo.predict(std::vector<cv::Mat>{noise_image(40, 50, 1), cv::Mat(30, 70, CV_8UC4, cv::Scalar(1, 2, 3, 4))});
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].orig_shape(), (std::array<int, 2>{30, 70}));
  EXPECT_TRUE(yolo.predict(std::vector<cv::Mat>{}).empty());
  // Images one pixel thin give their (possibly empty) detections.
  for (const cv::Mat& thin : {noise_image(1, 300, 3), noise_image(300, 1, 4)}) {
    auto r = yolo.predict(thin);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].orig_shape(), (std::array<int, 2>{thin.rows, thin.cols}));
  }
  EXPECT_EQ(resolve_device("cpu"), "cpu");
  EXPECT_EQ(resolve_device(" CPU "), "cpu");
  EXPECT_THROW(resolve_device("cuda:x"), ValueError);
  EXPECT_EQ(yolo.imgsz(), 64);
  EXPECT_EQ(yolo.task(), "detect");
}
