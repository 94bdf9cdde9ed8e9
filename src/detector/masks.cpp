/*
 * Turns mask coefficients and prototypes into binary instance masks, and a binary mask into one
 * contour. Masks start as a sigmoid of coefficients times prototypes, are resized while still
 * fractional and are cut at 0.5 last. One route crops on the prototype grid and then upsamples;
 * the other drops the letterbox padding, upsamples to the image and crops there. The
 * single-instance route repeats the second one's arithmetic by hand inside one box, so a change to
 * padding, resizing or cropping has to be made in both.
 */
#include "detector/masks.h"

#include <ATen/ATen.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include "detector/letterbox.h"
#include "detector/library_sigmoid.h"

namespace orvane::detector {

// Bounds are half-open, x1 <= column < x2 and likewise for rows, tested on whole cell indices. A
// box from 1.2 to 3.0 keeps column 2 alone, and one with x2 <= x1 keeps nothing.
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
  return library_sigmoid(at::matmul(coefs, protos.reshape({c, -1}))).view({-1, mh, mw});
}

}  // namespace

at::Tensor process_mask(const at::Tensor& protos, const at::Tensor& coefs, const at::Tensor& boxes, int ih, int iw) {
  const int64_t mh = protos.size(1), mw = protos.size(2);
  at::Tensor masks = raw_masks(protos, coefs);
  at::Tensor scale = at::tensor({static_cast<float>(mw) / iw, static_cast<float>(mh) / ih,
                                 static_cast<float>(mw) / iw, static_cast<float>(mh) / ih},
                                boxes.options());
  // Cropping comes before the resize, so interpolation softens the box edge and can carry the mask
  // slightly past it.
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
  // A 640x480 image on a 160x160 grid has gain 0.25 and fills 160x120 cells, which leaves pad_w =
  // 0 and pad_h = 20.
  const double pad_w = (mw - orig_w * gain) / 2, pad_h = (mh - orig_h * gain) / 2;
  // The 0.1 offsets split an odd padding between the two sides: 2.5 cells gives 2 at the top and 3
  // at the bottom, 5 together, where rounding 2.5 twice would remove 6.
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
  std::vector<int64_t> i0, i1;
  std::vector<float> l0, l1;
};

Axis axis_weights(int64_t in, int64_t out, int64_t from, int64_t to) {
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  Axis a;
  for (int64_t d = from; d < to; ++d) {
    // Going from 4 cells to 8, output 3 lands at 0.5 * 3.5 - 0.5 = 1.25: cells 1 and 2 with
    // weights 0.75 and 0.25. Output 0 lands at -0.25 and is clamped to cell 0.
    float src = scale * (static_cast<float>(d) + 0.5f) - 0.5f;
    if (src < 0) src = 0;
    const auto lo = static_cast<int64_t>(src);
    const int64_t hi = lo < in - 1 ? lo + 1 : lo;
    const float lambda = src - static_cast<float>(lo);
    a.i0.push_back(lo);
    a.i1.push_back(hi);
    a.l0.push_back(1.0f - lambda);
    a.l1.push_back(lambda);
  }
  return a;
}

}  // namespace

MaskPatch native_mask_patch(const at::Tensor& protos, const at::Tensor& coef, const float* box, int orig_h,
                            int orig_w) {
  MaskPatch out;
  // Pixels c with c >= x1 and c < x2 (crop_mask's rule), within the image.
  const int x0 = std::max(0, static_cast<int>(std::ceil(box[0])));
  // For whole c, c >= y1 means c >= ceil(y1) and c < y2 means c < ceil(y2), so rounding up both
  // ends reproduces the half-open test.
  const int y0 = std::max(0, static_cast<int>(std::ceil(box[1])));
  const int x1 = std::min(orig_w, static_cast<int>(std::ceil(box[2])));
  const int y1 = std::min(orig_h, static_cast<int>(std::ceil(box[3])));
  if (x1 <= x0 || y1 <= y0) return out;
  out.roi = cv::Rect(x0, y0, x1 - x0, y1 - y0);

  const int64_t c = protos.size(0), mh = protos.size(1), mw = protos.size(2);
  at::Tensor m = library_sigmoid(at::matmul(coef.view({1, c}), protos.reshape({c, -1}))).view({mh, mw});
  const double gain = std::min(static_cast<double>(mh) / orig_h, static_cast<double>(mw) / orig_w);
  const double pad_w = (mw - orig_w * gain) / 2, pad_h = (mh - orig_h * gain) / 2;
  const int64_t top = std::lround(pad_h - 0.1), left = std::lround(pad_w - 0.1);
  const int64_t bottom = std::max(mh - std::lround(pad_h + 0.1), top + 1);
  const int64_t right = std::max(mw - std::lround(pad_w + 0.1), left + 1);
  // The slices keep the stride of the full grid; contiguous() packs them so that row r starts at r
  // * sw below.
  m = m.slice(0, top, bottom).slice(1, left, right).to(at::kCPU, at::kFloat).contiguous();
  const int64_t sh = m.size(0), sw = m.size(1);
  const float* src = m.data_ptr<float>();

  // Positions are taken on the full image axis, but the weights are stored from index 0 at the box
  // edge, hence the patch-relative x and y in the loops.
  const Axis ay = axis_weights(sh, orig_h, y0, y1);
  const Axis ax = axis_weights(sw, orig_w, x0, x1);
  const int nc = out.roi.width, nr = out.roi.height;
  // Along the width first (each source row once), then the height, the
  // order in which the resize computes it.
  std::vector<float> rows(static_cast<size_t>(sh * nc));
  for (int64_t r = 0; r < sh; ++r) {
    const float* s = src + r * sw;
    float* d = rows.data() + r * nc;
    for (int x = 0; x < nc; ++x) d[x] = ax.l0[x] * s[ax.i0[x]] + ax.l1[x] * s[ax.i1[x]];
  }
  out.mask = cv::Mat(nr, nc, CV_8U);
  for (int y = 0; y < nr; ++y) {
    const float* a = rows.data() + ay.i0[y] * nc;
    const float* b = rows.data() + ay.i1[y] * nc;
    const float la = ay.l0[y], lb = ay.l1[y];
    uint8_t* o = out.mask.ptr<uint8_t>(y);
    for (int x = 0; x < nc; ++x) o[x] = (la * a[x] + lb * b[x]) > 0.5f ? 1 : 0;
  }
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
  // Longest means most points after straight runs are compressed, not largest area; on a tie the
  // first contour stays.
  size_t best = 0;
  for (size_t i = 1; i < contours.size(); ++i)
    if (contours[i].size() > contours[best].size()) best = i;
  out.reserve(contours[best].size());
  for (const auto& p : contours[best]) out.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  return out;
}

}  // namespace orvane::detector
