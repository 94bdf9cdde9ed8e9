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
