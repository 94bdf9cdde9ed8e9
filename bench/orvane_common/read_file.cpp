// Reading whole small files, as the dataset readers read annotation files
// one by one: microseconds per read for files of a given size, on a given
// number of threads at once.
//
//   bench_read_file [threads=1] [files=500] [bytes=1000] [rounds=4]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "common/files.h"

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "[threads=1] [files=500] [bytes=1000] [rounds=4]");
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int files = args.integer(2, "files", 500, 1, 1000000);
  const int bytes = args.integer(3, "bytes", 1000, 0, 1 << 30);
  const int rounds = args.integer(4, "rounds", 4, 1, 1000);

  std::string dir = (std::filesystem::temp_directory_path() / "orvane_bench_XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so from here on `dir` names the folder it created.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  const std::string data(static_cast<size_t>(bytes), 'x');
  for (int i = 0; i < files; ++i) orvane::files::write_file(dir + "/" + std::to_string(i), data);

  size_t total = 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  // One slot per thread, so the reads need no lock; the slots are summed after the joins.
  std::vector<size_t> got(static_cast<size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Thread t starts at file t and steps by the thread count: with 3 threads and 8 files,
        // thread 0 reads 0, 3 and 6, thread 2 reads 2 and 5.
        for (int i = t; i < files; i += threads) got[static_cast<size_t>(t)] += orvane::files::read_file(dir + "/" + std::to_string(i)).size();
      }
    });
  }
  for (auto& th : pool) th.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (size_t g : got) total += g;
  std::filesystem::remove_all(dir);

  // Wall time is divided by the reads of all threads together: 2000 reads in 0.02 s give 10.0
  // us/read.
  const double reads = static_cast<double>(files) * rounds;
  std::printf("read_file: %d threads, %d files of %d bytes, %d rounds: %.1f us/read, %.0f reads/s\n", threads, files,
              bytes, rounds, secs / reads * 1e6, reads / secs);
  // The cast comes first to take the product in size_t, as bytes * files can pass the int range. A
  // total that differs exits with 1.
  return total == static_cast<size_t>(bytes) * files * rounds ? 0 : 1;
}
