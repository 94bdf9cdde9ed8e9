// The array library's pairwise summation (what sum() and mean() of a float
// array compute): below 8 elements a plain loop, up to 128 eight partial
// sums combined as ((r0+r1)+(r2+r3))+((r4+r5)+(r6+r7)) then the remainder,
// above that the two halves (cut at a multiple of 8) summed apart. The sum is
// formed in T, so float data sums in single precision as the library does.
#pragma once

#include <cstddef>

namespace orvane {

// Sum of a[0], a[stride], ..., a[(n-1)*stride].
template <typename T>
T pairwise_sum(const T* a, size_t n, size_t stride = 1) {
  if (n < 8) {
    T res = 0;
    for (size_t i = 0; i < n; ++i) res += a[i * stride];
    return res;
  }
  if (n <= 128) {
    T r[8];
    for (size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
    size_t i = 8;
    for (; i < n - (n % 8); i += 8) {
      for (size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
    }
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i * stride];
    return res;
  }
  size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// mean() of n > 0 values: the pairwise sum divided in T.
template <typename T>
T pairwise_mean(const T* a, size_t n, size_t stride = 1) {
  return pairwise_sum(a, n, stride) / static_cast<T>(n);
}

}  // namespace orvane
