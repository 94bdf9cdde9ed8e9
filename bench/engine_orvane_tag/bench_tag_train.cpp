// One epoch of the tag head on generated images: seconds, images per second
// and the share of time spent outside forward, backward and the optimizer
// step (loading, decoding, resizing, augmenting, batching, bookkeeping).
//
//   bench_tag_train [threads] [images] [input] [batch] [workers]
//   defaults:          4        256      224     16      2
#include <ATen/Parallel.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "../bench_args.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_tag/train_tag_detail.h"

using namespace orvane;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=4] [images=256] [input=224] [batch=16] [workers=2]");
  args.at_most(5);
  const int threads = args.integer(1, "threads", 4, 1), n_images = args.integer(2, "images", 256, 1),
            input = args.integer(3, "input", 224, 32), batch = args.integer(4, "batch", 16, 1),
            workers = args.integer(5, "workers", 2, 0);
  at::set_num_threads(threads);

  const fs::path root = fs::temp_directory_path() / ("orvane_bench_tag_" + std::to_string(::getpid()));
  fs::create_directories(root / "images");
  std::vector<data::ImageRecord> records;
  cv::RNG rng(1);
  const char* tags[] = {"cloudy", "indoor", "people", "sunny"};
  for (int i = 0; i < n_images; ++i) {
    // Camera-like sizes so that loading and resizing cost what they cost in use.
    cv::Mat img(480, 640, CV_8UC3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    const std::string name = "im" + std::to_string(i) + ".jpg";
    cv::imwrite((root / "images" / name).string(), img);
    data::ImageRecord r;
    r.id = r.name = name;
    if (i % 5 != 0) r.tags.push_back({tags[i % 4]});
    records.push_back(r);
  }

  config::apply_overrides(std::nullopt, (root / "images").string(), (root / "run").string(), {});
  config::set("TAG_EPOCHS", Value(1));
  config::set("TAG_BATCH_SIZE", Value(batch));
  config::set("INPUT_SIZE", Value(input));
  config::set("NUM_WORKERS", Value(workers));
  config::set("TAG_PRETRAINED", Value(false));
  config::set("TAG_NEG_RATIO", Value(1.0));  // every background image joins
  config::set("VAL_RATIO", Value(0.0));      // the split still keeps one for validation

  orvane_tag::detail::TrainTiming timing;
  orvane_tag::detail::train_with(records, [](const std::string&) {},
                         [](const std::vector<std::string>& names, bool pretrained, const std::string&, const LogFn&) {
                           return models::TagClassifier(static_cast<int64_t>(names.size()), pretrained);
                         },
                         &timing);
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("bench_tag_train: threads=%d workers=%d images=%d input=%d batch=%d\n", threads, workers, n_images, input,
              batch);
  std::printf("  epoch seconds      : %.2f\n", timing.total_seconds);
  std::printf("  training images/s  : %.2f\n", timing.train_images / timing.total_seconds);
  std::printf("  compute seconds    : %.2f (forward, loss, backward, step; validation forward)\n",
              timing.compute_seconds);
  std::printf("  share outside      : %.1f %%\n", 100.0 * (1.0 - timing.compute_seconds / timing.total_seconds));
  return 0;
}
