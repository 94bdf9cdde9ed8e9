// Forward speed of the two networks on the CPU: HRNetSegModel at 512x512 and
// TagClassifier at 224x224, batch 1, eval mode, no gradients. FLOPs are
// counted from the convolutions and linear layers actually run (2 per
// multiply-add), observed through ATen's op callbacks.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>
#include <c10/core/GradMode.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../orvane_detector/blas_check.h"
#include "common/heap.h"
#include "common/output.h"
#include "orvane_infer/models/models.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<double> flops{0.0};

void add(double v) {
  double cur = flops.load();
  while (!flops.compare_exchange_weak(cur, cur + v)) {
  }
}

// Convolutions reach ATen as aten::conv2d, or (the networks' own fast path
// for 1x1 inference) directly as aten::mkldnn_convolution; the latter is
// also called inside aten::conv2d, so only outermost calls count.
thread_local int conv_depth = 0;

bool is_conv(const std::string& name) {
  return name == "aten::conv2d" || name == "aten::mkldnn_convolution";
}

void on_op_end(const at::RecordFunction& fn, at::ObserverContext*) {
  if (is_conv(fn.name())) --conv_depth;
}

std::unique_ptr<at::ObserverContext> on_op(const at::RecordFunction& fn) {
  const std::string name = fn.name();
  const bool conv = is_conv(name);
  if (conv && conv_depth++ > 0) return nullptr;
  if (!counting.load()) return nullptr;
  const auto inputs = fn.inputs();
  if (conv && inputs.size() >= 7) {
    const auto x = inputs[0].toTensor().sizes();
    const auto w = inputs[1].toTensor().sizes();
    const bool mkldnn = name == "aten::mkldnn_convolution";  // padding before stride
    const auto stride = inputs[mkldnn ? 4 : 3].toIntVector();
    const auto pad = inputs[mkldnn ? 3 : 4].toIntVector();
    const auto dil = inputs[5].toIntVector();
    auto out = [&](int64_t in, size_t d, int64_t k) {
      const size_t i = stride.size() > 1 ? d : 0;
      return (in + 2 * pad[pad.size() > 1 ? d : 0] - dil[dil.size() > 1 ? d : 0] * (k - 1) - 1) / stride[i] + 1;
    };
    const double ho = static_cast<double>(out(x[2], 0, w[2]));
    const double wo = static_cast<double>(out(x[3], 1, w[3]));
    add(2.0 * x[0] * w[0] * ho * wo * w[1] * w[2] * w[3]);
  } else if (name == "aten::linear" && inputs.size() >= 2) {
    const auto x = inputs[0].toTensor();
    const auto w = inputs[1].toTensor().sizes();
    add(2.0 * static_cast<double>(x.numel() / x.size(-1)) * w[0] * w[1]);
  }
  return nullptr;
}

// The FLOPs of one forward pass; the op observer is installed only for this
// pass, so the timed runs carry no observer overhead.
template <typename Net>
double count_gflop(Net& net, const at::Tensor& x) {
  const auto handle = at::addGlobalCallback(
      at::RecordFunctionCallback(on_op, on_op_end).needsInputs(true).scopes({at::RecordScope::FUNCTION}));
  flops = 0.0;
  counting = true;
  net->forward(x);
  counting = false;
  at::removeCallback(handle);
  return flops.load() / 1e9;
}

// Optional per-op time profile (ORVANE_BENCH_PROFILE=1): top-level ops only.
struct TimedOp : at::ObserverContext {
  std::chrono::steady_clock::time_point start;
};
std::map<std::string, double> op_ms;
thread_local int depth = 0;

// ORVANE_BENCH_PROFILE=shapes keys each op by its input shapes as well.
bool by_shape = false;

std::string key_of(const at::RecordFunction& fn) {
  std::string k = fn.name();
  if (!by_shape) return k;
  for (const auto& v : fn.inputs()) {
    if (!v.isTensor() || !v.toTensor().defined()) continue;
    k += " [";
    for (auto d : v.toTensor().sizes()) k += std::to_string(d) + ",";
    k += "]";
  }
  return k;
}

struct KeyedOp : TimedOp {
  std::string key;
};

std::unique_ptr<at::ObserverContext> on_start(const at::RecordFunction& fn) {
  auto ctx = std::make_unique<KeyedOp>();
  if (depth == 0) ctx->key = key_of(fn);
  ctx->start = std::chrono::steady_clock::now();
  ++depth;
  return ctx;
}

