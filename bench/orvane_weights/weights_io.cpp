// Writes and reads back a 200 MB payload of mixed bytes and tensors through
// a weight file on disk; prints throughput and the peak resident memory of
// each phase. Reading should hold the loaded values plus at most one more
// copy of the data (the mapped file), never more.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "../bench_args.h"
#include "../bench_memory.h"
#include "common/output.h"
#include "common/value.h"
#include "weights/weights_file.h"

using namespace orvane;

namespace {

double mb(double bytes) { return bytes / (1024.0 * 1024.0); }

using bench::reset_peak;
using bench::status_kb;

std::string fmt(const char* format, double a, double b = 0, double c = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[mb=200]");
  args.at_most(1);
  const size_t total = args.integer<size_t>(1, "mb", 200, 1, size_t{1} << 20) << 20;
  const size_t bytes_part = total / 2, tensor_part = total - bytes_part;
  std::mt19937_64 rng(7);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t r = rng();
      std::memcpy(&s[i], &r, 8);
    }
    return s;
  };

  std::string path = (std::filesystem::temp_directory_path() / ("orvane_bench_weights_" + std::to_string(getpid()) + ".pt")).string();
  double write_s, read_s;
  {
    // Like a bundle: a handful of embedded files (random bytes, the worst
    // case for their latin-1 text form), and a state dict of float tensors.
    Dict payload;
    Dict files;
    for (int i = 0; i < 8; ++i)
      files.items.emplace_back(Value("head" + std::to_string(i) + "/best.pt"), Value(Bytes{random_bytes(bytes_part / 8)}));
    payload.items.emplace_back(Value("files"), Value(std::move(files)));
    Dict sd;
    sd.ordered_dict = true;
    for (int i = 0; i < 16; ++i) {
      auto st = std::make_shared<Storage>();
      st->dtype = DType::Float32;
      st->bytes = random_bytes(tensor_part / 16);
      TensorValue t;
      t.shape = {static_cast<int64_t>(st->bytes.size() / 4)};
      t.stride = {1};
      t.storage = std::move(st);
      sd.items.emplace_back(Value("layer" + std::to_string(i) + ".weight"), Value(std::move(t)));
    }
    payload.items.emplace_back(Value("state_dict"), Value(std::move(sd)));

    long base_kb = status_kb("VmRSS:");
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    weights::save(Value(std::move(payload)), path);
    write_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long peak_kb = status_kb("VmHWM:");
    print_out(fmt("payload %.0f MB (%.0f MB bytes, %.0f MB tensors)", mb(total), mb(bytes_part), mb(tensor_part)));
    print_out(fmt("file    %.0f MB", mb(static_cast<double>(std::filesystem::file_size(path)))));
    print_out(fmt("write   %.2f s  %.0f MB/s", write_s, mb(total) / write_s));
    print_out(fmt("write   peak RSS %.0f MB (payload held: %.0f MB; extra %.0f MB)", peak_kb / 1024.0, base_kb / 1024.0,
                  (peak_kb - base_kb) / 1024.0));
  }
  long before_kb = status_kb("VmRSS:");
  reset_peak();
  auto t0 = std::chrono::steady_clock::now();
  Value back = weights::load(path);
  read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long peak_kb = status_kb("VmHWM:");
  long after_kb = status_kb("VmRSS:");
  print_out(fmt("read    %.2f s  %.0f MB/s", read_s, mb(total) / read_s));
  print_out(fmt("read    peak RSS %.0f MB over %.0f MB before; values held after: %.0f MB", peak_kb / 1024.0,
                before_kb / 1024.0, (after_kb - before_kb) / 1024.0));
  print_out(fmt("read    peak extra / payload = %.2f (values + at most one more copy: <= 2.0)",
                static_cast<double>(peak_kb - before_kb) / (total / 1024.0)));
  std::filesystem::remove(path);
  return 0;
}
