// The per-step learning-rate factor of the segmentation heads: a short
// linear warm-up, then a half cosine down to zero.
#pragma once

#include <cstdint>
#include <functional>

namespace orvane::training_utils {

using LrLambda = std::function<double(int64_t step)>;

// total = max(1, total_iters); warmup = max(1, min(warmup_iters, trunc(0.03 * total))).
// The factor of 0-based step s is (s + 1) / warmup during the warm-up, then
// 0.5 * (1 + cos(pi * (s - warmup) / max(1, total - warmup))), unclamped.
LrLambda make_warmup_cosine(int64_t total_iters, int64_t warmup_iters);

}  // namespace orvane::training_utils
