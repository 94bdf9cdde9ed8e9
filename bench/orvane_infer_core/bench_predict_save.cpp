// What `orvane predict` does over a folder of small images: predict, then
// save (one drawing per image and the two exports, each renamed into place
// whole), with every head of the tests' run folder at a small input size.
// Prints each run's predict and save times and their medians; the output
// folder of a run is the one the run before it wrote, as a user's second
// run meets its first.
//
//   bench_predict_save [threads=1] [images=300] [runs=3] [side=64]
#include <ATen/Parallel.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "../bench_args.h"
#include "orvane_infer/model/model.h"

// The tests' writer of tiny trained-looking run folders.
#include "../../tests/cpp/infer_model/fixture.cpp"

using namespace orvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [images=300] [runs=3] [side=64]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int n = args.integer(2, "images", 300, 1, 100000);
  const int runs = args.integer(3, "runs", 3, 1, 100);
  const int side = args.integer(4, "side", 64, 8, 4096);
  at::set_num_threads(threads);

  const fs::path dir = fs::temp_directory_path() / ("orvane_bench_predict_save_" + std::to_string(::getpid()));
  fs::create_directories(dir / "images");
  infer_fixture::RunSpec spec;
  spec.seg_input = 32;
  spec.tag_input = 32;
  infer_fixture::write_run_folder((dir / "run").string(), spec);
  cv::RNG rng(1);
  for (int i = 0; i < n; ++i) {
    cv::Mat img(side * 3 / 4, side, CV_8UC3);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    cv::imwrite((dir / "images" / ("img_" + std::to_string(10000 + i) + ".jpg")).string(), img);
  }
  model::ModelOptions o;
  o.device = "cpu";
  const model::OrvaneModel m((dir / "run").string(), o);
  m.predict(model::Source::from_path((dir / "images" / "img_10000.jpg").string()));  // warm

  std::printf("%d images of %dx%d, %zu heads, threads %d, %d run(s); the folder saved into is the last run's\n", n,
              side, side * 3 / 4, m.models.size(), at::get_num_threads(), runs);
  std::vector<double> predict_s, save_s, total_s;
  for (int k = 0; k < runs; ++k) {
    const auto t0 = Clock::now();
    const model::Results r = m.predict(model::Source::from_path((dir / "images").string()));
    const double p = seconds_since(t0);
    const auto t1 = Clock::now();
    r.save((dir / "out").string());
    const double s = seconds_since(t1);
    predict_s.push_back(p);
    save_s.push_back(s);
    total_s.push_back(p + s);
    std::printf("  run %d: predict %.3f s, save %.3f s, together %.3f s\n", k + 1, p, s, p + s);
    std::fflush(stdout);
  }
  std::printf("median: predict %.3f s, save %.3f s (%.2f ms per image), together %.3f s\n", median(predict_s),
              median(save_s), 1000.0 * median(save_s) / n, median(total_s));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
