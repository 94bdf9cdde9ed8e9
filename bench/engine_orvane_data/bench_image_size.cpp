// Times header-only image sizes over generated files of every format they
// read, as a dataset load reads them (read_image_size) and as an image
// decode is bounded (the decoders' rule): each file opened and its header
// read once per pass, the files shared out over threads. Prints the time per
// file for each format and for the whole set, by both.
// Usage: bench_image_size [threads=1] [files_per_format=500] [passes=5]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "common/image_header.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace {

namespace fs = std::filesystem;

// Emits the low byte first and drops bits above the sixteenth, so le16(1920), 0x0780, gives 80 07.
// The braces build the string from a list of chars, which keeps zero bytes that a C string would
// end at.
std::string le16(unsigned v) { return std::string{char(v & 255), char((v >> 8) & 255)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string be16(unsigned v) { return std::string{char((v >> 8) & 255), char(v & 255)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

// Bitwise CRC-32 as PNG uses it: the register starts as all ones and is inverted on return. No
// table is needed, since it runs once over a short header before the timing.
uint32_t crc32(const std::string& bytes) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a one bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The length field counts its own two bytes but not the marker, so a 65-byte table is written with
// length 67. A body over 65533 bytes would wrap the 16-bit field.
std::string jpeg_seg(unsigned marker, const std::string& body) {
  return std::string{char(0xff), char(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
}

// Headers as cameras and tools write them, followed by filler for the pixels.
struct Format {
  // Serves as the file name prefix and the printed label, and main compares it with "gif" to leave
  // that format out of the bound runs.
  const char* name;
  std::string bytes;
};

std::vector<Format> formats() {
  const std::string pixels(4096, '\x55');
  // The explicit length 6 keeps the two zero bytes after "Exif", which a plain literal would lose.
  // The 400 zeros make the segment longer, so a reader has more to step over before the frame
  // header.
  const std::string exif = std::string("Exif\0\0", 6) + "MM" + be16(42) + be32(8) + std::string(400, '\0');
  // The size sits behind four segments: 2 bytes of start marker, 18, 418 and twice 69 put the 0xc0
  // frame header at offset 576. A reader must follow the segment lengths to get there. In that
  // header the height, 1080, comes before the width, 1920.
  const std::string jpeg = std::string{char(0xff), char(0xd8)} +
                           jpeg_seg(0xe0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14)) +
                           jpeg_seg(0xe1, exif) + jpeg_seg(0xdb, std::string(65, '\x01')) +
                           jpeg_seg(0xdb, std::string(65, '\x02')) +
                           jpeg_seg(0xc0, std::string(1, char(8)) + be16(1080) + be16(1920) +
                                              std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10)) +
                           jpeg_seg(0xc4, std::string(17, '\0')) + jpeg_seg(0xc4, "\x10" + std::string(16, '\0')) +
                           jpeg_seg(0xda, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10)) + pixels;
  // The chunk type is kept with the data because the PNG checksum covers both. The length written
  // before it, 13, counts only the data: 4 + 4 + 5.
  const std::string ihdr = "IHDR" + be32(1920) + be32(1080) + std::string("\x08\x02\x00\x00\x00", 5);
  const std::string png = "\x89PNG\r\n\x1a\n" + be32(13) + ihdr + be32(crc32(ihdr)) + be32(4096) + "IDAT" + pixels;
  // The pixels start at 54, after a 14-byte file header and a 40-byte info header. Width is at
  // offset 18 and height at 22, both little-endian.
  const std::string bmp = "BM" + le32(54 + 4096) + le32(0) + le32(54) + le32(40) + le32(1920) + le32(1080) + le16(1) +
                          le16(24) + le32(0) + le32(4096) + le32(2835) + le32(2835) + le32(0) + le32(0) + pixels;
  const std::string gif = "GIF89a" + le16(640) + le16(480) + std::string("\xf7\x00\x00", 3) + pixels;
  // The directory starts at offset 8 and holds six 12-byte entries in ascending tag order. With
  // its 2-byte count and 4-byte end link it ends at 8 + 2 + 72 + 4 = 86, the strip offset stored
  // under tag 273. Adding an entry means changing both the count and that offset.
  const std::string tiff = "II" + le16(42) + le32(8) + le16(6) + le16(256) + le16(3) + le32(1) + le32(1920) +
                           le16(257) + le16(3) + le32(1) + le32(1080) + le16(258) + le16(3) + le32(1) + le32(8) +
                           le16(262) + le16(3) + le32(1) + le32(1) + le16(273) + le16(4) + le32(1) + le32(86) +
                           le16(279) + le16(4) + le32(1) + le32(4096) + le32(0) + pixels;
  // After the 0x2f signature, lossless WebP packs width minus one into the low 14 bits and height
  // minus one into the next 14, here 1919 and 1079.
  const std::string webp = "RIFF" + le32(4 + 8 + 4096) + "WEBPVP8L" + le32(4096) + "\x2f" +
                           le32((1920 - 1) | ((1080 - 1) << 14)) + pixels;
  // The comment line between the magic and the size makes the reader skip it before it can parse
  // the numbers.
  const std::string pnm = "P6\n# by hand\n1920 1080\n255\n" + pixels;
  return {{"jpeg", jpeg}, {"png", png}, {"bmp", bmp}, {"gif", gif}, {"tiff", tiff}, {"webp", webp}, {"pnm", pnm}};
}

// Seconds to size every path once, the paths shared out over `threads`.
// Returns -1 when a file got no size (the bench would time a failure path).
double size_all(const std::vector<std::string>& paths, int threads, bool bound) {
  // Shared work counter: each fetch-and-increment hands an index to exactly one thread, so faster
  // threads take more files and none is sized twice in a pass.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < paths.size(); i = next++) {
        const bool sized = bound ? orvane::images::header_size(paths[i], orvane::images::HeaderRule::Largest).has_value()
                                 : orvane::data::read_image_size(paths[i]).has_value();
        // The flag is only ever set, so threads need no ordering between them, and the pass still
        // runs to its end after a failure.
        if (!sized) failed = true;
      }
    });
  }
  // The workers hold references to this function's locals, so they must be joined before it
  // returns. The time therefore includes starting and joining the threads.
  for (auto& th : pool) th.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return failed ? -1.0 : s;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "[threads=1] [files_per_format=500] [passes=5]");
  args.at_most(3);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int per_format = args.integer(2, "files_per_format", 500, 1, 1000000);
  const int passes = args.integer(3, "passes", 5, 1, 1000);

  // The process id in the name keeps runs going on at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("bench_image_size_" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::vector<std::string>> by_format;
  std::vector<std::string> all;
  const std::vector<Format> fmts = formats();
  for (const Format& f : fmts) {
    std::vector<std::string> paths;
    for (int i = 0; i < per_format; ++i) {
      std::string p = (dir / (std::string(f.name) + "_" + std::to_string(i))).string();
      // The temporary stream is closed at the end of this statement, so each file is written out
      // before any timing begins.
      std::ofstream(p, std::ios::binary) << f.bytes;
      paths.push_back(p);
    }
    // Copies the paths into the full list before the move below empties this vector.
    all.insert(all.end(), paths.begin(), paths.end());
    by_format.push_back(std::move(paths));
  }

  std::printf("threads %d, %d files per format, best of %d passes\n", threads, per_format, passes);
  int status = 0;
  // The decoders read no GIF: it has no bound.
  auto report = [&](const char* name, const std::vector<std::string>& paths, const std::vector<std::string>& bounded) {
    for (const bool bound : {false, true}) {
      // Skips the bound run for a format without bounded files, which would otherwise divide by a
      // count of zero.
      if (bound && bounded.empty()) continue;
      double best = 1e30;
      for (int p = 0; p < passes; ++p) {
        double s = size_all(bound ? bounded : paths, threads, bound);
        // A failed pass ends this run and prints no rate, but the remaining formats are still
        // measured. The status carries the failure to the exit code.
        if (s < 0) {
          std::printf("%-6s %-7s a file got no size\n", name, bound ? "bound" : "readers");
          status = 1;
          best = -1;
          break;
        }
        best = std::min(best, s);
      }
      if (best < 0) continue;
      // Both figures come from the fastest pass: 500 files in 0.01 s print as 20.00 us per file
      // and 50000 files/s.
      std::printf("%-6s %-7s %8.2f us per file  %10.0f files/s\n", name, bound ? "bound" : "readers",
                  best * 1e6 / static_cast<double>((bound ? bounded : paths).size()),
                  static_cast<double>((bound ? bounded : paths).size()) / best);
    }
  };
  std::vector<std::string> all_bounded;
  for (size_t k = 0; k < fmts.size(); ++k) {
    const bool gif = std::string(fmts[k].name) == "gif";
    report(fmts[k].name, by_format[k], gif ? std::vector<std::string>{} : by_format[k]);
    if (!gif) all_bounded.insert(all_bounded.end(), by_format[k].begin(), by_format[k].end());
  }
  // The two totals cover different sets: at 500 files per format, the readers take 3500 files and
  // the bound 3000.
  report("all", all, all_bounded);
  fs::remove_all(dir);
  return status;
}
