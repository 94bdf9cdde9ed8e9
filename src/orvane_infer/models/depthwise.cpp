/*
 * Computes a depthwise convolution on channels-last float maps one output row at a time, applying
 * SiLU and summing the channels before moving to the next row. depthwise_silu checks the weight
 * shapes, allocates the output and spreads the rows of all images over the threads; each row goes
 * through dw_row, which picks a kernel by what the CPU supports. The threads share read-only
 * inputs and write to separate rows of the output and of the sum table, so they need no lock. Once
 * they finish, the calling thread adds the row sums up into the means.
 */
#include "orvane_infer/models/depthwise.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "detector/activation.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane::models {

namespace {

// Input height, width and channels, kernel size, stride, padding, then output height and width. A
// pixel is c consecutive floats, so pixel and row offsets are multiples of c.
struct DwGeometry {
  int64_t h, w, c, k, stride, pad, ho, wo;
};

// Output row `oh` of one image (x, out point at the image), without the
// activation. Taps outside the map are skipped (zero padding).
void dw_row_scalar(const float* x, const float* taps, const float* bias, const DwGeometry& g, int64_t oh,
                   float* out) {
  const int64_t ih0 = oh * g.stride - g.pad;
  // Limits the tap rows to those over the map. With pad 1, stride 2 and oh 0, ih0 is -1 and the
  // first tap row is skipped; where ih0 is h - 2, a kernel of 3 stops after two rows.
  const int64_t kh0 = std::max<int64_t>(0, -ih0), kh1 = std::min(g.k, g.h - ih0);
  for (int64_t ow = 0; ow < g.wo; ++ow) {
    const int64_t iw0 = ow * g.stride - g.pad;
    const int64_t kw0 = std::max<int64_t>(0, -iw0), kw1 = std::min(g.k, g.w - iw0);
    float* o = out + ow * g.c;
    // The output starts at the bias and the taps add to it, so a pixel needs no separate bias
    // pass.
    std::copy(bias, bias + g.c, o);
    for (int64_t kh = kh0; kh < kh1; ++kh) {
      for (int64_t kw = kw0; kw < kw1; ++kw) {
        const float* xp = x + ((ih0 + kh) * g.w + iw0 + kw) * g.c;
        const float* wp = taps + (kh * g.k + kw) * g.c;
        for (int64_t c = 0; c < g.c; ++c) o[c] += xp[c] * wp[c];
      }
    }
  }
}

#if defined(__x86_64__)

// As dw_row_scalar, eight channels per vector and four vectors per pass so
// each loaded tap row serves 32 channels.
__attribute__((target("avx2,fma"))) void dw_row_avx2(const float* x, const float* taps, const float* bias,
                                                    const DwGeometry& g, int64_t oh, float* out) {
  const int64_t ih0 = oh * g.stride - g.pad;
  const int64_t kh0 = std::max<int64_t>(0, -ih0), kh1 = std::min(g.k, g.h - ih0);
  const int64_t C = g.c;
  for (int64_t ow = 0; ow < g.wo; ++ow) {
    const int64_t iw0 = ow * g.stride - g.pad;
    const int64_t kw0 = std::max<int64_t>(0, -iw0), kw1 = std::min(g.k, g.w - iw0);
    float* o = out + ow * C;
    int64_t c = 0;
    // The four sums stay in registers over the whole kernel window and are stored once per output
    // pixel.
    for (; c + 32 <= C; c += 32) {
      __m256 a0 = _mm256_loadu_ps(bias + c), a1 = _mm256_loadu_ps(bias + c + 8);
      __m256 a2 = _mm256_loadu_ps(bias + c + 16), a3 = _mm256_loadu_ps(bias + c + 24);
      for (int64_t kh = kh0; kh < kh1; ++kh) {
        const float* xr = x + ((ih0 + kh) * g.w + iw0) * C + c;
        const float* wr = taps + kh * g.k * C + c;
        for (int64_t kw = kw0; kw < kw1; ++kw) {
          const float* xp = xr + kw * C;
          const float* wp = wr + kw * C;
          a0 = _mm256_fmadd_ps(_mm256_loadu_ps(xp), _mm256_loadu_ps(wp), a0);
          a1 = _mm256_fmadd_ps(_mm256_loadu_ps(xp + 8), _mm256_loadu_ps(wp + 8), a1);
          a2 = _mm256_fmadd_ps(_mm256_loadu_ps(xp + 16), _mm256_loadu_ps(wp + 16), a2);
          a3 = _mm256_fmadd_ps(_mm256_loadu_ps(xp + 24), _mm256_loadu_ps(wp + 24), a3);
        }
      }
      _mm256_storeu_ps(o + c, a0);
      _mm256_storeu_ps(o + c + 8, a1);
      _mm256_storeu_ps(o + c + 16, a2);
      _mm256_storeu_ps(o + c + 24, a3);
    }
    // Channels left over from the blocks of 32: with C = 44, one block of 32, one of 8 here, and
    // four single channels below.
    for (; c + 8 <= C; c += 8) {
      __m256 a = _mm256_loadu_ps(bias + c);
      for (int64_t kh = kh0; kh < kh1; ++kh) {
        for (int64_t kw = kw0; kw < kw1; ++kw) {
          a = _mm256_fmadd_ps(_mm256_loadu_ps(x + ((ih0 + kh) * g.w + iw0 + kw) * C + c),
                              _mm256_loadu_ps(taps + (kh * g.k + kw) * C + c), a);
        }
      }
      _mm256_storeu_ps(o + c, a);
    }
    for (; c < C; ++c) {
      float a = bias[c];
      for (int64_t kh = kh0; kh < kh1; ++kh) {
        for (int64_t kw = kw0; kw < kw1; ++kw) {
          a += x[((ih0 + kh) * g.w + iw0 + kw) * C + c] * taps[(kh * g.k + kw) * C + c];
        }
      }
      o[c] = a;
    }
  }
}

#endif

void dw_row(const float* x, const float* taps, const float* bias, const DwGeometry& g, int64_t oh, float* out) {
#if defined(__x86_64__)
  // The AVX2 kernel is compiled for instructions the rest of the file does not assume, so it may
  // run only after this check. Its fused multiply-adds round once, so the last bits can differ
  // from the scalar kernel's.
  if (detector::cpu_has_avx2_fma()) return dw_row_avx2(x, taps, bias, g, oh, out);
#endif
  dw_row_scalar(x, taps, bias, g, oh, out);
}

}  // namespace

