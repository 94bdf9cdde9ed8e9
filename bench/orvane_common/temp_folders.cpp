// What holding temporary folders costs: the first one of a fresh process
// (which sweeps the temporary folder once), the first one of a process
// forked from one that holds something (which has swept already), and each
// make+remove, on a given number of threads at once. Each round is a new
// process; medians of the rounds in milliseconds / microseconds.
//
//   bench_temp_folders [threads=1] [rounds=40] [items=200]
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "common/temp_folders.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int g_pipe = -1;  // where a forked round writes its figure

// Runs `fn` in a forked process and returns the figure it wrote back.
template <typename Fn>
double in_child(Fn fn) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    g_pipe = pipe_fds[1];
    const double got = fn();
    (void)!::write(pipe_fds[1], &got, sizeof got);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double got = -1;
  if (::read(pipe_fds[0], &got, sizeof got) != sizeof got) got = -1;
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

// Closes every descriptor above stderr but the figure's pipe: the process
// keeps nothing of its parent's.
void fresh_process() {
  if (g_pipe > 3) ::syscall(SYS_close_range, 3, g_pipe - 1, 0);
  ::syscall(SYS_close_range, g_pipe + 1, ~0U, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  namespace tf = orvane::temp_folders;
  bench::Args args(argc, argv, "[threads=1] [rounds=40] [items=200]");
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int rounds = args.integer(2, "rounds", 40, 1, 100000);
  const int items = args.integer(3, "items", 200, 1, 1000000);

  std::vector<double> fresh, forked, each;
  for (int r = 0; r < rounds; ++r) {
    fresh.push_back(in_child([] {
      fresh_process();  // nothing inherited: a process of its own
      const double t0 = now();
      tf::remove(tf::make("orvane_bench_"));
      return now() - t0;
    }));
  }
  // A parent that holds something, whose forked children make their first.
  const double parent_figure = in_child([&] {
    fresh_process();
    const std::string held = tf::make("orvane_bench_");
    for (int r = 0; r < rounds; ++r) {
      forked.push_back(in_child([] {
        const double t0 = now();
        tf::remove(tf::make("orvane_bench_"));
        return now() - t0;
      }));
    }
    tf::remove(held);
    return median(forked);
  });
  for (int r = 0; r < std::max(1, rounds / 8); ++r) {
    each.push_back(in_child([&] {
      fresh_process();
      tf::remove(tf::make("orvane_bench_"));
      const double t0 = now();
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (int i = 0; i < items; ++i) tf::remove(tf::make("orvane_bench_"));
        });
      }
      for (auto& th : pool) th.join();
      return (now() - t0) / items;
    }));
  }
  std::printf("temp_folders: %d threads, %d rounds\n", threads, rounds);
  std::printf("first item of a fresh process      median %.2f ms\n", median(fresh) * 1e3);
  std::printf("first item of a forked child       median %.2f ms\n", parent_figure * 1e3);
  std::printf("make+remove, each thread's         median %.1f us\n", median(each) * 1e6);
  return 0;
}
