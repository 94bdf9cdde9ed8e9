// The mean of 32-bit probabilities the way array libraries form it for
// 32-bit data: a pairwise sum in single precision (blocks of eight partial
// sums), divided in single precision. Scores are then widened to double.
#pragma once

#include <cstddef>

namespace orvane::postprocess::detail {

inline float pairwise_sum(const float* a, size_t n) {
  if (n < 8) {
    float res = 0.0f;
    for (size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= 128) {
    float r[8];
    for (int j = 0; j < 8; ++j) r[j] = a[j];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (int j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    float res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Mean of n > 0 values.
inline float float_mean(const float* a, size_t n) {
  return pairwise_sum(a, n) / static_cast<float>(n);
}

}  // namespace orvane::postprocess::detail
