// The bbox trainer on generated images: seconds per epoch, images per second
// and the share of the time spent outside the detector's own training
// (dataset writing, warm-start lookup, callbacks).
//
//   bench_train_bbox [epochs=10] [threads=2] [images=200] [size=256]
#include <ATen/Parallel.h>
#include <stdlib.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "detector/train.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_bb/train_bbox.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"

namespace fs = std::filesystem;
using orvane::Value;

namespace {

// The steady clock never steps backwards, so a change of the system time during a long run cannot
// distort the result.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Draws with a fixed seed, so runs with the same n and size get the same boxes. The records carry
// the same corners that are painted, which means the labels match the pixels.
std::vector<orvane::data::ImageRecord> make_images(const std::string& dir, int n, int size) {
  fs::create_directories(dir);
  std::mt19937 rng(7);
  // For size 256 the corner falls in 0..192 and the side in 32..64. The far edge can thus reach
  // 256, one past the last pixel, which the min() below brings back to 255.
  std::uniform_int_distribution<int> pos(0, size * 3 / 4), side(size / 8, size / 4), cls(0, 2);
  const char* labels[3] = {"car", "person", "sign"};
  std::vector<orvane::data::ImageRecord> out;
  for (int i = 0; i < n; ++i) {
    cv::Mat img(size, size, CV_8UC3, cv::Scalar(110, 120, 130));
    orvane::data::ImageRecord r;
    r.id = std::to_string(i);
    r.name = "im" + std::to_string(i) + ".jpg";
    r.width = r.height = size;
    for (int k = 0; k < 3; ++k) {
      const int x = pos(rng), y = pos(rng), s = side(rng), c = cls(rng);
      const int x2 = std::min(size - 1, x + s), y2 = std::min(size - 1, y + s);
      // The fill depends on the class (blue 40, 120 or 200; green 200, 140 or 80), which gives the
      // detector something to tell the labels apart by.
      cv::rectangle(img, cv::Rect(x, y, x2 - x, y2 - y), cv::Scalar(40 + 80 * c, 200 - 60 * c, 60), cv::FILLED);
      r.bboxes.push_back({labels[c], double(x), double(y), double(x2), double(y2)});
    }
    cv::imwrite(dir + "/" + r.name, img);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[epochs=10] [threads=2] [images=200] [size=256]");
  args.at_most(4);
  const int epochs = args.integer(1, "epochs", 10, 1);
  const int threads = args.integer(2, "threads", 2, 1);
  const int n = args.integer(3, "images", 200, 1);
  const int size = args.integer(4, "size", 256, 32);
  at::set_num_threads(threads);
  // The process id keeps runs at the same time in separate folders.
  const fs::path root = fs::temp_directory_path() / ("orvane_bench_bbox_" + std::to_string(::getpid()));
  const auto images = make_images((root / "images").string(), n, size);

  // Must come before train(), which is handed only the images and a callback.
  orvane::config::apply_overrides(std::nullopt, (root / "images").string(), (root / "run").string(),
                                  {{"YOLO_EPOCHS", Value(epochs)},
                                   {"INPUT_SIZE", Value(size)},
                                   {"YOLO_BATCH_SIZE", Value(8)},
                                   {"NUM_WORKERS", Value(threads)},
                                   {"DEVICE", Value("cpu")},
                                   {"YOLO_BBOX_MODEL_SIZE", Value("yolov8n.pt")}});

  // The dataset writer alone, as the trainer calls it.
  auto t0 = std::chrono::steady_clock::now();
  // Writes to a folder of its own, so the trainer below still has its whole dataset to write and
  // its time includes that work.
  orvane::data::xml_to_yolo(images, "bbox", {"car", "person", "sign"}, (root / "images").string(),
                            (root / "scratch").string(), 0.2, 42);
  const double t_dataset = seconds_since(t0);

  int64_t epochs_seen = 0;
  t0 = std::chrono::steady_clock::now();
  orvane::orvane_bb::train(images, [&](const std::string& line) {
    // rfind with position 0 tests only the start of the line, so it works as a prefix check.
    if (line.rfind("ORVANE_EPOCH", 0) == 0) ++epochs_seen;
  });
  const double t_total = seconds_since(t0);

  // The detector's own training on the dataset the trainer wrote, with the
  // trainer's settings and no callbacks.
  orvane::detector::TrainSettings s;
  s.model = "yolov8n.pt";
  // This file exists only once the trainer has run, so the direct run has to come second.
  s.data = (root / "run/data/yolo_bbox/dataset.yaml").string();
  // Epochs, size, batch, workers and device repeat the overrides above; change both together, or
  // the difference of the two times stops measuring overhead.
  s.epochs = epochs;
  s.imgsz = size;
  s.batch = 8;
  s.workers = threads;
  s.device = "cpu";
  s.project = (root / "direct").string();
  s.exist_ok = true;
  s.patience = 20;
  s.save_period = 10;
  s.seed = 42;
  s.overlap_mask = false;
  t0 = std::chrono::steady_clock::now();
  orvane::detector::train(s);
  const double t_direct = seconds_since(t0);

  // With 200 images this gives 160, matching the 0.2 passed to the dataset writer; 10 epochs then
  // count as 1600 images in the rate.
  const int n_train = static_cast<int>(n * 0.8);
  std::printf("bbox trainer: %d images of %d px, %d epochs, %d threads (EPOCH events: %lld)\n", n, size, epochs,
              threads, static_cast<long long>(epochs_seen));
  std::printf("  trainer total      : %.2f s  (%.2f s/epoch, %.1f train images/s)\n", t_total, t_total / epochs,
              n_train * epochs / t_total);
  std::printf("  detector alone     : %.2f s  (%.2f s/epoch)\n", t_direct, t_direct / epochs);
  std::printf("  dataset writing    : %.3f s  (%.2f %% of the trainer's time)\n", t_dataset, 100 * t_dataset / t_total);
  // The difference includes the trainer's own dataset writing, and it can come out negative when
  // the direct run happens to be slower.
  std::printf("  trainer overhead   : %.2f s  (%.2f %%; includes run-to-run noise)\n", t_total - t_direct,
              100 * (t_total - t_direct) / t_total);
  // With an error code remove_all reports a failure instead of throwing, so a failed clean-up does
  // not spoil a finished run.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
