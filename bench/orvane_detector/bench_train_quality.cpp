// Training quality and speed: an n-scale model trained from scratch on the
// CPU on a generated set of three shape classes (200 training / 50
// validation images of 256 px); prints box (and mask) mAP, epoch time and
// images per second.
//
//   bench_train_quality [--task detect|segment] [--epochs 30] [--imgsz 256]
//                       [--batch 16] [--workers 2] [--dir /tmp/orvane_bench_train]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../bench_args.h"
#include "../../tests/cpp/detector_train/shapes_dataset.h"
#include "common/output.h"
#include "detector/train.h"

using namespace orvane;
using namespace orvane::detector;

// Reads the options, builds a new dataset under the work folder, trains on it and prints the
// results. Two callbacks share te and train_seconds with this function, so training time is summed
// epoch by epoch while a second clock spans the whole train() call. The per-epoch time and
// images/s come from that sum, the total from the outer clock.
int main(int argc, char** argv) {
  std::string task = "detect", dir = "/tmp/orvane_bench_train";
  int epochs = 30, imgsz = 256, batch = 16, workers = 2;
  const bench::Args args(argc, argv,
                         "[--task detect|segment] [--epochs 30] [--imgsz 256] [--batch 16] [--workers 2] "
                         "[--dir /tmp/orvane_bench_train]");
  // Options come as name and value pairs, hence the step of two. argv[argc] is null, so building v
  // below relies on args.fail not returning.
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) args.fail(k + " needs a value");
    const std::string v = argv[i + 1];
    if (k == "--task") {
      if (v != "detect" && v != "segment") args.fail("--task: invalid value '" + v + "' (expected detect or segment)");
      task = v;
    } else if (k == "--epochs") epochs = args.parse_integer(v, "--epochs", 1);
    else if (k == "--imgsz") imgsz = args.parse_integer(v, "--imgsz", 32);
    else if (k == "--batch") batch = args.parse_integer(v, "--batch", 1);
    else if (k == "--workers") workers = args.parse_integer(v, "--workers", 0);
    else if (k == "--dir") dir = v;
    else args.fail("unknown option '" + k + "'");
  }
  const bool seg = task == "segment";
  namespace fs = std::filesystem;
  // Clears the whole folder, earlier datasets and runs included, so --dir must name one that can
  // be thrown away.
  fs::remove_all(dir);
  // The 200 training images asked for here are the 200.0 in the images/s figure below; change both
  // together.
  const std::string data = shapes::write_dataset(fs::path(dir) / "data", 200, 50, imgsz, 11, !seg);

  YOLO start(seg ? "yolov8n-seg.yaml" : "yolov8n.yaml");
  TrainSettings s;
  s.data = data;
  s.epochs = epochs;
  s.imgsz = imgsz;
  s.batch = batch;
  s.workers = workers;
  s.device = "cpu";
  s.project = (fs::path(dir) / "head").string();
  s.exist_ok = true;
  s.verbose = true;
  // Integer division, capped at 10: 30 epochs give 10, 12 give 4, fewer than 3 give 0.
  s.close_mosaic = std::min(10, epochs / 3);
  Trainer t(start, s);
  double train_seconds = 0;
  auto te = std::chrono::steady_clock::now();
  // Both callbacks hold references to locals, so they are registered before train() and those
  // locals must outlive it.
  t.add_callback("on_train_epoch_start", [&](Trainer&) { te = std::chrono::steady_clock::now(); });
  t.add_callback("on_train_epoch_end", [&](Trainer&) {
    train_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - te).count();
  });
  const auto t0 = std::chrono::steady_clock::now();
  TrainResult r = t.train();
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const EpochMetrics& m = r.final_metrics;
  // Cuts the text to six characters instead of rounding: 0.87659 becomes 0.8765.
  auto f = [](double v) { return std::to_string(v).substr(0, 6); };
  print_out("");
  print_out("task " + task + ", " + std::to_string(r.epochs_run) + " epochs, imgsz " + std::to_string(imgsz) + ", batch " +
            std::to_string(batch) + ", workers " + std::to_string(workers));
  print_out("box  mAP50 " + f(m.get("metrics/mAP50(B)")) + "  mAP50-95 " + f(m.get("metrics/mAP50-95(B)")) + "  P " +
            f(m.get("metrics/precision(B)")) + "  R " + f(m.get("metrics/recall(B)")) + "  (last epoch)");
  if (seg)
    print_out("mask mAP50 " + f(m.get("metrics/mAP50(M)")) + "  mAP50-95 " + f(m.get("metrics/mAP50-95(M)")) +
              "  (last epoch)");
  print_out("best fitness " + f(r.best_fitness));
  // Uses r.epochs_run, not the requested count. With 30 epochs and 60 s of training this gives 2 s
  // per epoch and 200 * 30 / 60 = 100 images/s.
  print_out("train time per epoch " + f(train_seconds / r.epochs_run) + " s, " + f(200.0 * r.epochs_run / train_seconds) +
            " training images/s; total " + f(total) + " s with validation");
  return 0;
}
