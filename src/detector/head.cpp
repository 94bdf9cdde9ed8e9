/*
 * Builds the convolution branches that turn feature maps into box, class and mask outputs, and
 * holds the geometry that turns those into boxes. Each level passes through a box and a class
 * branch whose results are joined by channel; decoding flattens the levels into one anchor axis,
 * reduces the box bins to four distances and places them around the anchor points. Segmentation
 * adds coefficients along the same anchor axis and prototypes from the first level. The stride
 * vector must be filled before decoding or bias initialisation, and every step must keep the same
 * level and cell order.
 */
#include "detector/head.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>

#include "detector/inference_conv.h"
#include "detector/library_sigmoid.h"

namespace orvane::detector {

namespace {

// Conv(c1, c, 3) -> Conv(c, c, 3) -> Conv2d(c, out, 1): one branch per level.
torch::nn::Sequential branch(int64_t c1, int64_t c, int64_t out) {
  torch::nn::Sequential s;
  s->push_back(Conv(c1, c, 3));
  s->push_back(Conv(c, c, 3));
  s->push_back(torch::nn::Conv2d(torch::nn::Conv2dOptions(c, out, 1)));
  return s;
}

// Calls the three layers one by one, by the positions branch() gave them, so that the last
// convolution can go through the conv2d helper and have its cost counted. A change to the layout
// in branch() must be made here and in bias_init too.
at::Tensor run_branch(torch::nn::ModuleList list, size_t i, const at::Tensor& x) {
  auto& s = list->at<torch::nn::SequentialImpl>(i);
  at::Tensor y = s.at<ConvImpl>(0).forward(x);
  y = s.at<ConvImpl>(1).forward(y);
  auto& last = s.at<torch::nn::Conv2dImpl>(2);
  at::Tensor out = conv2d(last, y);
  count_conv_flops(last.weight, y, out);
  return out;
}

}  // namespace

DFLImpl::DFLImpl(int64_t c1) : c1_(c1) {
  conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(c1, 1, 1).bias(false)));
  at::NoGradGuard no_grad;
  // With weight k on bin k, the convolution sums k times its probability: equal mass on bins 3 and
  // 4 gives a distance of 3.5.
  conv->weight.copy_(at::arange(c1, at::kFloat).view({1, c1, 1, 1}));
  conv->weight.set_requires_grad(false);
}

at::Tensor DFLImpl::forward(const at::Tensor& x) {
  const int64_t b = x.size(0), a = x.size(2);
  // The transpose moves the bins to the channel axis, giving (B, c1, 4, A). The softmax then
  // normalises over bins, and the convolution collapses them to one channel while the four sides
  // stay separate.
  at::Tensor p = x.view({b, 4, c1_, a}).transpose(2, 1).softmax(1);
  return conv->forward(p).view({b, 4, a});
}

ProtoImpl::ProtoImpl(int64_t c1, int64_t c_, int64_t c2) {
  cv1 = register_module("cv1", Conv(c1, c_, 3));
  upsample = register_module(
      "upsample", torch::nn::ConvTranspose2d(torch::nn::ConvTranspose2dOptions(c_, c_, 2).stride(2).padding(0).bias(true)));
  cv2 = register_module("cv2", Conv(c_, c_, 3));
  cv3 = register_module("cv3", Conv(c_, c2));
}

at::Tensor upsample_2x2(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias) {
  // A 2x2 stride-2 transposed convolution writes each input pixel into its
  // own 2x2 output block, so it is one matrix product; the library's own
  // kernel for it is many times slower on the CPU. At inference the product
  // is a 1x1 convolution with cout x 4 filters (the same numbers at any
  // thread count, see inference_conv.h); training keeps the matrix product.
  const int64_t b = x.size(0), cin = x.size(1), h = x.size(2), w = x.size(3), cout = weight.size(1);
  at::Tensor out;
  if (takes_inference_conv(x)) {
    // Each output channel and block position gets its own filter, numbered 4 * channel + 2 * row +
    // column within the 2x2 block. The order in the view below depends on this numbering.
    const at::Tensor filters = weight.reshape({cin, cout * 4}).t().reshape({cout * 4, cin, 1, 1});
    at::Tensor y = conv2d(x, filters, at::Tensor(), {1, 1}, {0, 0}, {1, 1}, 1);
    // Pairs each block row with h and each block column with w before merging them. Input pixel
    // (1, 2) at block position (1, 0) lands on output pixel (3, 4).
    out = y.view({b, cout, 2, 2, h, w}).permute({0, 1, 4, 2, 5, 3}).reshape({b, cout, 2 * h, 2 * w});
  } else {
    at::Tensor cols = at::matmul(x.permute({0, 2, 3, 1}).reshape({b, h * w, cin}), weight.reshape({cin, cout * 4}));
    // Reaches the same layout as the other path, from a product whose channel and block axes come
    // last instead of before h and w.
    out = cols.view({b, h, w, cout, 2, 2}).permute({0, 3, 1, 4, 2, 5}).reshape({b, cout, 2 * h, 2 * w});
  }
  return bias.defined() ? out + bias.view({1, cout, 1, 1}) : out;
}

