// Where the time of one yolov8n prediction at 640x640 goes, stage by stage:
// letterbox and input tensor, network, suppression, results; each stage's
// median over the iterations, and every network time in order (to show
// warm-up and outliers on a shared machine). Figures only; not a test.
//
// Usage: bench_detector_stages [threads=0 (torch default)] [iterations=20] [model=yolov8n.yaml]
//                              [height=640] [width=640] [conf=0.25] [retina_masks=1]
// A low conf on fresh weights gives many detections (up to 300), the worst
// case for suppression and masks. ORVANE_BENCH_DEFAULT_HEAP=1 leaves the C
// library's heap as it is (prediction otherwise keeps freed memory); the
// page faults per network pass show the difference.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "../orvane_detector/blas_check.h"
#include "common/heap.h"
#include "common/output.h"
#include "detector/description.h"
#include "detector/letterbox.h"
#include "detector/logger.h"
#include "detector/masks.h"
#include "detector/model.h"
#include "detector/nms.h"
#include "detector/yolo.h"

using namespace orvane;
using namespace orvane::detector;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long minor_faults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv,
                         "[threads=0 (torch default)] [iterations=20] [model=yolov8n.yaml] [height=640] [width=640] "
                         "[conf=0.25] [retina_masks=1]");
  args.at_most(7);
  const int threads = args.integer(1, "threads", 0, 0);
  const int iters = args.integer(2, "iterations", 20, 1);
  const std::string cfg = args.text(3, "yolov8n.yaml");
  const int height = args.integer(4, "height", 640, 1);
  const int width = args.integer(5, "width", 640, 1);
  const double conf = args.real(6, "conf", 0.25, 0.0, 1.0);
  const bool retina = args.integer(7, "retina_masks", 1, 0, 1) != 0;
  if (threads > 0) at::set_num_threads(threads);
  LoggerLevelGuard quiet(LogLevel::Warning);
  const bool default_heap = std::getenv("ORVANE_BENCH_DEFAULT_HEAP") != nullptr;
  // Otherwise as prediction does it; with the default heap the network
  // passes are timed before the first prediction changes it.
  if (!default_heap) retain_freed_memory();
  char buf[1024];
  std::snprintf(buf, sizeof buf, "%s, torch threads %d, iterations %d, BLAS %s", cfg.c_str(), at::get_num_threads(),
                iters, bench_util::loaded_blas().c_str());
  print_out(buf);

  auto model = build_model(load_description(cfg));
  YOLO yolo(model);
  cv::Mat image(height, width, CV_8UC3);
  cv::randu(image, 0, 256);
  PredictOptions po;
  po.device = "cpu";
  po.conf = conf;
  po.retina_masks = retina;
  auto net = copy_model(*model);
  net->fuse();
  net->eval();

  std::vector<double> t_prep, t_net, t_nms, t_pred, faults, t_patch, t_outline;
  std::string order;
  for (int i = 0; i < iters + 1; ++i) {
    c10::InferenceMode guard;
    auto t0 = Clock::now();
    LetterboxOptions lb;
    at::Tensor x = image_tensor(letterbox(image, lb).image).unsqueeze(0).contiguous(at::MemoryFormat::ChannelsLast);
    const double a = ms_since(t0);
    t0 = Clock::now();
    const long f0 = minor_faults();
    HeadOutput out = net->forward(x, true);
    const double b = ms_since(t0);
    const double nf = static_cast<double>(minor_faults() - f0);
    t0 = Clock::now();
    NmsOptions no;
    no.conf = conf;
    if (cfg.find("-seg") != std::string::npos) no.nm = 32;
    auto dets = non_max_suppression(out.decoded, no);
    const double c = ms_since(t0);
    // Retina masks of the instances one after another: patch, then outline.
    double patch_ms = 0, outline_ms = 0;
    if (no.nm > 0 && dets[0].size(0) > 0) {
      const at::Tensor det = dets[0];
      at::Tensor bo = det.narrow(1, 0, 4).contiguous().clone();
      scale_boxes(static_cast<int>(x.size(2)), static_cast<int>(x.size(3)), bo.data_ptr<float>(),
                  static_cast<int>(det.size(0)), height, width);
      const at::Tensor coefs = det.narrow(1, 6, no.nm);
      for (int64_t k = 0; k < det.size(0); ++k) {
        auto tp = Clock::now();
        MaskPatch patch = native_mask_patch(out.proto[0], coefs[k], bo.data_ptr<float>() + 4 * k, height, width);
        patch_ms += ms_since(tp);
        tp = Clock::now();
        if (!patch.mask.empty()) mask_outline(patch.mask);
        outline_ms += ms_since(tp);
      }
    }
    if (i == 0) continue;  // warm-up
    t_patch.push_back(patch_ms);
    t_outline.push_back(outline_ms);
    t_prep.push_back(a);
    t_net.push_back(b);
    t_nms.push_back(c);
    faults.push_back(nf);
    std::snprintf(buf, sizeof buf, " %.0f", b);
    order += buf;
  }
  size_t found = 0;
  yolo.predict(image, po);  // builds the inference snapshot
  for (int i = 0; i < iters; ++i) {
    const auto t0 = Clock::now();
    found = yolo.predict(image, po)[0].boxes->size();
    t_pred.push_back(ms_since(t0));
  }
  std::snprintf(buf, sizeof buf,
                "heap: %s; %dx%d image, %zu detections\n"
                "median ms: letterbox+tensor %.2f, network %.1f, nms %.2f; whole predict %.1f (%.2f x network)\n"
                "network ms in order:%s\n"
                "page faults per network pass (median): %.0f\n"
                "retina masks one after another (median ms): patches %.1f, outlines %.1f",
                default_heap ? "C library defaults for the network passes" : "freed memory kept", height, width, found, median(t_prep), median(t_net), median(t_nms), median(t_pred), median(t_pred) / median(t_net),
                order.c_str(), median(faults), median(t_patch), median(t_outline));
  print_out(buf);
  return 0;
}
