// Segmentation training speed on the CPU:
//  1. one HRNet-W18 training step (forward, bce+dice loss, backward, AdamW
//     step) at 256 x 256, batch 4: seconds per step (median of the timed
//     steps after one warm-up step);
//  2. one epoch of the polygon-seg head on 64 generated images of 256 px,
//     batch 4, through the whole pipeline (split, loaders, augmentation,
//     validation, checkpoint and logs): seconds, images/s, and the share of
//     the time spent outside forward/backward/step (the same number of bare
//     steps and validation forwards on ready tensors, subtracted).
// Figures only; not a test.
//
// Usage: bench_seg_train [threads=4] [steps=5] [workers=2]
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <torch/optim/adamw.h>
#include <torch/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/training_utils/seg_loss.h"
#include "orvane_infer/models/models.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Bare {
  models::HRNetSegModel model{nullptr};
  std::unique_ptr<torch::optim::AdamW> optim;
  at::Tensor img, mask;
};

Bare make_bare(int64_t batch, int64_t size, int64_t classes) {
  Bare b;
  b.model = models::HRNetSegModel("hrnet_w18", classes, false);
  b.optim = std::make_unique<torch::optim::AdamW>(b.model->parameters(),
                                                  torch::optim::AdamWOptions(1e-4).weight_decay(1e-4));
  b.img = at::randn({batch, 3, size, size});
  b.mask = at::randint(0, 2, {batch, classes, size, size}).to(at::kFloat);
  return b;
}

void train_step(Bare& b) {
  b.model->train();
  for (auto& p : b.model->parameters()) p.mutable_grad() = at::Tensor();
  const auto parts = training_utils::bce_dice_loss(b.model->forward(b.img), b.mask, 1.0, 1.0);
  parts.loss.backward();
  b.optim->step();
  (void)parts.loss.item<double>();
}

void val_forward(Bare& b) {
  b.model->eval();
  torch::NoGradGuard no_grad;
  (void)training_utils::bce_dice_loss(b.model->forward(b.img), b.mask, 1.0, 1.0).loss.item<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=4] [steps=5] [workers=2]");
  args.at_most(3);
  const int threads = args.integer(1, "threads", 4, 1);
  const int steps = args.integer(2, "steps", 5, 1);
  const int workers = args.integer(3, "workers", 2, 0);
  at::set_num_threads(threads);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("threads %d (torch reports %d), data-loader workers %d\n", threads, at::get_num_threads(), workers);

  // 1. One training step at 256 x 256, batch 4.
  {
    Bare b = make_bare(4, 256, 2);
    train_step(b);  // warm-up: allocator and first-touch costs
    std::vector<double> t;
    for (int i = 0; i < steps; ++i) {
      const double t0 = now_s();
      train_step(b);
      t.push_back(now_s() - t0);
    }
    std::sort(t.begin(), t.end());
    std::printf("HRNet-W18 train step 256x256 batch 4 AdamW: median %.3f s (min %.3f, max %.3f, %d steps)\n",
                t[t.size() / 2], t.front(), t.back(), steps);
  }

  // 2. One epoch of the polygon-seg head on 64 images of 256 px.
  const fs::path dir = fs::temp_directory_path() / ("orvane_bench_seg_" + std::to_string(::getpid()));
  fs::create_directories(dir / "images");
  std::vector<data::ImageRecord> records;
  cv::RNG rng(1);
  for (int i = 0; i < 64; ++i) {
    cv::Mat img(256, 256, CV_8UC3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 255);
    const int x = 20 + i, y = 30 + (i * 7) % 100;
    cv::rectangle(img, cv::Rect(x, y, 90, 70), cv::Scalar(250, 200, 40), cv::FILLED);
    const std::string name = "im" + std::to_string(i) + ".jpg";
    cv::imwrite((dir / "images" / name).string(), img);
    data::ImageRecord r;
    r.id = std::to_string(i);
    r.name = name;
    r.width = r.height = 256;
    r.polygons.push_back({i % 2 ? "a" : "b", {{double(x), double(y)}, {x + 90.0, double(y)}, {x + 90.0, y + 70.0}}});
    records.push_back(r);
  }
  config::apply_overrides(std::nullopt, (dir / "images").string(), (dir / "run").string(), {});
  config::set("NUM_WORKERS", workers);
  config::set("PROGRESS_EVENTS", false);
  config::set("POLYGON_SEG_INPUT_SIZE", 256);
  config::set("POLYGON_SEG_BATCH_SIZE", 4);
  config::set("POLYGON_SEG_EPOCHS", 1);
  config::set("POLYGON_SEG_PRETRAINED", false);
  size_t n_train = 0, n_val = 0;
  const double t0 = now_s();
  orvane_polygon_seg::train(records, [&](const std::string& s) {
    if (s.rfind("  Train images : ", 0) == 0) n_train = std::stoul(s.substr(17));
    if (s.rfind("  Val images   : ", 0) == 0) n_val = std::stoul(s.substr(17));
  }, std::vector<std::string>{"a", "b"});
  const double total = now_s() - t0;
  const size_t tr_batches = n_train >= 8 ? n_train / 4 : (n_train + 3) / 4;
  const size_t va_batches = (n_val + 3) / 4;

  Bare b = make_bare(4, 256, 2);
  train_step(b);
  const double p0 = now_s();
  for (size_t i = 0; i < tr_batches; ++i) train_step(b);
  for (size_t i = 0; i < va_batches; ++i) val_forward(b);
  const double bare = now_s() - p0;
  std::printf("polygon-seg epoch, 64 images 256 px (train %zu, val %zu), batch 4: %.2f s, %.1f images/s\n", n_train,
              n_val, total, 64.0 / total);
  std::printf("  bare forward/backward/step of the same batches: %.2f s; time outside them: %.1f %%\n", bare,
              100.0 * (total - bare) / total);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
