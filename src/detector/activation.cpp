#include "detector/activation.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane::detector {

namespace {

// Elements per parallel task: below this the threads cost more than they save.
constexpr int64_t kActivationGrain = 32768;

bool activation_fast_kind(const at::Tensor& x) {
  return x.device().is_cpu() && x.scalar_type() == at::kFloat && !x.requires_grad() && x.numel() > 0 &&
         (x.is_contiguous() || x.is_contiguous(at::MemoryFormat::ChannelsLast));
}

template <bool kSilu>
void scalar_range(float* p, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    const float s = 1.0f / (1.0f + std::exp(-p[i]));
    p[i] = kSilu ? p[i] * s : s;
  }
}

#if defined(__x86_64__)

// exp(x) for eight floats: x = n ln2 + r, |r| <= ln2 / 2, e^r by a degree-6
// polynomial, 2^n put into the exponent bits. Inputs are clamped to the
// float range of exp first, so the result never overflows.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  // x as the second operand: a NaN passes through.
  x = _mm256_min_ps(_mm256_set1_ps(88.3762626647949f), x);
  x = _mm256_max_ps(_mm256_set1_ps(-88.3762626647949f), x);
  __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // ln2 in two parts so the reduction stays exact.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, z, x);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  __m256i n = _mm256_cvttps_epi32(fx);
  n = _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

template <bool kSilu>
__attribute__((target("avx2,fma"))) void avx2_range(float* p, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(p + i);
    const __m256 d = _mm256_add_ps(one, exp8(_mm256_xor_ps(x, sign)));
    // A true division (not the approximate reciprocal) keeps the result
    // within rounding of the exact function.
    _mm256_storeu_ps(p + i, _mm256_div_ps(kSilu ? x : one, d));
  }
  scalar_range<kSilu>(p + i, n - i);
}

#endif

template <bool kSilu>
void span(float* p, int64_t n) {
#if defined(__x86_64__)
  if (cpu_has_avx2_fma()) return avx2_range<kSilu>(p, n);
#endif
  scalar_range<kSilu>(p, n);
}

template <bool kSilu>
bool run(at::Tensor& x) {
#if defined(__x86_64__)
  if (!activation_fast_kind(x) || !cpu_has_avx2_fma()) return false;
  float* p = x.data_ptr<float>();
  // Parallel work in whole vectors: every element takes the path (vector or
  // scalar tail) it takes on one thread, so the numbers never depend on how
  // many threads share the work.
  const int64_t n = x.numel();
  at::parallel_for(0, (n + 7) / 8, kActivationGrain / 8, [p, n](int64_t b, int64_t e) {
    avx2_range<kSilu>(p + 8 * b, std::min(n, 8 * e) - 8 * b);
  });
  return true;
#else
  (void)x;
  return false;
#endif
}

}  // namespace

void silu_in_place(at::Tensor& x) {
  if (!run<true>(x)) at::silu_(x);
}

void sigmoid_in_place(at::Tensor& x) {
  if (!run<false>(x)) x.sigmoid_();
}

void silu_span(float* p, int64_t n) { span<true>(p, n); }

void sigmoid_span(float* p, int64_t n) { span<false>(p, n); }

bool cpu_has_avx2_fma() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

}  // namespace orvane::detector
