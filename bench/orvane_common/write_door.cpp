// Cost of the write door's look at the command's inputs: small files
// replaced through files::write_file with no command in progress, and with a
// command of `inputs` input files in progress on each writing thread, on a
// given number of threads at once (each its own folder).
//
//   bench_write_door [threads=1] [writes=4000] [inputs=1000]
#include <stdlib.h>

#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "../bench_timing.h"
#include "common/files.h"
#include "common/output.h"
#include "common/output_guard.h"

namespace {

namespace fs = std::filesystem;
namespace og = orvane::output_guard;

// Each of `threads` threads runs `fn(k)` at once.
void on_threads(int threads, const std::function<void(int)>& fn) {
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(fn, k);
  for (auto& t : pool) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "[threads=1] [writes=4000] [inputs=1000]");
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int n = args.integer(2, "writes", 4000, 1, 10000000);
  const int n_inputs = args.integer(3, "inputs", 1000, 0, 1000000);
  std::string root = (fs::temp_directory_path() / "bench_write_door_XXXXXX").string();
  if (::mkdtemp(root.data()) == nullptr) return 1;
  og::Inputs inputs;
  fs::create_directories(root + "/in");
  for (int i = 0; i < n_inputs; ++i) {
    const std::string path = root + "/in/" + std::to_string(i);
    orvane::files::write_file(path, "input");
    og::add_input(inputs, path, "an input");
  }
  for (int k = 0; k < threads; ++k) fs::create_directories(root + "/out" + std::to_string(k));
  const std::string data(64, 'x');
  const auto writes = [&](int k) {
    const std::string dir = root + "/out" + std::to_string(k) + "/";
    for (int i = 0; i < n; ++i) orvane::files::write_file(dir + std::to_string(i % 16), data);
  };
  const struct {
    const char* what;
    std::function<void(int)> fn;
  } cases[] = {
      {"write_file, no command in progress", writes},
      {"write_file, a command in progress",
       [&](int k) {
         const og::ActiveInputs active(inputs);
         writes(k);
       }},
  };
  for (const auto& c : cases) {
    const double ms = bench::median_ms(5, [&] { on_threads(threads, c.fn); });
    char line[200];
    std::snprintf(line, sizeof line, "%-40s %9.2f us a write on each thread (median of 5)", c.what, ms * 1e3 / n);
    orvane::print_out(line);
  }
  fs::remove_all(root);
  return 0;
}
