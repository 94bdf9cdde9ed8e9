/*
 * Fits an image into the network's input size, turns the result into a float tensor, and maps
 * predicted coordinates back to the source image. letterbox scales and pads, and image_tensor
 * converts a picture to planes. After prediction, scale_boxes and scale_points undo the geometry,
 * which letterbox_geometry works out again from the two image sizes alone, so no padding record
 * has to travel with the predictions.
 */
#include "detector/letterbox.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace orvane::detector {

Letterboxed letterbox(const cv::Mat& image, const LetterboxOptions& o) {
  const int h = image.rows, w = image.cols;
  // The tighter side sets the ratio: 720 rows x 1280 columns into 640 x 640 gives min(0.889, 0.5)
  // = 0.5, so the resized image is 360 x 640.
  double r = std::min(static_cast<double>(o.height) / h, static_cast<double>(o.width) / w);
  if (!o.scaleup) r = std::min(r, 1.0);
  // A very thin image (1 x 300) would round its short side to zero, which no
  // resize accepts: keep at least one pixel on each side.
  const int new_w = std::max(1, static_cast<int>(std::lround(w * r)));
  const int new_h = std::max(1, static_cast<int>(std::lround(h * r)));
  double dw = o.width - new_w, dh = o.height - new_h;
  // Keeps only the remainder of the padding: 280 spare rows at stride 32 become 24, 12 above and
  // 12 below, for a height of 384. The result is a multiple of the stride only if the target size
  // is.
  if (o.auto_min) {
    dw = std::fmod(dw, o.stride);
    dh = std::fmod(dh, o.stride);
  }
  dw /= 2;
  dh /= 2;
  Letterboxed out;
  out.ratio = r;
  cv::Mat resized;
  if (new_w != w || new_h != h) {
    cv::resize(image, resized, cv::Size(new_w, new_h), 0, 0, cv::INTER_LINEAR);
  } else {
    resized = image;
  }
  // Odd padding puts the extra pixel at the bottom/right.
  out.top = static_cast<int>(std::lround(dh - 0.1));
  out.bottom = static_cast<int>(std::lround(dh + 0.1));
  out.left = static_cast<int>(std::lround(dw - 0.1));
  out.right = static_cast<int>(std::lround(dw + 0.1));
  const cv::Scalar pad(o.pad_value, o.pad_value, o.pad_value);
  cv::copyMakeBorder(resized, out.image, out.top, out.bottom, out.left, out.right, cv::BORDER_CONSTANT, pad);
  return out;
}

at::Tensor image_tensor(const cv::Mat& bgr) {
  // The loop below steps three bytes per pixel, so another pixel type must fail here.
  CV_Assert(bgr.type() == CV_8UC3);
  const int64_t h = bgr.rows, w = bgr.cols;
  at::Tensor out = at::empty({3, h, w}, at::kFloat);
  float* r = out.data_ptr<float>();
  float* g = r + h * w;
  float* b = g + h * w;
  // One pass: channels swapped and split, scaled by 1/255 (the same float
  // division the tensor form does).
  at::parallel_for(0, h, std::max<int64_t>(1, 65536 / std::max<int64_t>(1, w)), [&](int64_t y0, int64_t y1) {
    for (int64_t y = y0; y < y1; ++y) {
      const uint8_t* p = bgr.ptr<uint8_t>(static_cast<int>(y));
      const int64_t o = y * w;
      for (int64_t x = 0; x < w; ++x) {
        b[o + x] = static_cast<float>(p[3 * x]) / 255.0f;
        g[o + x] = static_cast<float>(p[3 * x + 1]) / 255.0f;
        r[o + x] = static_cast<float>(p[3 * x + 2]) / 255.0f;
      }
    }
  });
  return out;
}

// Must round the left and top padding as letterbox does, or boxes shift by a pixel. From 384 x 640
// to 720 x 1280 the gain is 0.5 and pad_y is lround(11.9) = 12.
LetterboxGeometry letterbox_geometry(int from_h, int from_w, int to_h, int to_w) {
  LetterboxGeometry g;
  g.gain = std::min(static_cast<double>(from_h) / to_h, static_cast<double>(from_w) / to_w);
  g.pad_x = static_cast<int>(std::lround((from_w - to_w * g.gain) / 2 - 0.1));
  g.pad_y = static_cast<int>(std::lround((from_h - to_h * g.gain) / 2 - 0.1));
  return g;
}

void scale_boxes(int from_h, int from_w, float* b, int n, int to_h, int to_w) {
  const LetterboxGeometry g = letterbox_geometry(from_h, from_w, to_h, to_w);
  for (int i = 0; i < n; ++i) {
    float* x = b + 4 * i;
    // Padding is removed before dividing because it was added after resizing.
    x[0] = std::clamp(static_cast<float>((x[0] - g.pad_x) / g.gain), 0.0f, static_cast<float>(to_w));
    x[1] = std::clamp(static_cast<float>((x[1] - g.pad_y) / g.gain), 0.0f, static_cast<float>(to_h));
    x[2] = std::clamp(static_cast<float>((x[2] - g.pad_x) / g.gain), 0.0f, static_cast<float>(to_w));
    x[3] = std::clamp(static_cast<float>((x[3] - g.pad_y) / g.gain), 0.0f, static_cast<float>(to_h));
  }
}

void scale_points(int from_h, int from_w, float* xy, int n, int to_h, int to_w) {
  const LetterboxGeometry g = letterbox_geometry(from_h, from_w, to_h, to_w);
  for (int i = 0; i < n; ++i) {
    float* p = xy + 2 * i;
    p[0] = std::clamp(static_cast<float>((p[0] - g.pad_x) / g.gain), 0.0f, static_cast<float>(to_w));
    p[1] = std::clamp(static_cast<float>((p[1] - g.pad_y) / g.gain), 0.0f, static_cast<float>(to_h));
  }
}

}  // namespace orvane::detector
