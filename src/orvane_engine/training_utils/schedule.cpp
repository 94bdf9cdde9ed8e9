#include "orvane_engine/training_utils/schedule.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvane::training_utils {

LrLambda make_warmup_cosine(int64_t total_iters, int64_t warmup_iters) {
  const int64_t total = std::max<int64_t>(1, total_iters);
  // The configured warm-up is absolute (500 steps by default) while the run
  // length grows with the dataset: cap it at 3 % of the run.
  const auto cap = static_cast<int64_t>(0.03 * static_cast<double>(total));
  const int64_t warmup = std::max<int64_t>(1, std::min(warmup_iters, cap));
  return [total, warmup](int64_t step) -> double {
    if (step < warmup) return static_cast<double>(step + 1) / static_cast<double>(warmup);
    const double frac =
        static_cast<double>(step - warmup) / static_cast<double>(std::max<int64_t>(1, total - warmup));
    return 0.5 * (1.0 + std::cos(std::numbers::pi * frac));
  };
}

}  // namespace orvane::training_utils
