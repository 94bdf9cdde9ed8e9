// Today's polyline decoder (decode_polylines of the built library) against
// the same decoder at an earlier revision, side by side in one program, on
// the clean map of bench_decoders: side x side (2048 by default), 12 straight
// strokes 5 px wide at 0.9 on zeros. Target: today's decoder within 1.5x the
// earlier one's median time, on a quiet machine and on a busy one.
//
//   compare_polylines [threads=1] [side=2048] [calls=7]
//
// compare_polylines.sh builds this program (the earlier decoder comes from
// the repository's history, see baseline_decoder.cpp) and runs it; it is not
// part of the CMake build.
//
// The map is built once; each decoder then runs in a process of its own,
// forked from the program, so that neither's memory handling changes the
// other's: in one process, memory one decoder hands back to the system
// decides whether the other's next allocations get fresh pages. After two
// warm-up calls each, the program has them called alternately, one call at a
// time (today's first), `calls` times each, so that a change in the
// machine's load falls on both. With one thread both processes run on the
// one CPU the program started on (its caches, its neighbours' load): left
// free, each would be placed on a CPU of its own, and two CPUs of a shared
// machine differ by more than the decoders do. Each call is measured alone in its process:
// wall time, CPU time, minor page faults (fresh pages the call touched:
// memory handed back to the system by an earlier call and mapped again) and
// involuntary context switches (how often the call was preempted), all from
// getrusage(RUSAGE_SELF) around the call. The records a call returns are
// dropped inside its measurement, for both decoders. The verdict compares
// the two calls of each round (see main).
#include <ATen/Parallel.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../../bench_args.h"
#include "../clean_map.h"
#include "baseline_decoder.h"
#include "orvane_infer/postprocess/postprocess.h"

namespace {

constexpr double kTargetRatio = 1.5;  // today / baseline, median times
constexpr int kWarmupCalls = 2;
const std::vector<std::string> kOneClass{"a"};

struct Call {
  double ms = 0;
  double cpu_ms = 0;
  long faults = 0;
  long preempted = 0;
  polyline_baseline::Lines found;
};

double cpu_ms(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

template <typename Decode>
Call measure(Decode&& decode) {
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const polyline_baseline::Lines found = decode();
  const auto t1 = std::chrono::steady_clock::now();
  ::getrusage(RUSAGE_SELF, &after);
  Call c;
  c.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  c.cpu_ms = cpu_ms(after) - cpu_ms(before);
  c.faults = after.ru_minflt - before.ru_minflt;
  c.preempted = after.ru_nivcsw - before.ru_nivcsw;
  c.found = found;
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  double min_ms = 0, median_ms = 0, median_cpu_ms = 0;
  double median_faults = 0;
  long min_faults = 0, max_faults = 0;
  double median_preempted = 0;
  polyline_baseline::Lines found;
  bool steady = true;  // every call returned the same lines
};

Summary summarise(const std::vector<Call>& calls) {
  std::vector<double> ms, cpu, faults, preempted;
  Summary s;
  s.found = calls.front().found;
  s.min_faults = s.max_faults = calls.front().faults;
  for (const Call& c : calls) {
    ms.push_back(c.ms);
    cpu.push_back(c.cpu_ms);
    faults.push_back(static_cast<double>(c.faults));
    preempted.push_back(static_cast<double>(c.preempted));
    s.min_faults = std::min(s.min_faults, c.faults);
    s.max_faults = std::max(s.max_faults, c.faults);
    s.steady = s.steady && c.found.lines == s.found.lines && c.found.vertices == s.found.vertices;
  }
  s.min_ms = *std::min_element(ms.begin(), ms.end());
  s.median_ms = median(ms);
  s.median_cpu_ms = median(cpu);
  s.median_faults = median(faults);
  s.median_preempted = median(preempted);
  return s;
}

// "load 1.23 0.98 0.50, 9/512 running": the load averages and the tasks
// running at this instant.
std::string load_text() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen, running;
  if (!(f >> one >> five >> fifteen >> running)) return "load n/a";
  return "load " + one + " " + five + " " + fifteen + ", " + running + " running";
}

// A decoder in a forked process of its own. Each byte written to `command`
// asks for one call; the process answers with that call's Call on `reply`.
// It warms up before its first answer and ends when `command` closes.
struct Worker {
  const char* name;
  pid_t pid = -1;
  int command = -1;
  int reply = -1;
};

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool read_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The program's ends of the pipes of the processes started so far: a process
// started later closes its copies, or an earlier one would never see its
// command pipe close.
std::vector<int> g_program_ends;

Worker start_worker(const char* name, int threads, const std::function<polyline_baseline::Lines()>& decode) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    for (const int fd : g_program_ends) ::close(fd);
    int code = 0;
    try {
      // Thread pools are set up after the fork, in the process that uses them.
      at::set_num_threads(threads);
      cv::setNumThreads(threads);
      bool warm = false;
      char c;
      while (read_all(to_child[0], &c, 1)) {
        if (!warm) {
          for (int i = 0; i < kWarmupCalls; ++i) decode();
          warm = true;
        }
        const Call call = measure(decode);
        if (!write_all(from_child[1], &call, sizeof call)) break;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s decoder failed: %s\n", name, e.what());
      code = 1;
    }
    ::_exit(code);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  g_program_ends.push_back(to_child[1]);
  g_program_ends.push_back(from_child[0]);
  return {name, pid, to_child[1], from_child[0]};
}

Call call_worker(const Worker& w) {
  const char c = 'c';
  Call call;
  if (!write_all(w.command, &c, 1) || !read_all(w.reply, &call, sizeof call)) {
    std::fprintf(stderr, "the %s decoder's process ended early\n", w.name);
    std::exit(1);
  }
  return call;
}

void stop_worker(const Worker& w) {
  ::close(w.command);
  ::close(w.reply);
  int status = 0;
  ::waitpid(w.pid, &status, 0);
}

// Each call's milliseconds and fresh pages, in the order of the calls.
void print_calls(const char* name, const std::vector<Call>& calls) {
  std::printf("%-9s ms:", name);
  for (const Call& c : calls) std::printf(" %.1f", c.ms);
  std::printf("\n%-9s faults:", "");
  for (const Call& c : calls) std::printf(" %ld", c.faults);
  std::printf("\n");
}

void print_row(const char* name, const Summary& s, double page_mb) {
  std::printf("%-9s %8.2f %9.2f %8.2f %9.0f %7.1f %5ld-%-6ld %8.1f %6zu %9zu%s\n", name, s.min_ms, s.median_ms,
              s.median_cpu_ms, s.median_faults, s.median_faults * page_mb, s.min_faults, s.max_faults,
              s.median_preempted, s.found.lines, s.found.vertices, s.steady ? "" : "  (varied between calls)");
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [side=2048] [calls=7]");
  args.at_most(3);
  const int threads = args.integer(1, "threads", 1, 1, 1024);
  const int side = args.integer(2, "side", 2048, 32, 32768);
  const int calls = args.integer(3, "calls", 7, 1, 100000);
  using orvane::postprocess::make_probability_map;
  using orvane::postprocess::ProbabilityMap;
  const ProbabilityMap map = make_probability_map(1, side, side);
  cv::Mat channel = map.channel(0);
  bench::clean_strokes(channel);

  const auto today = [&] {
    const auto found = orvane::postprocess::decode_polylines(map, kOneClass, side, side);
    polyline_baseline::Lines out;
    out.lines = found.size();
    for (const auto& d : found) out.vertices += d.points.size();
    return out;
  };
  const auto baseline = [&] { return polyline_baseline::decode(channel); };

  cpu_set_t allowed;
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
  std::printf("Polyline decoder, today (built library) vs baseline (%s)\n", polyline_baseline::revision());
  std::printf("map: %d x %d, 12 strokes 5 px wide at 0.9 on zeros; threads %d; each decoder in its own process, "
              "%d warm-up + %d calls each, alternated\n",
              side, side, threads, kWarmupCalls, calls);
  std::printf("machine: %ld cores online, %d usable by this process; %s\n", ::sysconf(_SC_NPROCESSORS_ONLN), usable,
              load_text().c_str());
  // The decoders' processes inherit the program's CPUs.
  const int cpu = ::sched_getcpu();
  if (threads == 1 && cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) std::printf("both decoders run on CPU %d\n", cpu);
  } else {
    std::printf("both decoders run on the program's %d CPUs\n", usable);
  }
  std::fflush(stdout);

