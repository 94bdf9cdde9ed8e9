// What reading an image from outside (images::read_image) costs for PNG
// and PAM files: a PNG of compressed texts that libpng would inflate and
// keep, ordinary PNGs of a few sizes (with and without a few ordinary text
// chunks and an ICC profile, which are now handed to the decoder without
// them), and PAM files of the forms OpenCV's reader decodes wrongly and of
// one it reads right. Each read runs in a child process of its own, stopped
// after `seconds`; the best of `repeats` reads is shown (time, and the rise
// of the peak resident size and of the peak address space). Run it with
// LD_LIBRARY_PATH naming another build's lib/ folder to measure that
// build's reader with the same files.
//   texts bomb    a 64 x 64 PNG of 250 compressed texts of 7.9 MB each
//   data bomb     a 64 x 64 PNG whose image data go on for 1 GB of zeros
//   cut data bomb the same in one IDAT chunk that declares more bytes than
//                 the file holds
//   zeros past the rows
//                 a 5.2 MB PNG of 1024 x 1024 noise whose image data go on
//                 with zeros, within what deflate makes of its rows
//
//   bench_image_png_pam [threads=1] [repeats=3] [seconds=300]
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "../../tests/cpp/crafted_png.h"
#include "../bench_args.h"
#include "../bench_image_reads.h"
#include "../bench_memory.h"
#include "detector/image_file.h"


namespace {

using crafted_png::be32;
using crafted_png::chunk;
using crafted_png::deflated;

// A 64 x 64 grey PNG whose deflate stream goes on for `extra` zero bytes
// past its rows; its one IDAT chunk whole, or declaring `missing` bytes
// more than the file holds (and nothing after it).
std::string data_bomb(size_t extra, size_t missing = 0) {
  std::string raw;
  for (int y = 0; y < 64; ++y) {
    raw.push_back('\0');
    raw.append(64, static_cast<char>(y));
  }
  const std::string data = crafted_png::deflated_then_zeros(raw, extra, 9);
  std::string ihdr = be32(64);
  ihdr += be32(64);
  ihdr.append("\x08\x00\x00\x00\x00", 5);
  std::string head("\x89PNG\r\n\x1a\n", 8);
  head += chunk("IHDR", ihdr);
  if (missing > 0) return head + be32(static_cast<uint32_t>(data.size() + missing)) + "IDAT" + data;
  return head + chunk("IDAT", data) + chunk("IEND", "");
}

// A side x side RGB PNG of noise whose deflate stream goes on past its rows
// with zeros, as many as keep its data within what deflate makes of its
// rows: `bytes` in all.
std::string zeros_past_rows(int side, size_t bytes) {
  cv::Mat img(side, side, CV_8UC3);
  cv::randu(img, 0, 256);
  std::string raw;
  for (int y = 0; y < side; ++y) raw += std::string(1, '\0') + std::string(img.ptr<char>(y), static_cast<size_t>(side) * 3);
  const size_t rows = crafted_png::deflated_then_zeros(raw, 0, 9).size();
  const size_t sample = size_t{64} << 20;
  const size_t ratio = sample / crafted_png::deflated_then_zeros("", sample, 9).size();
  const std::string data = crafted_png::deflated_then_zeros(raw, (bytes - rows) * ratio, 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(static_cast<uint32_t>(side)) + be32(static_cast<uint32_t>(side)) +
                           std::string("\x08\x02\x00\x00\x00", 5)) +
         chunk("IDAT", data) + chunk("IEND", "");
}

using bench::picture;

std::string png_of(const cv::Mat& img) { return bench::encode(".png", img); }

// `png` with `chunks` right after its header (IHDR: 8 + 25 bytes).
std::string with_chunks(const std::string& png, const std::string& chunks) {
  return png.substr(0, 33) + chunks + png.substr(33);
}

// A few ordinary ancillary chunks: two texts, a compressed one and an ICC
// profile of 3 kB.
std::string ordinary_chunks() {
  std::string icc(3144, '\0');
  std::memcpy(&icc[0], be32(3144).data(), 4);
  std::memcpy(&icc[12], "mntrRGB XYZ ", 12);
  std::memcpy(&icc[36], "acsp", 4);
  return chunk("tEXt", std::string("Software\0an editor", 18)) +
         chunk("zTXt", std::string("Comment\0\0", 9) + deflated(std::string(2000, 'c'))) +
         chunk("iCCP", std::string("profile\0\0", 9) + deflated(icc));
}

std::string pam(int side, int depth, int maxval, const char* type) {
  std::string s = "P7\nWIDTH " + std::to_string(side) + "\nHEIGHT " + std::to_string(side) + "\nDEPTH " +
                  std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + type + "\nENDHDR\n";
  const size_t n = static_cast<size_t>(side) * side * depth * (maxval > 255 ? 2 : 1);
  s.reserve(s.size() + n);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 37 % 251));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return bench::read_one(argv[2]);
  const bench::Args args(argc, argv, "[threads=1] [repeats=3] [seconds=300]");
  args.at_most(3);
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int repeats = args.integer(2, "repeats", 3, 1, 100);
  const int seconds = args.integer(3, "seconds", 300, 1, 86400);
  cv::setNumThreads(threads);
  const std::string small = png_of(picture(64, CV_8UC3));
  const std::string texts_bomb =
      with_chunks(small, [] {
        const std::string text = chunk("zTXt", std::string("Comment\0\0", 9) + deflated(std::string(7900000, 'a')));
        std::string all;
        for (int k = 0; k < 250; ++k) all += text;
        return all;
      }());
  cv::Mat noise(1024, 1024, CV_8UC3);
  cv::randu(noise, 0, 256);
  std::vector<bench::File> files = {
      {"texts bomb (64 x 64, 250 zTXt of 7.9 MB)", texts_bomb},
      {"data bomb (64 x 64, 1 GB of zeros past its rows)", data_bomb(size_t{1} << 30)},
      {"cut data bomb (64 x 64, IDAT past the file's end)", data_bomb(size_t{1} << 30, 1000)},
      {"zeros past the rows (1024 x 1024 noise, 5.2 MB)", zeros_past_rows(1024, 5200000)},
      {"PNG 1024 x 1024 noise", png_of(noise)},
      {"PNG 64 x 64", small}};
  for (const int side : {512, 2048}) {
    const std::string s = std::to_string(side) + " x " + std::to_string(side);
    const std::string png = png_of(picture(side, CV_8UC3));
    files.push_back({"PNG " + s, png});
    files.push_back({"PNG " + s + " + text, zTXt, iCCP", with_chunks(png, ordinary_chunks())});
    files.push_back({"PNG " + s + " 16-bit", png_of(picture(side, CV_16UC3) * 257)});
  }
  for (const int side : {512, 2048}) {
    const std::string s = std::to_string(side) + " x " + std::to_string(side);
    files.push_back({"PAM " + s + " RGB (OpenCV)", pam(side, 3, 255, "RGB")});
    files.push_back({"PAM " + s + " RGB_ALPHA", pam(side, 4, 255, "RGB_ALPHA")});
    files.push_back({"PAM " + s + " GRAYSCALE_ALPHA 16-bit", pam(side, 2, 65535, "GRAYSCALE_ALPHA")});
  }
  std::printf("threads %d; one read_image each, in a process of its own, best of %d; peak = the rise of the peak "
              "resident size, address = of the peak address space\n",
              threads, repeats);
  bench::print_reads("orvane_bench_png_pam_", files, repeats, seconds, 50);
  return 0;
}
