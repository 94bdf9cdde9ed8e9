// Letterbox: resize an image to fit a target size keeping its aspect ratio,
// then pad with a constant colour, and the maps that take coordinates from
// the padded image back to the original.
#pragma once

#include <ATen/core/Tensor.h>
#include <opencv2/core.hpp>

namespace orvane::detector {

struct LetterboxOptions {
  int height = 640;
  int width = 640;
  // Pad only up to the next multiple of `stride` instead of the full target
  // (the smallest rectangle; what single-image prediction uses).
  bool auto_min = true;
  int stride = 32;
  bool scaleup = true;
  int pad_value = 114;
};

struct Letterboxed {
  cv::Mat image;       // the resized and padded image
  double ratio = 1.0;  // resize factor
  int left = 0, top = 0, right = 0, bottom = 0;  // padding in pixels
};

Letterboxed letterbox(const cv::Mat& image, const LetterboxOptions& options);

// A BGR 8-bit image as the network's input: (3, H, W) float RGB in [0, 1].
at::Tensor image_tensor(const cv::Mat& bgr);

// Box corners (x1, y1, x2, y2) given in a letterboxed image of size
// `from_h` x `from_w` mapped back onto the original `to_h` x `to_w` image,
// clipped to it. In place over `n` boxes of 4 floats.
void scale_boxes(int from_h, int from_w, float* boxes, int n, int to_h, int to_w);
// The same for single (x, y) points.
void scale_points(int from_h, int from_w, float* xy, int n, int to_h, int to_w);

// Padding of a letterbox from (to_h, to_w) to (from_h, from_w): the gain and
// the left/top offsets, rounded as the letterbox rounds them.
struct LetterboxGeometry {
  double gain = 1.0;
  int pad_x = 0, pad_y = 0;
};
LetterboxGeometry letterbox_geometry(int from_h, int from_w, int to_h, int to_w);

}  // namespace orvane::detector
