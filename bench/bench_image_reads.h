// One read of an image from outside (images::read_image) measured in a
// process of its own, for the benches of what decoding a file costs: a file
// that asks for too much can only end its own child. The bench runs itself
// again with `--read <path>` (read_one is that child's side) and reads back
// the time, the rise of the peak resident size and of the peak address
// space, and what the read gave.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace bench
