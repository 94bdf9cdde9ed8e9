// One read of an image from outside (images::read_image) measured in a
// process of its own, for the benches of what decoding a file costs: a file
// that asks for too much can only end its own child. The bench runs itself
// again with `--read <path>` (read_one is that child's side) and reads back
// the time, the rise of the peak resident size and of the peak address
// space, and what the read gave. Also the pictures such benches encode,
// and the table of reads they print.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "detector/image_file.h"

extern char** environ;

namespace bench {

struct Read {
  double seconds = 0;
  long peak_rise_mb = 0;     // resident
  long address_rise_mb = 0;  // address space: what was allocated, touched or not
  std::string result;
};

// The child's side: one read_image of `path`, its time, the rise of the
// peak resident size and of the peak address space over their sizes before
// (a fresh process: no heap freed by the parent serves it unseen) and what
// it gave, on one line.
inline int read_one(const char* path) {
  bench::reset_peak();
  const long before = bench::status_kb("VmRSS:"), address_before = bench::status_kb("VmSize:");
  const auto t0 = std::chrono::steady_clock::now();
  const orvane::images::DecodedImage d = orvane::images::read_image(path);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rise = (bench::status_kb("VmHWM:") - before) / 1024;
  const long address_rise = (bench::status_kb("VmPeak:") - address_before) / 1024;
  const std::string what = d ? std::to_string(d.image.cols) + " x " + std::to_string(d.image.rows) + " decoded"
                             : "not decoded: " + d.reason;
  std::printf("%f %ld %ld %s\n", s, rise, address_rise, what.c_str());
  return 0;
}

// One read of `path` by this program run again, stopped after `seconds`.
inline Read read_in_child(const std::string& path, int seconds) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0, 0, "no pipe"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = "/proc/self/exe", flag = "--read", file = path;
  char* argv[] = {self.data(), flag.data(), file.data(), nullptr};
  pid_t pid = -1;
  std::fflush(nullptr);
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Read r;
  if (spawned != 0) {
    ::close(fds[0]);
    r.result = "cannot start a child";
    return r;
  }
  std::string got;
  struct pollfd p = {fds[0], POLLIN, 0};
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const auto spent = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const int left = seconds * 1000 - static_cast<int>(spent);
    if (left <= 0 || ::poll(&p, 1, left) == 0) {
      ::kill(pid, SIGKILL);
      r.result = "stopped after " + std::to_string(seconds) + " s";
      r.seconds = seconds;
      break;
    }
    char buf[1024];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (r.result.empty()) {
    char what[1024] = "";
    if (std::sscanf(got.c_str(), "%lf %ld %ld %1023[^\n]", &r.seconds, &r.peak_rise_mb, &r.address_rise_mb, what) !=
        4) {
      r.result = "the child ended without a result";
    } else {
      r.result = what;
    }
  }
  return r;
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A smooth side x side picture of `type` (noise scaled up), as a camera's
// image compresses rather than as noise does.
inline cv::Mat picture(int side, int type) {
  cv::Mat img(side, side, type);
  cv::randu(img, 0, 256);
  cv::Mat smooth;
  cv::resize(img(cv::Rect(0, 0, std::max(1, side / 16), std::max(1, side / 16))), smooth, img.size(), 0, 0,
             cv::INTER_LINEAR);
  return smooth;
}

// `img` as OpenCV's writer for `ext` writes it.
inline std::string encode(const char* ext, const cv::Mat& img, const std::vector<int>& params = {}) {
  std::vector<uchar> buf;
  cv::imencode(ext, img, buf, params);
  return {buf.begin(), buf.end()};
}

// A file to read, and what the bench calls it.
struct File {
  std::string name;
  std::string bytes;
};

// Each of `files` written into a folder of its own under the temporary
// folder (`prefix` and this process's id), read `repeats` times, each in a
// child stopped after `seconds`, and the best read printed on a line whose
// name column is `name_width` wide; the folder is removed at the end.
inline void print_reads(const std::string& prefix, const std::vector<File>& files, int repeats, int seconds,
                        int name_width) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int k = 0;
  for (const File& f : files) {
    const std::filesystem::path path = dir / ("file" + std::to_string(k++));
    put(path, f.bytes);
    Read best;
    for (int r = 0; r < repeats; ++r) {
      const Read got = read_in_child(path.string(), seconds);
      if (r == 0 || got.seconds < best.seconds) best = got;
    }
    std::printf("  %-*s %9zu B %8.3f s  peak %5ld MB  address %5ld MB  %s\n", name_width, f.name.c_str(),
                f.bytes.size(), best.seconds, best.peak_rise_mb, best.address_rise_mb, best.result.c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace bench