at::Tensor ProtoImpl::forward(const at::Tensor& x) {
  at::Tensor y = cv1->forward(x);
  // Uses the module's weight and bias directly rather than its forward, so the cost is counted
  // separately on the next line.
  at::Tensor u = upsample_2x2(y, upsample->weight, upsample->bias);
  count_conv_flops(upsample->weight, y, u, true);
  return cv3->forward(cv2->forward(u));
}

DetectImpl::DetectImpl(int64_t nc_, const std::vector<int64_t>& ch)
    : nc(nc_), nl(static_cast<int64_t>(ch.size())), no(nc_ + 4 * kRegMax) {
  // Both hidden widths come from the first level and are shared by all levels, so ch must not be
  // empty.
  const int64_t c2 = std::max({int64_t{16}, ch[0] / 4, 4 * reg_max});
  // The class count widens the branch only up to 100: with ch[0] = 64, 80 classes give width 80
  // and 1000 classes give 100.
  const int64_t c3 = std::max(ch[0], std::min(nc, int64_t{100}));
  cv2 = register_module("cv2", torch::nn::ModuleList());
  cv3 = register_module("cv3", torch::nn::ModuleList());
  for (int64_t c : ch) cv2->push_back(branch(c, c2, 4 * reg_max));
  for (int64_t c : ch) cv3->push_back(branch(c, c3, nc));
  dfl = register_module("dfl", DFL(reg_max));
}

std::vector<at::Tensor> DetectImpl::level_maps(const std::vector<at::Tensor>& x) {
  std::vector<at::Tensor> out;
  out.reserve(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Box channels come first, then classes; the split in decode depends on this order.
    out.push_back(at::cat({run_branch(cv2, i, x[i]), run_branch(cv3, i, x[i])}, 1));
  }
  return out;
}

HeadOutput DetectImpl::forward(const std::vector<at::Tensor>& x, bool decode_now) {
  HeadOutput out;
  out.feats = level_maps(x);
  if (decode_now) out.decoded = decode(out.feats);
  return out;
}

at::Tensor DetectImpl::decode(const std::vector<at::Tensor>& feats) const {
  const int64_t b = feats[0].size(0);
  auto [anchors, strides] = make_anchors(feats, stride, 0.5);
  std::vector<at::Tensor> flat;
  // Flattening runs row by row within a level, the order in which make_anchors lists its points,
  // so column i here belongs to anchor i.
  for (const auto& f : feats) flat.push_back(f.reshape({b, no, -1}));
  at::Tensor cat = at::cat(flat, 2);
  auto parts = cat.split({4 * reg_max, nc}, 1);
  // This method is const, and the holder's arrow operator would give a const module; ptr() reaches
  // the non-const forward.
  at::Tensor dist = dfl.ptr()->forward(parts[0]);
  // Distances and anchors are in grid cells, so the box is scaled last: a centre at 2.5 cells with
  // stride 8 becomes 20 pixels.
  at::Tensor dbox = dist2bbox(dist, anchors.transpose(0, 1).unsqueeze(0), true, 1) * strides.transpose(0, 1);
  return at::cat({dbox, library_sigmoid(parts[1])}, 1);
}

