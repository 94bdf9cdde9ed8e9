// Shared by the detector's test files.
#pragma once

#include <ATen/Parallel.h>

#include "test_images.h"

namespace detector_test_util {

// One intra-op thread: the tests share a busy machine. (Internal linkage:
// each test file that includes this sets it, before any test runs.)
[[maybe_unused]] static const int kThreads = (at::set_num_threads(1), 1);

using test_images::noise_image;

}  // namespace detector_test_util
