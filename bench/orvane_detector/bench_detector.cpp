// Prediction speed of the stock detection and segmentation models at
// 640x640, batch 1, on the CPU: milliseconds per image beside the model's
// GFLOPs (convolutions, two operations per multiply-add) and the achieved
// GFLOP/s. Figures only; not a test.
//
// Usage: bench_detector [iterations=10] [threads=0 (torch default)]
//
// Times are medians over the iterations (the machine may be shared). The
// prediction is also split into its stages (letterbox and input tensor,
// network, suppression, results) to show the cost outside the network.
#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>
#include <functional>

#include "../bench_args.h"
#include "../bench_timing.h"
#include "../orvane_detector/blas_check.h"
#include "common/heap.h"
#include "common/output.h"
#include "detector/description.h"
#include "detector/letterbox.h"
#include "detector/nms.h"
#include "detector/logger.h"
#include "detector/model.h"
#include "detector/modules.h"
#include "detector/yolo.h"

using namespace orvane;
using namespace orvane::detector;

namespace {

void line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void line(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  print_out(buf);
}


}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[iterations=10] [threads=0 (torch default)]");
  args.at_most(2);
  const int iters = args.integer(1, "iterations", 10, 1);
  const int threads = args.integer(2, "threads", 0, 0);
  if (threads > 0) at::set_num_threads(threads);
  LoggerLevelGuard quiet(LogLevel::Warning);
  // Prediction keeps freed memory for reuse; the network alone is timed the
  // same way (bench_detector_stages shows the default heap's cost).
  retain_freed_memory();
  line("torch threads: %d, iterations: %d, 640x640 batch 1, CPU", at::get_num_threads(), iters);
  line("BLAS: %s", bench_util::loaded_blas().c_str());
  line("%-16s %8s %9s %12s %12s %10s", "model", "params", "GFLOPs", "net ms/img", "predict ms", "GFLOP/s");
  cv::Mat image(640, 640, CV_8UC3);
  cv::randu(image, 0, 256);
  for (const char* cfg : {"yolov8n.yaml", "yolov8s.yaml", "yolov8n-seg.yaml", "yolov8s-seg.yaml"}) {
    auto model = build_model(load_description(cfg));
    const int64_t params = model->parameter_count();
    auto net = copy_model(*model);
    net->fuse();
    net->eval();
    at::Tensor x = at::rand({1, 3, 640, 640});
    double flops = 0;
    {
      c10::InferenceMode guard;
      FlopCounter counter;
      net->forward(x, true);
      flops = counter.flops();
    }
    // Network alone (decode included), after one warm-up pass.
    double net_ms = 0;
    {
      c10::InferenceMode guard;
      net_ms = bench::median_ms(iters, [&] { net->forward(x, true); });
      const at::Tensor xcl = x.contiguous(at::MemoryFormat::ChannelsLast);
      const double cl_ms = bench::median_ms(iters, [&] { net->forward(xcl, true); });
      line("%-16s network alone: %.1f ms channels-first, %.1f ms channels-last (the form predict feeds)", cfg,
           net_ms, cl_ms);
      net_ms = cl_ms;
    }
    // Whole prediction: letterbox, network, NMS, scaling (and masks).
    YOLO yolo(model);
    PredictOptions o;
    o.device = "cpu";
    o.retina_masks = true;
    size_t found = 0;
    const double pred_ms = bench::median_ms(iters, [&] { found = yolo.predict(image, o)[0].boxes->size(); });
    line("%-16s %7.1fM %9.1f %12.1f %12.1f %10.1f   predict/network %.2f, %zu detections", cfg, params / 1e6,
         flops / 1e9, net_ms, pred_ms, flops / 1e9 / (net_ms / 1000.0), pred_ms / net_ms, found);
  }
  line("published GFLOPs at 640: yolov8n 8.7, yolov8s 28.6, yolov8n-seg 12.6, yolov8s-seg 42.6");

  // Mask cost: many instances on a 1920x1080 image with retina masks (fresh
  // weights and a near-zero threshold give up to 300 instances).
  {
    YOLO yolo(build_model(load_description("yolov8n-seg.yaml")));
    cv::Mat big(1080, 1920, CV_8UC3);
    cv::randu(big, 0, 256);
    for (bool retina : {true, false}) {
      PredictOptions o;
      o.device = "cpu";
      o.conf = 0.0001;
      o.retina_masks = retina;
      auto r = yolo.predict(big, o);
      const double ms = bench::median_ms(iters, [&] { yolo.predict(big, o); });
      line("yolov8n-seg 1920x1080, %zu instances, retina_masks=%s: %.1f ms per image", r[0].boxes->size(),
           retina ? "true" : "false", ms);
    }
  }
  return 0;
}