void DetectImpl::bias_init() {
  at::NoGradGuard no_grad;
  for (int64_t i = 0; i < nl; ++i) {
    auto& box_last = cv2->at<torch::nn::SequentialImpl>(i).at<torch::nn::Conv2dImpl>(2);
    auto& cls_last = cv3->at<torch::nn::SequentialImpl>(i).at<torch::nn::Conv2dImpl>(2);
    box_last.bias.fill_(1.0);
    // The at() call throws if the strides have not been set yet, instead of reading past the end.
    const double s = stride.at(static_cast<size_t>(i));
    // For 80 classes and stride 8 this is log(5 / 80 / 6400), about -11.54, so the initial class
    // probabilities are near zero.
    cls_last.bias.slice(0, 0, nc).fill_(std::log(5.0 / static_cast<double>(nc) / std::pow(640.0 / s, 2)));
  }
}

SegmentImpl::SegmentImpl(int64_t nc_, int64_t nm_, int64_t npr_, const std::vector<int64_t>& ch)
    : DetectImpl(nc_, ch), nm(nm_), npr(npr_) {
  // The prototypes are built for the channels of the first level, and forward feeds them x[0], so
  // the levels must arrive in the order of ch.
  proto = register_module("proto", Proto(ch[0], npr, nm));
  const int64_t c4 = std::max(ch[0] / 4, nm);
  cv4 = register_module("cv4", torch::nn::ModuleList());
  for (int64_t c : ch) cv4->push_back(branch(c, c4, nm));
}

HeadOutput SegmentImpl::forward(const std::vector<at::Tensor>& x, bool decode_now) {
  HeadOutput out;
  out.proto = proto->forward(x[0]);
  const int64_t b = x[0].size(0);
  std::vector<at::Tensor> mc;
  for (size_t i = 0; i < x.size(); ++i)
    mc.push_back(run_branch(cv4, i, x[i]).reshape({b, nm, -1}));
  // Joined in the same level and cell order as the decoded boxes, so each anchor's coefficients
  // share its column.
  out.mask_coef = at::cat(mc, 2);
  out.feats = level_maps(x);
  // The coefficients follow the class channels, starting at channel 4 + nc, and are passed on
  // without a sigmoid.
  if (decode_now) out.decoded = at::cat({decode(out.feats), out.mask_coef}, 1);
  return out;
}

std::pair<at::Tensor, at::Tensor> make_anchors(const std::vector<at::Tensor>& feats,
                                               const std::vector<double>& strides, double offset) {
  std::vector<at::Tensor> points, stride_t;
  for (size_t i = 0; i < feats.size(); ++i) {
    const int64_t h = feats[i].size(2), w = feats[i].size(3);
    // Anchors take the dtype and device of the feature map, so they combine with the predictions
    // without a conversion.
    auto opts = feats[i].options();
    at::Tensor sx = at::arange(w, opts) + offset;
    at::Tensor sy = at::arange(h, opts) + offset;
    auto grid = at::meshgrid({sy, sx}, "ij");
    // The grid is indexed (row, column), so the second tensor holds x and goes first. x varies
    // fastest: a map 3 wide starts (0.5, 0.5), (1.5, 0.5), (2.5, 0.5).
    points.push_back(at::stack({grid[1], grid[0]}, -1).view({-1, 2}));
    stride_t.push_back(at::full({h * w, 1}, strides.at(i), opts));
  }
  return {at::cat(points), at::cat(stride_t)};
}

at::Tensor dist2bbox(const at::Tensor& distance, const at::Tensor& anchor_points, bool xywh, int64_t dim) {
  // The first half holds left and top, the second right and bottom. Anchor (2.5, 2.5) with
  // distances 1, 1, 2, 2 gives corners (1.5, 1.5) and (4.5, 4.5), or centre (3, 3) and size (3,
  // 3).
  auto lt_rb = distance.chunk(2, dim);
  at::Tensor x1y1 = anchor_points - lt_rb[0];
  at::Tensor x2y2 = anchor_points + lt_rb[1];
  if (xywh) return at::cat({(x1y1 + x2y2) / 2, x2y2 - x1y1}, dim);
  return at::cat({x1y1, x2y2}, dim);
}

at::Tensor bbox2dist(const at::Tensor& anchor_points, const at::Tensor& bbox, int64_t reg_max) {
  auto xy = bbox.chunk(2, -1);
  // The lower bound covers anchors outside the box, whose distances are negative. The upper one
  // keeps both neighbouring integer bins in range: with reg_max 16, a distance of 20 becomes
  // 14.99, between bins 14 and 15.
  return at::cat({anchor_points - xy[0], xy[1] - anchor_points}, -1).clamp(0, static_cast<double>(reg_max) - 1.01);
}

}  // namespace orvane::detector
