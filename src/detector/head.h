// Detection and segmentation heads: the anchor-free decoupled Detect head
// with distribution focal loss (DFL) box regression, and Segment, which adds
// mask coefficients and a prototype branch (Proto).
//
// Training-mode output (decode = false) is the raw per-level maps that the
// loss consumes; inference-mode output (decode = true) also holds the decoded
// predictions (B, 4 + nc [+ nm], anchors) with boxes as xywh in input pixels.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include <utility>
#include <vector>

#include "detector/layer_parse.h"
#include "detector/modules.h"

namespace orvane::detector {

// Expected value of each side's softmax distribution over reg_max bins, as a
// fixed 1x1 convolution whose weight is 0..reg_max-1 (not trainable).
class DFLImpl : public torch::nn::Module {
 public:
  explicit DFLImpl(int64_t c1 = kRegMax);
  // (B, 4 * c1, A) -> (B, 4, A)
  at::Tensor forward(const at::Tensor& x);
  torch::nn::Conv2d conv{nullptr};

 private:
  int64_t c1_;
};
TORCH_MODULE(DFL);

// Mask prototypes at a quarter of the input resolution (twice that of P3).
class ProtoImpl : public torch::nn::Module {
 public:
  ProtoImpl(int64_t c1, int64_t c_ = 256, int64_t c2 = 32);
  at::Tensor forward(const at::Tensor& x);
  Conv cv1{nullptr};
  torch::nn::ConvTranspose2d upsample{nullptr};
  Conv cv2{nullptr}, cv3{nullptr};
};
TORCH_MODULE(Proto);

// ConvTranspose2d(kernel 2, stride 2, padding 0) as Proto uses it; weight
// (cin, cout, 2, 2).
at::Tensor upsample_2x2(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias);

struct HeadOutput {
  std::vector<at::Tensor> feats;  // per level (B, 4 * reg_max + nc, H, W)
  at::Tensor mask_coef;           // segmentation: (B, nm, A)
  at::Tensor proto;               // segmentation: (B, nm, H/4, W/4)
  at::Tensor decoded;             // decode only: (B, 4 + nc [+ nm], A)
};

class DetectImpl : public torch::nn::Module {
 public:
  DetectImpl(int64_t nc, const std::vector<int64_t>& ch);
  virtual ~DetectImpl() = default;
  virtual HeadOutput forward(const std::vector<at::Tensor>& x, bool decode);

  // Decodes raw level maps into (B, 4 + nc, A): xywh boxes in input pixels
  // and class probabilities.
  at::Tensor decode(const std::vector<at::Tensor>& feats) const;
  // Box branch biases 1.0, class biases log(5 / nc / (640 / stride)^2):
  // about five objects per 640 image spread over the classes. Needs stride.
  void bias_init();

  int64_t nc = 0;
  int64_t nl = 0;                 // number of levels
  int64_t reg_max = kRegMax;
  int64_t no = 0;                 // outputs per anchor: nc + 4 * reg_max
  std::vector<double> stride;     // per level, set by the model after building
  torch::nn::ModuleList cv2{nullptr}, cv3{nullptr};
  DFL dfl{nullptr};

 protected:
  std::vector<at::Tensor> level_maps(const std::vector<at::Tensor>& x);
};
TORCH_MODULE(Detect);

class SegmentImpl : public DetectImpl {
 public:
  SegmentImpl(int64_t nc, int64_t nm, int64_t npr, const std::vector<int64_t>& ch);
  HeadOutput forward(const std::vector<at::Tensor>& x, bool decode) override;

  int64_t nm = 32;
  int64_t npr = 256;
  Proto proto{nullptr};
  torch::nn::ModuleList cv4{nullptr};
};
TORCH_MODULE(Segment);

// Anchor points (cell centres, in grid units: x + offset, y + offset) and
// their strides for level maps of the given sizes: ((A, 2), (A, 1)).
std::pair<at::Tensor, at::Tensor> make_anchors(const std::vector<at::Tensor>& feats,
                                               const std::vector<double>& strides, double offset = 0.5);
// Distances (left, top, right, bottom) from anchor points to boxes, along
// `dim`: xywh when `xywh`, else xyxy.
at::Tensor dist2bbox(const at::Tensor& distance, const at::Tensor& anchor_points, bool xywh = true,
                     int64_t dim = -1);
// The inverse, for training targets: xyxy boxes to clamped distances.
at::Tensor bbox2dist(const at::Tensor& anchor_points, const at::Tensor& bbox, int64_t reg_max);

}  // namespace orvane::detector
