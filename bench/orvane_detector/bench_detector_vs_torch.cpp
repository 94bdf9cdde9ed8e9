// Our side of the yolov8n comparison that bench/python/bench_vs_torch.py
// makes with a plain Python-torch form of the same network: writes the
// weights, an input and our decoded output as torch-format files (so
// torch.load opens them), then times our network and our whole prediction.
// Figures only; not a test.
//
// Usage: bench_detector_vs_torch <out_dir> [threads=0 (torch default)] [runs=20]
//
// Writes <out_dir>/yolov8n_state.pt (name -> tensor, the checkpoint keys) and
// <out_dir>/yolov8n_io.pt ({"x": input, "decoded": our (1, 84, 8400) output}).
// Its last line is one JSON object with the medians in milliseconds.
#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <c10/core/InferenceMode.h>
#include <torch/nn/modules/batchnorm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../bench_timing.h"
#include "../orvane_detector/blas_check.h"
#include "common/heap.h"
#include "common/output.h"
#include "detector/description.h"
#include "detector/logger.h"
#include "detector/model.h"
#include "detector/yolo.h"
#include "weights/weights_file.h"

using namespace orvane;
using namespace orvane::detector;

namespace {


// Fresh weights leave every batch norm at mean 0, variance 1, scale 1,
// shift 0, where folding it changes nothing; spread them so the comparison
// would see a wrong fold.
void spread_batch_norms(torch::nn::Module& model) {
  at::NoGradGuard no_grad;
  for (auto& m : model.modules(/*include_self=*/false)) {
    if (auto* bn = m->as<torch::nn::BatchNorm2d>()) {
      bn->running_mean.normal_(0.0, 0.2);
      bn->running_var.uniform_(0.5, 2.0);
      bn->weight.uniform_(0.5, 1.5);
      bn->bias.normal_(0.0, 0.1);
    }
  }
}

// ORVANE_BENCH_PROFILE=1: the network's top-level ops by name and input
// shapes, ms per pass, on stderr (stdout stays the JSON the comparison reads).
struct TimedOp : at::ObserverContext {
  std::chrono::steady_clock::time_point start;
  std::string key;
};
std::map<std::string, double> op_ms;
thread_local int op_depth = 0;

std::unique_ptr<at::ObserverContext> on_op_start(const at::RecordFunction& fn) {
  auto ctx = std::make_unique<TimedOp>();
  if (op_depth++ == 0) {
    ctx->key = fn.name();
    for (const auto& v : fn.inputs()) {
      if (!v.isTensor() || !v.toTensor().defined()) continue;
      ctx->key += " [";
      for (auto d : v.toTensor().sizes()) ctx->key += std::to_string(d) + ",";
      ctx->key += "]";
    }
  }
  ctx->start = std::chrono::steady_clock::now();
  return ctx;
}

void on_op_end(const at::RecordFunction&, at::ObserverContext* ctx) {
  if (--op_depth != 0 || !ctx) return;
  const auto* t = static_cast<TimedOp*>(ctx);
  op_ms[t->key] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t->start).count();
}

void profile(const std::function<void()>& fn) {
  const int passes = 10;
  const auto handle = at::addGlobalCallback(
      at::RecordFunctionCallback(on_op_start, on_op_end).needsInputs(true).scopes({at::RecordScope::FUNCTION}));
  for (int i = 0; i < passes; ++i) fn();
  at::removeCallback(handle);
  std::vector<std::pair<double, std::string>> rows;
  std::map<std::string, double> by_name;
  for (const auto& [k, v] : op_ms) {
    rows.emplace_back(v / passes, k);
    by_name[k.substr(0, k.find(' '))] += v / passes;
  }
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& [k, v] : by_name) std::fprintf(stderr, "  %-40s %8.3f ms\n", k.c_str(), v);
  for (size_t i = 0; i < rows.size() && i < 30; ++i) std::fprintf(stderr, "    %-90s %8.3f ms\n", rows[i].second.c_str(), rows[i].first);
}

void save_tensors(const std::vector<std::pair<std::string, at::Tensor>>& tensors, const std::string& path) {
  Dict d;
  for (const auto& [k, t] : tensors) d.set(Value(k), Value(weights::from_torch(t.detach().contiguous())));
  weights::save(Value(std::move(d)), path);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "<out_dir> [threads=0 (torch default)] [runs=20]");
  if (!args.has(1)) args.fail("missing <out_dir>");
  args.at_most(3);
  const std::filesystem::path dir = argv[1];
  const int threads = args.integer(2, "threads", 0, 0);
  if (threads > 0) at::set_num_threads(threads);
  const int runs = args.integer(3, "runs", 20, 1);
  LoggerLevelGuard quiet(LogLevel::Warning);
  retain_freed_memory();  // as prediction does
  std::filesystem::create_directories(dir);

  at::manual_seed(0);
  auto model = build_model(load_description("yolov8n.yaml"));
  spread_batch_norms(*model);
  model->eval();
  save_tensors(state_dict(*model), (dir / "yolov8n_state.pt").string());

  // The network as prediction runs it: batch norms folded, eval mode,
  // inference mode, channels-last input.
  auto net = copy_model(*model);
  net->fuse();
  net->eval();
  const at::Tensor x = at::rand({1, 3, 640, 640});
  const at::Tensor xcl = x.contiguous(at::MemoryFormat::ChannelsLast);
  c10::InferenceMode guard;
  const at::Tensor decoded = net->forward(xcl, true).decoded;
  save_tensors({{"x", x}, {"decoded", decoded}}, (dir / "yolov8n_io.pt").string());

  const double net_ms = bench::median_ms(runs, [&] { net->forward(xcl, true); }, 3);
  if (std::getenv("ORVANE_BENCH_PROFILE")) profile([&] { net->forward(xcl, true); });
  const double net_cf_ms = bench::median_ms(runs, [&] { net->forward(x, true); }, 3);

  // Whole prediction on a 640x640 picture: letterbox, network, NMS, boxes
  // back to the picture. Fresh weights: a trained-like handful of boxes
  // rather than the hundreds the spread batch norms give.
  at::manual_seed(0);
  YOLO yolo(build_model(load_description("yolov8n.yaml")));
  PredictOptions o;
  o.device = "cpu";
  cv::Mat image(640, 640, CV_8UC3);
  cv::randu(image, 0, 256);
  size_t found = 0;
  const double predict_ms = bench::median_ms(runs, [&] { found = yolo.predict(image, o)[0].boxes->size(); }, 3);

  char buf[512];
  std::snprintf(buf, sizeof buf, "BLAS: %s", bench_util::loaded_blas().c_str());
  print_out(buf);
  std::snprintf(buf, sizeof buf,
                "{\"threads\": %d, \"runs\": %d, \"params\": %lld, \"net_ms\": %.3f, \"net_cf_ms\": %.3f, "
                "\"predict_ms\": %.3f, \"detections\": %zu}",
                at::get_num_threads(), runs, static_cast<long long>(model->parameter_count()), net_ms, net_cf_ms,
                predict_ms, found);
  print_out(buf);
  return 0;
}