  // Each process warms up before its first measured call.
  const Worker wa = start_worker("today's", threads, today);
  const Worker wb = start_worker("baseline", threads, baseline);
  std::vector<Call> a, b;
  for (int i = 0; i < calls; ++i) {
    a.push_back(call_worker(wa));
    b.push_back(call_worker(wb));
  }
  stop_worker(wa);
  stop_worker(wb);
  const Summary sa = summarise(a), sb = summarise(b);

  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  std::printf("after:   %s\n\n", load_text().c_str());
  std::printf("%-9s %8s %9s %8s %9s %7s %12s %8s %6s %9s\n", "decoder", "min ms", "median ms", "cpu ms", "faults",
              "MB", "faults range", "preempt", "lines", "vertices");
  print_row("today", sa, page_mb);
  print_row("baseline", sb, page_mb);
  std::printf("(per call; cpu ms, faults, MB of fresh pages and preemptions are medians)\n\n");
  print_calls("today", a);
  print_calls("baseline", b);
  std::printf("\n");

  // The verdict takes the median of each round's ratio: the two calls of a
  // round run back to back, so a change of the machine's load between rounds
  // (other work starting or ending) leaves it alone.
  std::vector<double> rounds;
  for (int i = 0; i < calls; ++i) rounds.push_back(a[i].ms / b[i].ms);
  const double ratio = median(rounds);
  std::printf("today / baseline: %.2fx (median of the rounds' ratios); %.2fx of the medians, %.2fx of the minima\n",
              ratio, sa.median_ms / sb.median_ms, sa.min_ms / sb.min_ms);
  std::printf("target: today's decoder within %.1fx the baseline's time: %s\n", kTargetRatio,
              ratio <= kTargetRatio ? "met" : "MISSED");
  if (sa.found.lines != sb.found.lines || sa.found.vertices != sb.found.vertices)
    std::printf("note: the decoders return different lines (%zu and %zu, %zu and %zu vertices)\n", sa.found.lines,
                sb.found.lines, sa.found.vertices, sb.found.vertices);
  return 0;
}
