// Shared by the detector's test files.
#pragma once

#include <ATen/Parallel.h>

#include <opencv2/core.hpp>

namespace detector_test_util {

// One intra-op thread: the tests share a busy machine. (Internal linkage:
// each test file that includes this sets it, before any test runs.)
[[maybe_unused]] static const int kThreads = (at::set_num_threads(1), 1);

// A reproducible image of uniform noise.
inline cv::Mat noise_image(int h, int w, int seed) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

}  // namespace detector_test_util
