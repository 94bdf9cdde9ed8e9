// The run log and its channel. `log` is the one sink of every line a run
// writes; the channel it writes through belongs to the run in progress
// (the caller's callable, or the console and the master log), so it is the
// one piece of module state the run keeps: outside a run `log` only prints.
#include "common/files.h"
#include "common/output.h"
#include "orvane_engine/master_train/master_train_detail.h"

namespace orvane::master_train {

namespace {

struct Channel {
  LogFn log_fn;
  files::GrowingFile log_file;
};
Channel g_channel;

}  // namespace

void log(const std::string& msg) {
  if (g_channel.log_fn) {
    g_channel.log_fn(msg);
    return;
  }
  print_out(msg);
  // A master log that cannot be written (a full disk) fails the caller, as
  // any failed write does, naming the file; each line reaches it now.
  if (g_channel.log_file.is_open()) g_channel.log_file.write(msg + "\n");
}

namespace detail {

void log_to(const LogFn& log_fn) { g_channel.log_fn = log_fn; }

void open_master_log(const std::string& path) { g_channel.log_file = files::GrowingFile(path, /*append=*/false); }

void close_master_log() { g_channel.log_file.close(); }

void end_run_log() {
  // The run is over whatever happens here: a close that fails is not
  // reported over the run's own outcome.
  g_channel = Channel{};
}

}  // namespace detail

}  // namespace orvane::master_train
