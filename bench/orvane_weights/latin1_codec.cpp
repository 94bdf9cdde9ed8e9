// Throughput of the latin-1 text codec of bytes values on its own, into warm
// buffers (no page faults), for random bytes (half of them high: the worst
// case), ASCII, and a mix of 4 KiB runs of each. Best of five runs.
//
//   bench_latin1_codec [mb=64]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "../bench_args.h"
#include "common/output.h"
#include "weights/latin1.h"

using namespace orvane;
using namespace orvane::weights;

namespace {

template <typename F>
double best_seconds(F&& f) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[mb=64]");
  args.at_most(1);
  const size_t n = args.integer<size_t>(1, "mb", 64, 1, size_t{1} << 20) << 20;
  std::mt19937_64 rng(3);
  const char* names[] = {"random", "ascii", "mixed runs"};
  for (int kind = 0; kind < 3; ++kind) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t r = rng();
      if (kind == 1 || (kind == 2 && (i >> 12) % 2)) r &= 0x7F7F7F7F7F7F7F7Full;
      std::memcpy(&bytes[i], &r, 8);
    }
    std::string text(utf8_size_of_latin1(bytes), '\0');
    std::string back(n, '\0');
    size_t counted = 0;
    bool ok = true;
    double size_s = best_seconds([&] { counted = utf8_size_of_latin1(bytes); });
    double enc_s = best_seconds([&] { latin1_to_utf8(bytes, text.data()); });
    double count_s = best_seconds([&] { counted = latin1_size_of_utf8(text); });
    double dec_s = best_seconds([&] { ok = utf8_to_latin1(text, back.data(), back.size()); });
    if (!ok || back != bytes || counted != n) {
      print_err("round trip failed");
      return 1;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "%-10s: %.0f MB -> text %.0f MB | size %6.0f MB/s  encode %6.0f MB/s | count %6.0f MB/s  decode %6.0f "
                  "MB/s (of text)",
                  names[kind], n / 1e6, text.size() / 1e6, n / 1e6 / size_s, n / 1e6 / enc_s, text.size() / 1e6 / count_s,
                  text.size() / 1e6 / dec_s);
    print_out(line);
  }
  return 0;
}
