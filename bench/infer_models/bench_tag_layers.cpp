// The tag trunk's layer kinds one by one at their EfficientNet-B0 224x224
// shapes, batch 1, channels-last: 1x1 convolutions through oneDNN against
// the same product as one BLAS matrix product, and the depthwise
// convolutions (+ SiLU) through the library against our fused kernel.
// Usage: bench_tag_layers [threads] [runs]. Prints microseconds per call.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "../bench_args.h"
#include "../bench_timing.h"
#include "../orvane_detector/blas_check.h"
#include "common/heap.h"
#include "detector/activation.h"
#include "orvane_infer/models/depthwise.h"

namespace {

// Median microseconds of `runs` calls after three warm-up calls.
double median_us(const std::function<void()>& f, int runs) { return 1000.0 * bench::median_ms(runs, f, 3); }

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=4] [runs=200]");
  args.at_most(2);
  const int threads = args.integer(1, "threads", 4, 1);
  const int runs = args.integer(2, "runs", 200, 1);
  at::set_num_threads(threads);
  // Set before the tensors and warm-up calls below, so the whole run uses one heap setting.
  orvane::retain_freed_memory();
  std::printf("BLAS: %s; threads %d\n", bench_util::loaded_blas().c_str(), at::get_num_threads());
  // Stays in force until main returns, so both tables run without autograd recording.
  c10::InferenceMode guard;
  struct Pw {
    int64_t side, cin, cout;
  };
  // Each row is timed as a single layer, so the printed total is the sum of one call per row.
  const Pw pws[] = {{112, 32, 16},  {112, 16, 96},  {56, 96, 24},   {56, 24, 144},  {56, 144, 24},
                    {28, 144, 40},  {28, 40, 240},  {28, 240, 40},  {14, 240, 80},  {14, 80, 480},
                    {14, 480, 80},  {14, 480, 112}, {14, 112, 672}, {14, 672, 112}, {7, 672, 192},
                    {7, 192, 1152}, {7, 1152, 192}, {7, 1152, 320}, {7, 320, 1280}};
  double tot_dnn = 0, tot_blas = 0;
  std::printf("%-22s %10s %10s\n", "1x1 conv", "oneDNN us", "BLAS us");
  for (const auto& p : pws) {
    const at::Tensor x = at::randn({1, p.cin, p.side, p.side}).contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor w = at::randn({p.cout, p.cin, 1, 1}), b = at::randn({p.cout});
    // One row per pixel, one column per input channel: side 112 with 32 channels gives 12544 x 32.
    // Since x is channels-last, the permuted tensor is already contiguous and the reshape shares
    // its memory, leaving no layout copy to account for.
    const at::Tensor rows = x.permute({0, 2, 3, 1}).reshape({-1, p.cin});
    const at::Tensor wt = w.view({p.cout, p.cin}).t();
    // This entry point takes padding before stride, the reverse of at::conv2d below; the last
    // argument is the group count.
    const double dnn = median_us([&] { return at::mkldnn_convolution(x, w, b, {0, 0}, {1, 1}, {1, 1}, 1); }, runs);
    // Computes b + rows * wt. The bias has cout entries and broadcasts over the pixel rows, so it
    // is added per output channel as in the convolution.
    const double blas = median_us([&] { return at::addmm(b, rows, wt); }, runs);
    tot_dnn += dnn;
    tot_blas += blas;
    std::printf("%3lld² %4lld -> %-5lld    %10.1f %10.1f\n", (long long)p.side, (long long)p.cin, (long long)p.cout,
                dnn, blas);
  }
  std::printf("%-22s %10.1f %10.1f\n", "total", tot_dnn, tot_blas);

  struct Dw {
    int64_t side, c, k, stride;
  };
  const Dw dws[] = {{112, 32, 3, 1}, {112, 96, 3, 2}, {56, 144, 3, 1}, {56, 144, 5, 2}, {28, 240, 5, 1},
                    {28, 240, 3, 2}, {14, 480, 3, 1}, {14, 480, 5, 1}, {14, 672, 5, 1}, {14, 672, 5, 2},
                    {7, 1152, 5, 1}, {7, 1152, 3, 1}};
  double tot_lib = 0, tot_ours = 0;
  std::printf("%-22s %10s %10s\n", "depthwise + SiLU", "library us", "ours us");
  for (const auto& d : dws) {
    const at::Tensor x = at::randn({1, d.c, d.side, d.side}).contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor w = at::randn({d.c, 1, d.k, d.k}), b = at::randn({d.c});
    // Reordered from c x k² to k² x c, so the weights of all channels for one kernel position lie
    // side by side; k = 3 with 32 channels gives 9 x 32. The copy is made here, outside the timed
    // call.
    const at::Tensor taps = w.view({d.c, d.k * d.k}).t().contiguous();
    // Gives 1 for k = 3 and 2 for k = 5, so stride 1 keeps the side and stride 2 halves it: 112
    // with k = 3 gives (112 + 2 - 3) / 2 + 1 = 56.
    const int64_t pad = (d.k - 1) / 2;
    const double lib = median_us(
        [&] {
          // With d.c groups each channel is filtered by its own k x k kernel, hence the weight's
          // second dimension of 1.
          at::Tensor y = at::conv2d(x, w, b, {d.stride, d.stride}, {pad, pad}, {1, 1}, d.c);
          orvane::detector::silu_in_place(y);
          // The library figure therefore covers convolution, activation and the per-channel mean
          // together.
          return at::adaptive_avg_pool2d(y, {1, 1});
        },
        runs);
    // Declared outside the lambda, so all calls for one row are handed the same tensor.
    at::Tensor means;
    const double ours = median_us([&] { return orvane::models::depthwise_silu(x, taps, b, d.k, d.stride, pad, means); },
                                  runs);
    tot_lib += lib;
    tot_ours += ours;
    std::printf("%3lld² %4lld k%lld s%lld          %10.1f %10.1f\n", (long long)d.side, (long long)d.c, (long long)d.k,
                (long long)d.stride, lib, ours);
  }
  std::printf("%-22s %10.1f %10.1f\n", "total", tot_lib, tot_ours);
  return 0;
}