void on_end(const at::RecordFunction& /*fn*/, at::ObserverContext* ctx) {
  --depth;
  if (depth != 0 || !ctx) return;
  const auto* t = static_cast<KeyedOp*>(ctx);
  op_ms[t->key] +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t->start).count();
}

template <typename Net>
void profile(Net& net, const at::Tensor& x) {
  op_ms.clear();
  by_shape = std::string(std::getenv("ORVANE_BENCH_PROFILE")) == "shapes";
  const auto handle = at::addGlobalCallback(at::RecordFunctionCallback(on_start, on_end)
                                                .needsInputs(by_shape)
                                                .scopes({at::RecordScope::FUNCTION}));
  // Several passes, so one stall does not decide the table.
  for (int i = 0; i < 5; ++i) net->forward(x);
  at::removeCallback(handle);
  for (auto& [k, v] : op_ms) v /= 5.0;
  std::vector<std::pair<double, std::string>> rows;
  for (const auto& [k, v] : op_ms) rows.emplace_back(v, k);
  std::sort(rows.rbegin(), rows.rend());
  const size_t top = by_shape ? 40 : 8;
  for (size_t i = 0; i < rows.size() && i < top; ++i) {
    char line[256];
    std::snprintf(line, sizeof line, "    %-72s %9.3f ms", rows[i].second.c_str(), rows[i].first);
    orvane::print_out(line);
  }
}

template <typename Net>
void time_network(const std::string& label, Net& net, int64_t side, int runs) {
  c10::AutoGradMode no_grad(false);
  net->eval();
  const at::Tensor x = at::rand({1, 3, side, side});
  const double gflop = count_gflop(net, x);
  net->forward(x);  // warm-up
  // The median of the runs: the machine may be shared.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    net->forward(x);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  const double ms = times[times.size() / 2];
  char line[256];
  std::snprintf(line, sizeof line,
                "%-28s %4lldx%-4lld %9.1f ms/image (median of %d, min %.1f)  %7.2f GFLOP  %7.2f GFLOP/s",
                label.c_str(), static_cast<long long>(side), static_cast<long long>(side), ms, runs, times.front(),
                gflop, gflop / (ms / 1000.0));
  orvane::print_out(line);
  if (std::getenv("ORVANE_BENCH_PROFILE")) profile(net, x);
}

}  // namespace

int main(int argc, char** argv) {
  // Usage: bench_networks [runs] [threads...]; by default one thread and the
  // library's default count (OpenMP threads spin badly on a loaded machine,
  // so both figures are shown).
  const bench::Args args(argc, argv, "[runs=5] [threads...]");
  const int runs = args.integer(1, "runs", 5, 1);
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(args.integer(i, "threads", 1, 1));
  if (threads.empty()) threads = {1, at::get_num_threads()};
  if (std::getenv("ORVANE_FLUSH_DENORMAL")) at::globalContext().setFlushDenormal(true);
  orvane::print_out("BLAS: " + bench_util::loaded_blas());
  // Prediction keeps freed memory for reuse; ORVANE_BENCH_DEFAULT_HEAP=1
  // shows the C library's default (every pass faults its memory in again).
  if (!std::getenv("ORVANE_BENCH_DEFAULT_HEAP")) orvane::retain_freed_memory();
  orvane::print_out(std::string("heap: ") + (std::getenv("ORVANE_BENCH_DEFAULT_HEAP") ? "C library defaults" : "freed memory kept (as prediction does)"));
  orvane::models::HRNetSegModel seg("hrnet_w18", 3, false);
  orvane::models::TagClassifier tag(10, false);
  for (int t : threads) {
    at::set_num_threads(t);
    orvane::print_out("threads: " + std::to_string(at::get_num_threads()) + ", runs: " + std::to_string(runs));
    // ORVANE_BENCH_ONLY=seg or tag runs one network.
    const char* only = std::getenv("ORVANE_BENCH_ONLY");
    if (!only || std::string(only) == "seg") time_network("HRNetSegModel hrnet_w18", seg, 512, runs);
    if (!only || std::string(only) == "tag") time_network("TagClassifier (B0)", tag, 224, runs * 5);
  }
  return 0;
}
