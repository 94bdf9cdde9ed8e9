// OrvaneModel.predict over a folder of 1024x768 images with all five heads
// (n-scale detectors, segmentation heads at their default input size 512, tag
// head at 224), then Results.save. Prints images/s, peak memory and the share
// of time spent outside the networks (decoding, drawing, export).
//
//   bench_predict [images=50] [seg_input=512] [tag_input=224]
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>

#include "../bench_args.h"
#include "common/output.h"
#include "detector/yolo.h"
#include "orvane_infer/model/model.h"

// The tests' writer of tiny trained-looking run folders.
#include "../../tests/cpp/infer_model/fixture.cpp"

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds a throwaway run folder and noise images, times one predict over the folder and one save,
// then runs each head again on the same images to time the networks by themselves. The share spent
// outside the networks is the difference between those two passes plus the save. The second pass
// takes its image paths, thresholds and input sizes from the results and the loaded model, so it
// has to come after predict.
static double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

static long peak_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in kilobytes. It is a high-water mark that does not fall when memory
  // is freed, so a reading covers everything the process did before it.
  return ru.ru_maxrss / 1024;
}

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[images=50] [seg_input=512] [tag_input=224]");
  args.at_most(3);
  const int n = args.integer(1, "images", 50, 1);
  infer_fixture::RunSpec spec;
  spec.seg_input = args.integer(2, "seg_input", 512, 32);
  spec.tag_input = args.integer(3, "tag_input", 224, 32);
  // The process id keeps runs at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("orvane_bench_predict_" + std::to_string(::getpid()));
  fs::create_directories(dir / "images");
  infer_fixture::write_run_folder((dir / "run").string(), spec);
  // The fixed seed gives the same pixels on every run, so timings compare like with like.
  cv::RNG rng(1);
  for (int i = 0; i < n; ++i) {
    cv::Mat img(768, 1024, CV_8UC3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::imwrite((dir / "images" / ("img_" + std::to_string(1000 + i) + ".jpg")).string(), img);
  }
  model::ModelOptions o;
  o.device = "cpu";
  model::OrvaneModel m((dir / "run").string(), o);
  // Read before predict, since the mark could not be separated from prediction afterwards.
  const long mb_loaded = peak_mb();

  const auto t0 = Clock::now();
  model::Results r = m.predict(model::Source::from_path((dir / "images").string()));
  const auto t1 = Clock::now();
  r.save((dir / "out").string());
  const auto t2 = Clock::now();
  size_t dets = 0;
  for (const auto& it : r.items()) dets += it.dets.size();

  // The networks alone on the same images.
  double t_net = 0;
  for (const auto& it : r.items()) {
    // Decoded before the clock starts, so reading the file counts as time outside the networks.
    const cv::Mat img = model::_imread(it.path);
    const auto a = Clock::now();
    for (const auto& [slot, sub] : m.models) {
      if (const auto* d = std::get_if<model::DetectorModel>(&sub)) {
        // These options should follow what OrvaneModel.predict passes to its detectors; otherwise
        // the subtraction below compares different work.
        detector::PredictOptions po;
        po.device = "cpu";
        po.conf = m.yolo_conf;
        po.iou = m.yolo_iou;
        po.retina_masks = slot == "polygon";
        (*d)->predict(img, po);
      } else if (const auto* s = std::get_if<model::SegSubModel>(&sub)) {
        models::HRNetSegModel net = s->network;
        postprocess::seg_probs([net](const at::Tensor& x) mutable { return net->forward(x); }, img, s->input_size,
                               m.device, img.rows, img.cols);
      } else if (const auto* t = std::get_if<model::TagSubModel>(&sub)) {
        // forward is called directly here, so the guard keeps autograd from recording a graph; it
        // ends with this branch.
        at::NoGradGuard ng;
        models::TagClassifier net = t->network;
        net->forward(postprocess::preprocess(img, t->input_size, m.device));
      }
    }
    t_net += secs(a, Clock::now());
  }
  const double t_pred = secs(t0, t1), t_save = secs(t1, t2);
  // With predict 10 s, networks 8 s and save 3 s, this is 2 + 3 = 5 s, printed as 5 / 13 = 38.5 %.
  // The networks are timed in a separate pass, so noise between the passes lands in this figure.
  const double outside = (t_pred - t_net) + t_save;
  char buf[512];
  std::snprintf(buf, sizeof(buf),
                "images: %zu of %dx%d, heads: %zu, seg input %lld, tag input %lld, threads %d\n"
                "predict: %.2f s (%.2f images/s), save: %.2f s, detections: %zu\n"
                "networks alone: %.2f s; outside the networks (decoding, drawing, export): %.2f s = %.1f %%\n"
                "peak RSS: %ld MB after loading, %ld MB at the end",
                r.size(), 1024, 768, m.models.size(), static_cast<long long>(spec.seg_input),
                static_cast<long long>(spec.tag_input), at::get_num_threads(), t_pred, r.size() / t_pred, t_save,
                dets, t_net, outside, 100.0 * outside / (t_pred + t_save), mb_loaded, peak_mb());
  print_out(buf);
  // With an error code, a failed cleanup does not throw after the figures are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
