#include "detector/masks.h"

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "detector/letterbox.h"

namespace orvane::detector {

at::Tensor crop_mask(const at::Tensor& masks, const at::Tensor& boxes) {
  const int64_t h = masks.size(1), w = masks.size(2);
  auto parts = boxes.unsqueeze(2).chunk(4, 1);  // each (n, 1, 1)
  at::Tensor r = at::arange(w, masks.options()).view({1, 1, w});
  at::Tensor c = at::arange(h, masks.options()).view({1, h, 1});
  at::Tensor inside = (r >= parts[0]) * (r < parts[2]) * (c >= parts[1]) * (c < parts[3]);
  return masks * inside;
}

namespace {

at::Tensor raw_masks(const at::Tensor& protos, const at::Tensor& coefs) {
  const int64_t c = protos.size(0), mh = protos.size(1), mw = protos.size(2);
  return at::matmul(coefs, protos.reshape({c, -1})).sigmoid().view({-1, mh, mw});
}

}  // namespace

at::Tensor process_mask(const at::Tensor& protos, const at::Tensor& coefs, const at::Tensor& boxes, int ih, int iw) {
  const int64_t mh = protos.size(1), mw = protos.size(2);
  at::Tensor masks = raw_masks(protos, coefs);
  at::Tensor scale = at::tensor({static_cast<float>(mw) / iw, static_cast<float>(mh) / ih,
                                 static_cast<float>(mw) / iw, static_cast<float>(mh) / ih},
                                boxes.options());
  masks = crop_mask(masks, boxes * scale);
  masks = at::upsample_bilinear2d(masks.unsqueeze(0), {ih, iw}, false).squeeze(0);
  return masks.gt(0.5);
}

at::Tensor process_mask_native(const at::Tensor& protos, const at::Tensor& coefs, const at::Tensor& boxes,
                               int orig_h, int orig_w) {
  const int64_t mh = protos.size(1), mw = protos.size(2);
  at::Tensor masks = raw_masks(protos, coefs);
  // Cut the letterbox padding away on the prototype grid.
  const double gain = std::min(static_cast<double>(mh) / orig_h, static_cast<double>(mw) / orig_w);
  const double pad_w = (mw - orig_w * gain) / 2, pad_h = (mh - orig_h * gain) / 2;
  const int64_t top = std::lround(pad_h - 0.1), left = std::lround(pad_w - 0.1);
  const int64_t bottom = mh - std::lround(pad_h + 0.1), right = mw - std::lround(pad_w + 0.1);
  masks = masks.slice(1, top, std::max(bottom, top + 1)).slice(2, left, std::max(right, left + 1));
  masks = at::upsample_bilinear2d(masks.unsqueeze(0), {orig_h, orig_w}, false).squeeze(0);
  masks = crop_mask(masks, boxes);
  return masks.gt(0.5);
}

namespace {

// Source indices and weights of bilinear resizing (half-pixel centres, as
// upsample_bilinear2d without corner alignment) for output positions
// [from, to) of an axis resized from `in` to `out`.
struct Axis {
  at::Tensor i0, i1, l0, l1;
};

Axis axis_weights(int64_t in, int64_t out, int64_t from, int64_t to) {
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  std::vector<int64_t> i0, i1;
  std::vector<float> l0, l1;
  for (int64_t d = from; d < to; ++d) {
    float src = scale * (static_cast<float>(d) + 0.5f) - 0.5f;
    if (src < 0) src = 0;
    const auto a = static_cast<int64_t>(src);
    const int64_t b = a < in - 1 ? a + 1 : a;
    const float lb = src - static_cast<float>(a);
    i0.push_back(a);
    i1.push_back(b);
    l0.push_back(1.0f - lb);
    l1.push_back(lb);
  }
  const auto n = static_cast<int64_t>(i0.size());
  return {at::tensor(i0, at::kLong), at::tensor(i1, at::kLong), at::tensor(l0).view({n}), at::tensor(l1).view({n})};
}

}  // namespace

MaskPatch native_mask_patch(const at::Tensor& protos, const at::Tensor& coef, const float* box, int orig_h,
                            int orig_w) {
  MaskPatch out;
  // Pixels c with c >= x1 and c < x2 (crop_mask's rule), within the image.
  const int x0 = std::max(0, static_cast<int>(std::ceil(box[0])));
  const int y0 = std::max(0, static_cast<int>(std::ceil(box[1])));
  const int x1 = std::min(orig_w, static_cast<int>(std::ceil(box[2])));
  const int y1 = std::min(orig_h, static_cast<int>(std::ceil(box[3])));
  if (x1 <= x0 || y1 <= y0) return out;
  out.roi = cv::Rect(x0, y0, x1 - x0, y1 - y0);

  const int64_t c = protos.size(0), mh = protos.size(1), mw = protos.size(2);
  at::Tensor m = at::matmul(coef.view({1, c}), protos.reshape({c, -1})).sigmoid().view({mh, mw});
  const double gain = std::min(static_cast<double>(mh) / orig_h, static_cast<double>(mw) / orig_w);
  const double pad_w = (mw - orig_w * gain) / 2, pad_h = (mh - orig_h * gain) / 2;
  const int64_t top = std::lround(pad_h - 0.1), left = std::lround(pad_w - 0.1);
  const int64_t bottom = std::max(mh - std::lround(pad_h + 0.1), top + 1);
  const int64_t right = std::max(mw - std::lround(pad_w + 0.1), left + 1);
  m = m.slice(0, top, bottom).slice(1, left, right).to(at::kCPU, at::kFloat);

  const Axis ay = axis_weights(m.size(0), orig_h, y0, y1);
  const Axis ax = axis_weights(m.size(1), orig_w, x0, x1);
  // Along the width first, then the height, as the resize computes it.
  auto along_w = [&](const at::Tensor& rows) {
    return rows.index_select(1, ax.i0) * ax.l0.view({1, -1}) + rows.index_select(1, ax.i1) * ax.l1.view({1, -1});
  };
  at::Tensor top_rows = along_w(m.index_select(0, ay.i0));
  at::Tensor bottom_rows = along_w(m.index_select(0, ay.i1));
  at::Tensor v = top_rows * ay.l0.view({-1, 1}) + bottom_rows * ay.l1.view({-1, 1});
  at::Tensor bin = v.gt(0.5).to(at::kByte).contiguous();
  out.mask = cv::Mat(static_cast<int>(bin.size(0)), static_cast<int>(bin.size(1)), CV_8U, bin.data_ptr<uint8_t>()).clone();
  return out;
}

std::vector<cv::Point2f> mask_outline(const cv::Mat& mask) {
  std::vector<cv::Point2f> out;
  if (mask.empty()) return out;
  cv::Mat m8;
  if (mask.type() == CV_8U) {
    m8 = mask.clone();  // findContours may modify its input in older versions
  } else {
    mask.convertTo(m8, CV_8U);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(m8, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  if (contours.empty()) return out;
  size_t best = 0;
  for (size_t i = 1; i < contours.size(); ++i)
    if (contours[i].size() > contours[best].size()) best = i;
  out.reserve(contours[best].size());
  for (const auto& p : contours[best]) out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return out;
}

}  // namespace orvane::detector
