// Test images: reproducible uniform noise, the same for a given seed.
#pragma once

#include <opencv2/core.hpp>

namespace test_images {

inline cv::Mat noise_image(int h, int w, int seed) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

}  // namespace test_images
