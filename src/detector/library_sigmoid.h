// sigmoid(x) by the library's own kernel, the same numbers at any team
// size: for a dense tensor, those the library gives on one thread.
//
// The library splits an elementwise op among its threads at arbitrary
// element counts and computes the last few elements of each part with
// scalar code, which rounds differently from its vector code. Here the
// parts are blocks of 32768 elements of the tensor's memory, so each starts
// where a one-thread run is at a vector boundary. A tensor that is not
// dense is made contiguous first.
//
// Header only: the post-processing module, which links no detector code,
// uses it too.
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace orvane::detector {

inline at::Tensor library_sigmoid(const at::Tensor& x) {
  // The library's own grain: it never splits fewer elements than this, and a
  // multiple of every vector width it uses.
  constexpr int64_t kBlock = 32768;
  const int64_t n = x.numel();
  if (!x.device().is_cpu() || n <= kBlock) return at::sigmoid(x);
  const bool dense = x.is_contiguous() || x.is_contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor in = dense ? x : x.contiguous();
  at::Tensor out = at::empty_like(in);
  // Both dense in the same layout: element i of memory maps to element i.
  const at::Tensor flat_in = in.as_strided({n}, {1});
  const at::Tensor flat_out = out.as_strided({n}, {1});
  const bool inference = c10::InferenceMode::is_enabled();
  at::parallel_for(0, (n + kBlock - 1) / kBlock, 1, [&](int64_t b, int64_t e) {
    // The team's threads do not inherit the caller's mode.
    std::optional<c10::InferenceMode> guard;
    if (inference) guard.emplace();
    const int64_t lo = b * kBlock, hi = std::min(n, e * kBlock);
    at::Tensor o = flat_out.slice(0, lo, hi);
    at::sigmoid_out(o, flat_in.slice(0, lo, hi));
  });
  return out;
}

}  // namespace orvane::detector
