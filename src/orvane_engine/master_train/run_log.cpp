// The run log and its channel. `log` is the one sink of every line a run
// writes; the channel it writes through belongs to the run in progress
// (the caller's callable, or the console and the master log), so it is the
// one piece of module state the run keeps: outside a run `log` only prints.
#include <cerrno>
#include <cstdio>

#include "common/os_error.h"
#include "common/output.h"
#include "orvane_engine/master_train/master_train_detail.h"

namespace orvane::master_train {

namespace {

struct Channel {
  LogFn log_fn;
  std::FILE* log_file = nullptr;
};
Channel g_channel;

}  // namespace

void log(const std::string& msg) {
  if (g_channel.log_fn) {
    g_channel.log_fn(msg);
    return;
  }
  print_out(msg);
  if (g_channel.log_file != nullptr) {
    // A master log that cannot be written (a full disk) fails the caller,
    // as any failed write does; line-buffered: each line reaches the file now.
    errno = 0;
    const bool ok = std::fwrite(msg.data(), 1, msg.size(), g_channel.log_file) == msg.size() &&
                    std::fputc('\n', g_channel.log_file) != EOF && std::fflush(g_channel.log_file) == 0;
    if (!ok) {
      const int err = errno != 0 ? errno : EIO;
      std::clearerr(g_channel.log_file);
      throw_os_error(err);
    }
  }
}

namespace detail {

void log_to(const LogFn& log_fn) { g_channel.log_fn = log_fn; }

void open_master_log(const std::string& path) {
  g_channel.log_file = std::fopen(path.c_str(), "wb");
  if (g_channel.log_file == nullptr) throw_os_error(errno, path);
}

void end_run_log() {
  if (g_channel.log_file != nullptr) {
    std::fclose(g_channel.log_file);
    g_channel.log_file = nullptr;
  }
  g_channel = Channel{};
}

}  // namespace detail

}  // namespace orvane::master_train