bool depthwise_fast_kind(const at::Tensor& x) {
  // The kernels walk raw float pointers and record no gradient, hence the tests on type, layout
  // and requires_grad. An empty map is refused as well.
  return x.dim() == 4 && x.device().is_cpu() && x.scalar_type() == at::kFloat && !x.requires_grad() &&
         x.numel() > 0 && x.is_contiguous(at::MemoryFormat::ChannelsLast);
}

at::Tensor depthwise_silu(const at::Tensor& x, const at::Tensor& taps, const at::Tensor& bias, int64_t k,
                          int64_t stride, int64_t pad, at::Tensor& means) {
  const int64_t n = x.size(0);
  DwGeometry g{x.size(2), x.size(3), x.size(1), k, stride, pad, 0, 0};
  // Rounds down as the usual convolution size does: h = 224, k = 3, stride 2, pad 1 gives 223 / 2
  // + 1 = 112.
  g.ho = (g.h + 2 * pad - k) / stride + 1;
  g.wo = (g.w + 2 * pad - k) / stride + 1;
  TORCH_CHECK(taps.is_contiguous() && taps.size(0) == k * k && taps.size(1) == g.c && bias.numel() == g.c,
              "depthwise_silu: weights do not match the map");
  at::Tensor y = at::empty({n, g.c, g.ho, g.wo}, x.options().memory_format(at::MemoryFormat::ChannelsLast));
  const float* xp = x.data_ptr<float>();
  const float* tp = taps.data_ptr<float>();
  const float* bp = bias.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  // Channel sums per output row, added up in double afterwards: the rows run
  // on several threads and a shared sum would need locking.
  std::vector<float> row_sums(static_cast<size_t>(n * g.ho * g.c));
  const int64_t row_cost = g.wo * g.c * k * k;
  // Rows per task, aiming at about 65536 multiply-adds: wo = 14, c = 240, k = 3 costs 30240 a row,
  // so two rows; a row dearer than the target gives one.
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, row_cost));
  at::parallel_for(0, n * g.ho, grain, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // Rows are numbered through the whole batch: with ho = 56, row 58 is row 2 of image 1.
      const int64_t img = r / g.ho, oh = r % g.ho;
      float* out = yp + r * g.wo * g.c;
      dw_row(xp + img * g.h * g.w * g.c, tp, bp, g, oh, out);
      // Must come before the sums, because the means are those of the activated map.
      detector::silu_span(out, g.wo * g.c);
      float* s = row_sums.data() + r * g.c;
      std::fill(s, s + g.c, 0.0f);
      for (int64_t ow = 0; ow < g.wo; ++ow) {
        const float* o = out + ow * g.c;
        for (int64_t c = 0; c < g.c; ++c) s[c] += o[c];
      }
    }
  });
  means = at::empty({n, g.c}, x.options().memory_format(at::MemoryFormat::Contiguous));
  float* mp = means.data_ptr<float>();
  // Each row's sum is made by one thread and the rows are added here in a fixed order, so the
  // means do not depend on the number of threads.
  std::vector<double> acc(static_cast<size_t>(g.c));
  const double count = static_cast<double>(g.ho * g.wo);
  for (int64_t img = 0; img < n; ++img) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (int64_t oh = 0; oh < g.ho; ++oh) {
      const float* s = row_sums.data() + (img * g.ho + oh) * g.c;
      for (int64_t c = 0; c < g.c; ++c) acc[static_cast<size_t>(c)] += s[c];
    }
    for (int64_t c = 0; c < g.c; ++c) mp[img * g.c + c] = static_cast<float>(acc[static_cast<size_t>(c)] / count);
  }
  return y;
}

}  // namespace orvane::models
