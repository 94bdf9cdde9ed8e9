// Instance masks from mask coefficients and prototypes, and their outlines.
#pragma once

#include <ATen/core/Tensor.h>
#include <opencv2/core.hpp>

#include <vector>

namespace orvane::detector {

// Zeroes every mask pixel outside its box. masks (n, h, w), boxes (n, 4)
// x1, y1, x2, y2 in mask pixels.
at::Tensor crop_mask(const at::Tensor& masks, const at::Tensor& boxes);

// Masks on the network input grid: sigmoid(coefficients x prototypes),
// cropped to the boxes (given in input pixels), upsampled bilinearly to the
// input size (input_h, input_w), thresholded at 0.5. Returns (n, input_h,
// input_w) bool.
at::Tensor process_mask(const at::Tensor& protos, const at::Tensor& coefs, const at::Tensor& boxes,
                        int input_h, int input_w);

// Masks at the original image's resolution ("retina"): sigmoid(coefficients x
// prototypes), the letterbox padding cut away, upsampled bilinearly to
// (orig_h, orig_w), cropped to the boxes (given in original pixels),
// thresholded at 0.5. Returns (n, orig_h, orig_w) bool.
at::Tensor process_mask_native(const at::Tensor& protos, const at::Tensor& coefs, const at::Tensor& boxes,
                               int orig_h, int orig_w);

// One instance's retina mask, computed only inside its box: the same pixels
// as process_mask_native gives for that instance, as a CV_8U 0/1 patch and
// the rectangle of the original image it covers (empty for a box with no
// pixel inside the image). protos (c, mh, mw), coef (c), box x1, y1, x2, y2
// in original pixels.
struct MaskPatch {
  cv::Mat mask;
  cv::Rect roi;
};
MaskPatch native_mask_patch(const at::Tensor& protos, const at::Tensor& coef, const float* box, int orig_h,
                            int orig_w);

// Outline of a binary mask: the external contour with the most points
// (simple chain approximation); no points for an empty mask.
std::vector<cv::Point2f> mask_outline(const cv::Mat& mask);

}  // namespace orvane::detector
