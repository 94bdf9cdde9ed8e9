/*
 * Enlarges float maps on the CPU by blending four source pixels per output pixel, either into a
 * new map or added onto an existing one. Both entry points first test whether the tensors suit the
 * hand-written loops and otherwise call the library. The loops take precomputed row and column
 * taps and split the output rows among threads; no two steps write the same row, so they need no
 * locking. The kAdd template flag picks storing or adding at compile time, which keeps the choice
 * out of the inner loops.
 */
#include "orvane_infer/models/upsample.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <algorithm>
#include <vector>

namespace orvane::models {

namespace {

// Source taps of one output coordinate, as the library computes them for
// align_corners=false: src = scale * (dst + 0.5) - 0.5, clamped at 0.
struct Tap {
  int64_t i0, i1;
  float w0, w1;
};

// For in = 2 and out = 4 the scale is 0.5 and src runs -0.25, 0.25, 0.75, 1.25. The first is
// clamped to 0, and the last gives i0 = 1 with weights 0.75 and 0.25.
std::vector<Tap> taps(int64_t in, int64_t out) {
  std::vector<Tap> t(static_cast<size_t>(out));
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int64_t d = 0; d < out; ++d) {
    float src = scale * (static_cast<float>(d) + 0.5f) - 0.5f;
    if (src < 0) src = 0;
    const auto i0 = static_cast<int64_t>(src);
    // At the last source index both taps name the same pixel, so nothing past the edge is read and
    // the weights still sum to 1.
    const int64_t i1 = i0 + (i0 < in - 1 ? 1 : 0);
    const float l1 = src - static_cast<float>(i0);
    t[static_cast<size_t>(d)] = {i0, i1, 1.0f - l1, l1};
  }
  return t;
}

// The loops address pixels by plain pointer arithmetic, so the data must be dense in one of the
// two layouts. A non-empty input also keeps taps from dividing by zero, since the output is at
// least as large.
bool fast_kind(const at::Tensor& x) {
  return x.device().is_cpu() && x.scalar_type() == at::kFloat && x.dim() == 4 && x.numel() > 0 && !x.requires_grad() &&
         (x.is_contiguous() || x.is_contiguous(at::MemoryFormat::ChannelsLast));
}

// Only enlarging (what the networks do) takes the fast path; shrinking
// goes to the library.
bool enlarges(const at::Tensor& x, int64_t out_h, int64_t out_w) {
  return out_h >= x.size(2) && out_w >= x.size(3);
}

// One output row of a channels-last map: for every output column, the
// channel vectors of four source pixels blended.
template <bool kAdd>
void row_nhwc(const float* r0, const float* r1, float h0, float h1, const Tap* tx, int64_t ow, int64_t c,
              float* out) {
  for (int64_t ox = 0; ox < ow; ++ox, out += c) {
    const Tap t = tx[ox];
    const float* a = r0 + t.i0 * c;
    const float* b = r0 + t.i1 * c;
    const float* p = r1 + t.i0 * c;
    const float* q = r1 + t.i1 * c;
    const float w0 = t.w0, w1 = t.w1;
    for (int64_t k = 0; k < c; ++k) {
      // Columns are blended before rows; regrouping the terms could change the rounding and so the
      // last bits of the result.
      const float v = h0 * (w0 * a[k] + w1 * b[k]) + h1 * (w0 * p[k] + w1 * q[k]);
      if constexpr (kAdd) {
        out[k] += v;
      } else {
        out[k] = v;
      }
    }
  }
}

template <bool kAdd>
void run(const at::Tensor& x, at::Tensor& out) {
  const int64_t n = x.size(0), c = x.size(1), ih = x.size(2), iw = x.size(3);
  const int64_t oh = out.size(2), ow = out.size(3);
  const std::vector<Tap> ty = taps(ih, oh), tx = taps(iw, ow);
  const float* in = x.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  // Both tensors are tested because a 1 x 1 input counts as dense in both layouts, while its
  // enlarged output may be channels-first only.
  if (x.is_contiguous(at::MemoryFormat::ChannelsLast) && out.is_contiguous(at::MemoryFormat::ChannelsLast)) {
    // A task gets about 16384 output values: with ow = 64 and c = 64 a row holds 4096, so the
    // grain is 4 rows.
    const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, ow * c));
    at::parallel_for(0, n * oh, grain, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const int64_t b = r / oh, oy = r % oh;
        const Tap t = ty[static_cast<size_t>(oy)];
        const float* plane = in + b * ih * iw * c;
        row_nhwc<kAdd>(plane + t.i0 * iw * c, plane + t.i1 * iw * c, t.w0, t.w1, tx.data(), ow, c,
                       dst + (b * oh + oy) * ow * c);
      }
    });
    return;
  }
  // Channels-first: one (image, channel, output row) per step.
  const at::Tensor xc = x.contiguous();
  in = xc.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(1, ow));
  at::parallel_for(0, n * c * oh, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      // Images and channels are numbered together here: with c = 3 and oh = 4, step 17 is plane 4,
      // row 1, which is image 1, channel 1.
      const int64_t plane = r / oh, oy = r % oh;
      const Tap t = ty[static_cast<size_t>(oy)];
      const float* r0 = in + (plane * ih + t.i0) * iw;
      const float* r1 = in + (plane * ih + t.i1) * iw;
      float* o = dst + (plane * oh + oy) * ow;
      for (int64_t ox = 0; ox < ow; ++ox) {
        const Tap s = tx[static_cast<size_t>(ox)];
        const float v = t.w0 * (s.w0 * r0[s.i0] + s.w1 * r0[s.i1]) + t.w1 * (s.w0 * r1[s.i0] + s.w1 * r1[s.i1]);
        if constexpr (kAdd) {
          o[ox] += v;
        } else {
          o[ox] = v;
        }
      }
    }
  });
}

}  // namespace

at::Tensor upsample_bilinear(const at::Tensor& x, int64_t out_h, int64_t out_w) {
  // The order matters: enlarges reads sizes 2 and 3, which exist only once fast_kind has
  // established four dimensions.
  if (!fast_kind(x) || !enlarges(x, out_h, out_w)) {
    return at::upsample_bilinear2d(x, {out_h, out_w}, /*align_corners=*/false);
  }
  const auto format =
      x.is_contiguous() ? at::MemoryFormat::Contiguous : at::MemoryFormat::ChannelsLast;
  at::Tensor out = at::empty({x.size(0), x.size(1), out_h, out_w}, x.options().memory_format(format));
  run<false>(x, out);
  return out;
}

void upsample_bilinear_add_(at::Tensor& out, const at::Tensor& x) {
  const bool same_format = (out.is_contiguous() && x.is_contiguous()) ||
                           (out.is_contiguous(at::MemoryFormat::ChannelsLast) &&
                            x.is_contiguous(at::MemoryFormat::ChannelsLast));
  // Without a shared layout, run would fall into its channels-first branch and write a
  // channels-last `out` at the wrong positions.
  if (!fast_kind(x) || !fast_kind(out) || !same_format || out.size(0) != x.size(0) || out.size(1) != x.size(1) ||
      !enlarges(x, out.size(2), out.size(3))) {
    out.add_(at::upsample_bilinear2d(x, {out.size(2), out.size(3)}, /*align_corners=*/false));
    return;
  }
  run<true>(x, out);
}

}  // namespace orvane::models
