// The fuzz targets' corpora replayed under AddressSanitizer and UBSan, with
// the targets' own entry files (fuzz/fuzz_*.cpp) standing in for libFuzzer's
// runs: every input of every target goes through the same entry point the
// fuzzer calls.
//
// Inputs run in forked worker processes, one input after another as
// libFuzzer runs them, watched from outside by this parent, which bounds
// each input:
//   time     5 s of the worker's CPU time from the input's start (a busy
//            machine does not stretch it), and 20 s by the clock for an input
//            that waits on something
//   memory   a rise of the worker's resident size over its size at the
//            input's start of at most a base plus a multiple of the input's
//            size (the target's own, sources.cmake), so that a small file
//            that asks for far more than its size fails here as it would
//            take a user's machine at a larger size; and, whatever the
//            input's size, 1024 MB resident at most and no single allocation
//            above 1024 MB (the sanitizer refuses it)
// The parent reads the worker's RSS every few milliseconds and kills an input
// past its bound; the worker checks its own peak (VmHWM, reset at the input's
// start) when the input returns, for a peak too short for the parent to see.
// So that the rise is the input's own, memory earlier inputs freed may serve
// it unseen only up to a point: ASan's quarantine of freed blocks is kept to
// 16 MB (at its default of 256 MB, every input that frees and allocates again
// as it reads would rise by up to 256 MB of memory it no longer holds), and a
// worker whose resident size has grown 32 MB past its start (a full
// quarantine and 16 MB more) ends after its input, a fresh one taking over.
// (A fresh worker costs some 0.3 s, most of it the leak check at the old
// one's exit; at 8 MB, workers were replaced every 20 inputs or so, and the
// COCO corpus took 10 s instead of 1.3.) A freed block is still poisoned, and a use
// soon after the free still seen.
// (On a machine whose memory is slow to first touch, as a fresh virtual
// machine's is at some 50 MB/s, an input runs out of CPU time before it can
// hold 1024 MB: the bounds' check lowers the resident bound with
// --rss-limit-mb to see it trip.)
// An input fails on any sanitizer report, on any exception the entry lets
// escape (a foreign one: the entries catch the project's typed errors only),
// on a harness check, or on a bound exceeded; the report names the target,
// the file, what happened, the worker's output for that input and the
// command that runs it again. Leaks are checked when a worker exits: the
// other inputs of a worker that died on one run again in fresh workers, and
// those of a worker that leaked run again one per worker, so that each
// failure is pinned on its own input.
//
//   fuzz_replay [--jobs N]                        every target over its corpus
//   fuzz_replay [--jobs N] --target NAME PATH...  one target over files or folders
//   fuzz_replay --list
//   fuzz_replay --expect-named [--rss-limit-mb MB] --target NAME PATH...
//       each input must fail as the start of its file name says (time_,
//       memory_, sanitizer_, foreign_, crash_) or pass (clean_): the check of
//       the bounds and of the pinning of each failure on its input.
//   fuzz_replay --measure [--jobs N] [--target NAME PATH...]
//       as above but without the bound in proportion to the input, then each
//       input's size, rise of resident memory, CPU time and bound, and per
//       target the largest rise per MB of input: the figures the bounds in
//       sources.cmake are calibrated on.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/time.h>

#include <cxxabi.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t*, size_t);

#define ORVANE_FUZZ_TARGET(name, corpus, base_mb, per_mb) extern "C" int orvane_fuzz_##name(const uint8_t*, size_t);
#include "replay_targets.inc"
extern "C" int orvane_fuzz_probe(const uint8_t*, size_t);
#undef ORVANE_FUZZ_TARGET

// Defaults of the sanitizers for this program (the environment's options
// come on top): a single allocation above the absolute memory bound is a
// report; the quarantine is small (see the top of this file).
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:max_allocation_size_mb=1024:allocator_may_return_null=0:"
         "quarantine_size_mb=16";
}

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
// The leak check at a worker's exit takes its roots from the globals and
// the blocks the parent made (see main), not from the stack or registers:
// every slot of the stack the exit runs on is scanned, dead ones too, and a
// stale copy of a block's address there (left by the parent before the
// fork, or by an earlier input) hid a leak once the block was recycled.
extern "C" const char* __lsan_default_options() { return "use_stacks=0:use_registers=0"; }

namespace {

struct Target {
  const char* name;
  const char* corpus;  // folder under fuzz/corpus; "" for the bounds' probe
  Entry entry;
  // The rise of the worker's resident size an input may cause: base_mb,
  // and per_mb for each MB of the input (fuzz/sources.cmake).
  int64_t base_mb;
  double per_mb;
};

// The probe's bound is its own: its fixtures are sized for it.
#define ORVANE_FUZZ_TARGET(name, corpus, base_mb, per_mb) {#name, corpus, &orvane_fuzz_##name, base_mb, per_mb},
const Target kTargets[] = {
#include "replay_targets.inc"
    {"probe", "", &orvane_fuzz_probe, 16, 48},
};
#undef ORVANE_FUZZ_TARGET

constexpr double kCpuSeconds = 5;
constexpr double kClockSeconds = 20;
constexpr int64_t kRssLimitMb = 1024;
constexpr int kMaxJobs = 64;
constexpr int kForeignExit = 70;  // a worker's status for an escaped exception
constexpr int kMemoryExit = 71;   // for a peak past the input's bound, seen by the worker itself
constexpr size_t kShownOutput = 16000;
constexpr int64_t kHeldKb = 32768;  // memory a worker may hold past its start into its next input
constexpr double kMiB = 1024.0 * 1024.0;

int64_t g_rss_limit_mb = kRssLimitMb;
bool g_rise_bound = true;  // off for --measure, which calibrates it

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const Target* find_target(const std::string& name) {
  for (const auto& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

struct Input {
  const Target* target;
  std::string file;
  int64_t size = 0;  // bytes
};

double size_mb(const Input& input) { return static_cast<double>(input.size) / kMiB; }

// The rise of resident memory an input may cause, in kB.
int64_t bound_kb(const Input& input) {
  return input.target->base_mb * 1024 + static_cast<int64_t>(input.target->per_mb * size_mb(input) * 1024);
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// "rose 412.0 MB over its start, past its bound of 69.8 MB (64 MB + 48 x its 0.12 MB)".
std::string rise_text(const Input& input, int64_t rise_kb) {
  return "rose " + fixed(rise_kb / 1024.0, 1) + " MB over its start, past its bound of " +
         fixed(bound_kb(input) / 1024.0, 1) + " MB (" + std::to_string(input.target->base_mb) + " MB + " +
         fixed(input.target->per_mb, 0) + " x its " + fixed(size_mb(input), 2) + " MB)";
}

// What the parent and its workers share: an anonymous shared mapping made
// before the workers fork. Workers take the next position of the phase's
// order; each slot tells which input its worker runs (-1 between inputs),
// the worker's resident size when it began (kB), and counts the inputs it
// began, so that the parent sees each start.
struct Shared {
  std::atomic<int64_t> next;
  std::atomic<int64_t> current[kMaxJobs];
  std::atomic<int64_t> base_kb[kMaxJobs];
  std::atomic<int64_t> started[kMaxJobs];
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Per position of a phase's order: the worker that took it, and what the
// input cost when it returned (-1 until then).
struct Taken {
  std::atomic<int32_t> by;
  std::atomic<int64_t> start_kb;  // the worker's resident size at the input's start
  std::atomic<int64_t> rise_kb;
  std::atomic<int64_t> cpu_us;
};

// What each input cost, by input, for --measure.
struct Cost {
  int64_t start_kb = -1;
  int64_t rise_kb = -1;
  int64_t cpu_us = -1;
};

// ---- a worker -------------------------------------------------------------

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in kB, -1 when missing.
int64_t status_kb(const char* field) {
  std::ifstream f("/proc/self/status");
  const size_t n = std::strlen(field);
  for (std::string line; std::getline(f, line);) {
    if (line.compare(0, n, field) == 0) return std::atoll(line.c_str() + n);
  }
  return -1;
}

// Sets the peak (VmHWM) to the current resident size; false when the kernel
// offers no reset.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5" << std::flush;
  return static_cast<bool>(f);
}

int64_t cpu_us_self() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

std::vector<uint8_t> read_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(2);
  }
  return data;
}

// One input, from its start to its checks.
void run_input(Shared& shm, Taken& taken, int slot, int64_t index, const Input& input) {
  // The entry sees exactly the file's bytes, in a buffer of that size.
  std::vector<uint8_t> data = read_bytes(input.file);
  // The input's start.
  const int64_t base_kb = status_kb("VmRSS:");
  const bool peak_reset = reset_peak();
  shm.base_kb[slot].store(base_kb);
  shm.current[slot].store(index);
  shm.started[slot].fetch_add(1);
  const int64_t cpu_start = cpu_us_self();
  try {
    input.target->entry(data.data(), data.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception %s: %s\n", demangled(typeid(e).name()).c_str(), e.what());
    std::fflush(nullptr);
    _exit(kForeignExit);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    std::fprintf(stderr, "foreign exception %s\n", t ? demangled(t->name()).c_str() : "of unknown type");
    std::fflush(nullptr);
    _exit(kForeignExit);
  }
  const int64_t peak_kb = status_kb(peak_reset ? "VmHWM:" : "VmRSS:");
  taken.cpu_us.store(cpu_us_self() - cpu_start);
  taken.start_kb.store(base_kb);
  taken.rise_kb.store(peak_kb - base_kb);
  if ((g_rise_bound && peak_kb - base_kb > bound_kb(input)) || peak_kb > g_rss_limit_mb * 1024) {
    std::fprintf(stderr, "memory: %s\n",
                 peak_kb > g_rss_limit_mb * 1024
                     ? ("over " + std::to_string(g_rss_limit_mb) + " MB resident (" +
                        std::to_string(peak_kb / 1024) + " MB at its peak)").c_str()
                     : (rise_text(input, peak_kb - base_kb) + " (its peak, seen when it returned)").c_str());
    std::fflush(nullptr);
    _exit(kMemoryExit);
  }
}

// Runs inputs order[next...] until none is left, or `most` of them, or its
// resident size has grown kHeldKb past its start, then exits: 0,
// kForeignExit when an exception escaped an entry, or kMemoryExit when an
// input's peak went past its bound (the worker stops there). The sanitizers
// end it themselves on a report, and check for leaks at its exit. Its output
// is the log file, emptied at each input's start so that it holds the
// current input's output alone. (A worker holding the memory its inputs
// freed would let the next input use it again unseen; a fresh worker
// takes over instead.)
[[noreturn]] void run_worker(Shared& shm, Taken* taken, int slot, const std::vector<Input>& inputs,
                             const std::vector<int64_t>& order, int64_t most, const std::string& log,
                             const std::string& tmp) {
  // What the worker allocates is its own to account for at its exit.
  __lsan_enable();
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || null < 0) _exit(2);
  ::dup2(null, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  ::close(null);
  struct rlimit core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // OpenCV's in-memory reader copies a file-only format's bytes to a file of
  // its own temporary folder (not TMPDIR's): keep those in ours too.
  ::setenv("OPENCV_TEMP_PATH", tmp.c_str(), 1);

  const int64_t start_kb = status_kb("VmRSS:");
  for (int64_t begun = 0; begun < most && status_kb("VmRSS:") <= start_kb + kHeldKb; ++begun) {
    const int64_t pos = shm.next.fetch_add(1);
    if (pos >= static_cast<int64_t>(order.size())) break;
    taken[pos].by.store(::getpid());
    const int64_t index = order[static_cast<size_t>(pos)];
    std::fflush(nullptr);
    if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) _exit(2);
    run_input(shm, taken[pos], slot, index, inputs[static_cast<size_t>(index)]);
    shm.current[slot].store(-1);
  }
  std::fflush(nullptr);
  if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) _exit(2);
  std::exit(0);  // exit, not _exit: the leak check runs at exit
}

// ---- the parent -------------------------------------------------------------

struct Worker {
  pid_t pid = 0;
  int slot = 0;
  const std::string* log = nullptr;  // the slot's, made once a phase (no string of a
                                     // worker is freed inside the list of workers)
  int64_t seen_started = 0;    // the slot's count at the last look
  Clock::time_point input_clock;
  double input_cpu = 0;
  std::string killed;          // the bound the parent enforced, if any
  int64_t killed_input = -1;   // the input it was enforced on
  int64_t peak_mb = 0;         // resident size, at the last look before the kill
  int64_t rise_kb = 0;         // its rise over the input's start
};

struct Failure {
  int64_t input;
  std::string kind;  // time, memory, sanitizer, foreign, crash
  std::string what;
  std::string output;
};

int64_t rss_kb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// The process's CPU time (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  for (int k = 3; k < 14; ++k) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Whether a worker's sanitizer is writing a report: the symbols of its
// stack cost memory of their own, and the report is what the run needs
// (the sanitizer ends the worker when it is done).
bool reporting(const std::string& log) {
  const std::string out = read_all(log);
  return has(out, "ERROR: AddressSanitizer") || has(out, "ERROR: LeakSanitizer") || has(out, "runtime error:");
}

// The line of `out` that starts with `prefix` (its last), less the prefix;
// `otherwise` when there is none.
std::string line_after(const std::string& out, const std::string& prefix, const std::string& otherwise) {
  size_t at = out.rfind(prefix);
  if (at == std::string::npos) return otherwise;
  at += prefix.size();
  return out.substr(at, out.find('\n', at) - at);
}

// What ended a worker that did not end cleanly.
Failure judge(const Worker& w, const Input& in, int64_t input, int status) {
  Failure f{input, "", "", read_all(*w.log)};
  const std::string& out = f.output;
  if (!w.killed.empty()) {
    f.kind = w.killed == "memory" || w.killed == "rise" ? "memory" : "time";
    f.what = w.killed == "memory" ? "over " + std::to_string(g_rss_limit_mb) + " MB resident (" +
                                        std::to_string(w.peak_mb) + " MB seen)"
             : w.killed == "rise" ? rise_text(in, w.rise_kb)
             : w.killed == "cpu"  ? "more than " + std::to_string(static_cast<int>(kCpuSeconds)) + " s of CPU time"
                                  : "still running after " + std::to_string(static_cast<int>(kClockSeconds)) +
                                       " s by the clock";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kForeignExit) {
    f.kind = "foreign";
    f.what = "foreign exception";
    if (const std::string rest = line_after(out, "foreign exception ", ""); !rest.empty()) f.what += " " + rest;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kMemoryExit) {
    f.kind = "memory";
    f.what = line_after(out, "memory: ", "past its memory bound");
  } else if (has(out, "allocation-size-too-big") || has(out, "out-of-memory") || has(out, "allocator is out of memory")) {
    f.kind = "memory";
    f.what = "an allocation above " + std::to_string(kRssLimitMb) + " MB";
  } else if (has(out, "Sanitizer") || has(out, "runtime error:")) {
    f.kind = "sanitizer";
    size_t at = out.find("ERROR: ");
    if (at == std::string::npos) at = out.find("runtime error:");
    f.what = "sanitizer report: " + out.substr(at, out.find('\n', at) - at);
  } else {
    f.kind = "crash";
    f.what = WIFSIGNALED(status) ? std::string("killed by signal ") + strsignal(WTERMSIG(status))
                                 : "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return f;
}

// Inputs a phase could not vouch for: those of workers that died on another
// input before their leak check (to run again as before), and those of
// workers that leaked (to run again one per worker).
struct Unjudged {
  std::vector<int64_t> unchecked, leaked;
};

// Runs `order` (positions into `inputs`) on `jobs` workers, each taking at
// most `most` inputs. Failures pinned on an input are added to `failures`,
// the cost of each input that returned to `costs`.
Unjudged run_phase(const std::vector<Input>& inputs, const std::vector<int64_t>& order, int jobs, int64_t most,
                   const std::string& base, std::vector<Failure>& failures, std::vector<Cost>& costs) {
  auto* shm = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shm == MAP_FAILED) {
    std::perror("fuzz_replay: mmap");
    std::exit(2);
  }
  new (shm) Shared{};
  // The worker that took each position of the order, by process id, and
  // what the input cost.
  const size_t taken_size = std::max<size_t>(order.size(), 1) * sizeof(Taken);
  auto* taken = static_cast<Taken*>(
      ::mmap(nullptr, taken_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (taken == MAP_FAILED) {
    std::perror("fuzz_replay: mmap");
    std::exit(2);
  }
  for (size_t i = 0; i < order.size(); ++i) new (&taken[i]) Taken{{0}, {-1}, {-1}, {-1}};
  Unjudged again;
  std::vector<Worker> workers;
  std::vector<std::string> logs;
  for (int slot = 0; slot < jobs; ++slot) logs.push_back(base + "/worker" + std::to_string(slot) + ".log");
  std::vector<bool> busy(static_cast<size_t>(jobs), false);
  auto remaining = [&] { return shm->next.load() < static_cast<int64_t>(order.size()); };

  while (remaining() || !workers.empty()) {
    for (int slot = 0; slot < jobs && remaining(); ++slot) {
      if (busy[static_cast<size_t>(slot)]) continue;
      Worker w;
      w.slot = slot;
      w.log = &logs[static_cast<size_t>(slot)];
      const std::string tmp = base + "/tmp" + std::to_string(slot);
      std::error_code ec;
      fs::remove_all(tmp, ec);
      fs::create_directories(tmp);
      shm->current[slot].store(-1);
      w.seen_started = shm->started[slot].load();
      std::fflush(nullptr);
      w.pid = ::fork();
      if (w.pid < 0) {
        std::perror("fuzz_replay: fork");
        std::exit(2);
      }
      if (w.pid == 0) run_worker(*shm, taken, slot, inputs, order, most, *w.log, tmp);
      busy[static_cast<size_t>(slot)] = true;
      workers.push_back(std::move(w));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (size_t k = 0; k < workers.size();) {
      Worker& w = workers[k];
      const int64_t started = shm->started[w.slot].load();
      const int64_t current = shm->current[w.slot].load();
      const int64_t base_kb = shm->base_kb[w.slot].load();
      // The worker moved on between the reads: look again next time.
      const bool settled = started == shm->started[w.slot].load();
      if (started != w.seen_started) {
        // A new input began since the last look.
        w.seen_started = started;
        w.input_clock = Clock::now();
        w.input_cpu = cpu_seconds(w.pid);
      }
      int status = 0;
      if (::waitpid(w.pid, &status, WNOHANG) == 0) {
        if (current >= 0 && w.killed.empty() && settled) {
          const int64_t kb = rss_kb(w.pid);
          w.peak_mb = kb / 1024;
          w.rise_kb = kb - base_kb;
          if (kb > g_rss_limit_mb * 1024) w.killed = "memory";
          else if (g_rise_bound && w.rise_kb > bound_kb(inputs[static_cast<size_t>(current)]) &&
                   !reporting(*w.log))
            w.killed = "rise";
          else if (cpu_seconds(w.pid) - w.input_cpu > kCpuSeconds) w.killed = "cpu";
          else if (seconds_since(w.input_clock) > kClockSeconds) w.killed = "clock";
          if (!w.killed.empty()) {
            w.killed_input = current;
            ::kill(w.pid, SIGKILL);
          }
        }
        ++k;
        continue;
      }
      const bool clean = w.killed.empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (!clean) {
        // Read now: the worker may have begun inputs since the look above.
        const int64_t last = w.killed.empty() ? shm->current[w.slot].load() : w.killed_input;
        std::vector<int64_t> ran;  // the inputs this worker began
        for (size_t pos = 0; pos < order.size(); ++pos) {
          if (taken[pos].by.load() == w.pid) ran.push_back(order[pos]);
        }
        if (last >= 0) {
          // Died on an input: that input's failure; the others it ran had
          // no leak check.
          failures.push_back(judge(w, inputs[static_cast<size_t>(last)], last, status));
          for (int64_t i : ran) {
            if (i != last) again.unchecked.push_back(i);
          }
        } else if (ran.size() == 1) {
          failures.push_back(judge(w, inputs[static_cast<size_t>(ran[0])], ran[0], status));
        } else {
          again.leaked.insert(again.leaked.end(), ran.begin(), ran.end());
        }
      }
      busy[static_cast<size_t>(w.slot)] = false;
      workers.erase(workers.begin() + static_cast<ptrdiff_t>(k));
    }
  }
  for (size_t pos = 0; pos < order.size(); ++pos) {
    if (taken[pos].rise_kb.load() < 0) continue;
    costs[static_cast<size_t>(order[pos])] =
        Cost{taken[pos].start_kb.load(), taken[pos].rise_kb.load(), taken[pos].cpu_us.load()};
  }
  ::munmap(taken, taken_size);
  ::munmap(shm, sizeof(Shared));
  std::sort(again.unchecked.begin(), again.unchecked.end());
  std::sort(again.leaked.begin(), again.leaked.end());
  return again;
}

// Regular files under `path` (itself when a file), sorted.
void collect(const std::string& path, std::vector<std::string>& out) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    std::vector<std::string> here;
    for (const auto& e : fs::recursive_directory_iterator(path, ec)) {
      if (e.is_regular_file()) here.push_back(e.path().string());
    }
    std::sort(here.begin(), here.end());
    out.insert(out.end(), here.begin(), here.end());
  } else if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
  } else {
    std::fprintf(stderr, "fuzz_replay: no such file or folder: %s\n", path.c_str());
    std::exit(2);
  }
}

void print_failure(const Input& input, const Failure& f, const char* self) {
  std::printf("FAIL %s %s: %s\n", input.target->name, input.file.c_str(), f.what.c_str());
  std::printf("  again: %s --target %s %s\n", self, input.target->name, input.file.c_str());
  std::string out = f.output.size() > kShownOutput ? f.output.substr(0, kShownOutput) + "\n[cut]\n" : f.output;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) std::printf("  | %s\n", line.c_str());
}

// The kind an input's file name asks for ("clean" passes).
std::string expected_kind(const std::string& file) {
  std::string name = fs::path(file).filename().string();
  return name.substr(0, name.find('_'));
}

// Each input's cost, then per target the largest rise per MB of input
// among its inputs of 64 kB or more (below that the base dominates).
void print_costs(const std::vector<Input>& inputs, const std::vector<Cost>& costs) {
  std::printf("%-12s %10s %9s %9s %9s %7s %9s  %s\n", "target", "kB", "start MB", "rise MB", "MB/MB", "CPU s",
              "bound MB", "file");
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Input& in = inputs[i];
    const Cost& c = costs[i];
    if (c.rise_kb < 0) {
      std::printf("%-12s %10.1f %9s %9s %9s %7s %9.1f  %s\n", in.target->name, in.size / 1024.0, "-", "-", "-", "-",
                  bound_kb(in) / 1024.0, in.file.c_str());
      continue;
    }
    const double rise_mb = c.rise_kb / 1024.0;
    std::printf("%-12s %10.1f %9.1f %9.1f %9.1f %7.2f %9.1f  %s\n", in.target->name, in.size / 1024.0,
                c.start_kb / 1024.0, rise_mb,
                in.size > 0 ? rise_mb / size_mb(in) : 0.0, c.cpu_us / 1e6, bound_kb(in) / 1024.0, in.file.c_str());
  }
  for (const auto& t : kTargets) {
    double most = 0, most_rise = 0, most_cpu = 0;
    const Input* at = nullptr;
    const Input* at_rise = nullptr;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Input& in = inputs[i];
      if (in.target != &t || costs[i].rise_kb < 0) continue;
      const double rise_mb = costs[i].rise_kb / 1024.0;
      most_cpu = std::max(most_cpu, costs[i].cpu_us / 1e6);
      if (rise_mb > most_rise || !at_rise) {
        most_rise = rise_mb;
        at_rise = &in;
      }
      if (in.size >= 64 * 1024 && rise_mb / size_mb(in) > most) {
        most = rise_mb / size_mb(in);
        at = &in;
      }
    }
    if (!at_rise) continue;
    std::printf("%s: largest rise %.1f MB (%s); largest per MB of input (64 kB or more) %s%s; most CPU %.2f s\n",
                t.name, most_rise, at_rise->file.c_str(), at ? fixed(most, 1).c_str() : "-",
                at ? (" (" + at->file + ")").c_str() : "", most_cpu);
  }
}

void usage() {
  std::fputs(
      "usage: fuzz_replay [--jobs N] [--measure]\n"
      "       fuzz_replay [--jobs N] [--measure] [--expect-named] [--rss-limit-mb MB] --target NAME PATH...\n"
      "       fuzz_replay --list\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // What the parent allocates is never a leak, and is among the roots of
  // the workers' leak checks (__lsan_default_options says why the stack is
  // not).
  __lsan_disable();
  int jobs = 4;
  bool expect_named = false;
  bool measure = false;
  const Target* only = nullptr;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--jobs" && i + 1 < argc) {
      jobs = std::clamp(std::atoi(argv[++i]), 1, kMaxJobs);
    } else if (a == "--target" && i + 1 < argc) {
      only = find_target(argv[++i]);
      if (!only) {
        std::fprintf(stderr, "fuzz_replay: unknown target %s (--list names them)\n", argv[i]);
        return 2;
      }
    } else if (a == "--rss-limit-mb" && i + 1 < argc) {
      g_rss_limit_mb = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--expect-named") {
      expect_named = true;
    } else if (a == "--measure") {
      measure = true;
      g_rise_bound = false;
    } else if (a == "--list") {
      for (const auto& t : kTargets) {
        if (*t.corpus) std::printf("%s\t%s/%s\n", t.name, ORVANE_FUZZ_CORPUS, t.corpus);
      }
      return 0;
    } else if (a.starts_with("-")) {
      usage();
    } else {
      paths.push_back(a);
    }
  }
  if ((only == nullptr) != paths.empty() || (expect_named && !only)) usage();
  auto file_size = [](const std::string& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return ec ? int64_t{0} : static_cast<int64_t>(n);
  };

  std::vector<Input> inputs;
  int targets = 0;
  if (only) {
    std::vector<std::string> files;
    for (const auto& p : paths) collect(p, files);
    for (auto& f : files) inputs.push_back({only, f, file_size(f)});
    targets = 1;
  } else {
    for (const auto& t : kTargets) {
      if (!*t.corpus) continue;
      std::vector<std::string> files;
      collect(std::string(ORVANE_FUZZ_CORPUS) + "/" + t.corpus, files);
      for (auto& f : files) inputs.push_back({&t, f, file_size(f)});
      ++targets;
    }
  }

  // The workers' logs and scratch folders live in one folder of the run.
  std::string base = (fs::temp_directory_path() / "orvane_replay_XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("fuzz_replay: mkdtemp");
    return 2;
  }

  const Clock::time_point start = Clock::now();
  std::vector<Failure> failures;
  std::vector<Cost> costs(inputs.size());
  std::vector<int64_t> order(inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  // Each phase pins a failure on every worker that died, so the unchecked
  // inputs get fewer from one phase to the next.
  const auto most = static_cast<int64_t>(inputs.size());
  std::vector<int64_t> leaked;
  while (!order.empty()) {
    Unjudged again = run_phase(inputs, order, jobs, most, base, failures, costs);
    order = std::move(again.unchecked);
    leaked.insert(leaked.end(), again.leaked.begin(), again.leaked.end());
  }
  if (!leaked.empty()) {
    Unjudged rest = run_phase(inputs, leaked, jobs, 1, base, failures, costs);
    if (!rest.unchecked.empty() || !rest.leaked.empty()) {
      std::fprintf(stderr, "fuzz_replay: inputs that could not be judged\n");
      std::error_code ec;
      fs::remove_all(base, ec);
      return 2;
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.input < b.input; });

  if (measure) print_costs(inputs, costs);

  char summary[256];
  std::snprintf(summary, sizeof summary, "%zu inputs of %d target%s in %.1f s (%d jobs)", inputs.size(), targets,
                targets == 1 ? "" : "s", seconds_since(start), jobs);
  if (expect_named) {
    size_t unexpected = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto f = std::find_if(failures.begin(), failures.end(),
                            [&](const Failure& x) { return x.input == static_cast<int64_t>(i); });
      std::string got = f == failures.end() ? "clean" : f->kind;
      std::string want = expected_kind(inputs[i].file);
      if (got == want) continue;
      ++unexpected;
      std::printf("UNEXPECTED %s: expected %s, got %s%s\n", inputs[i].file.c_str(), want.c_str(), got.c_str(),
                  f == failures.end() ? "" : (" (" + f->what + ")").c_str());
    }
    std::printf("fuzz replay bounds: %s, %zu not as named\n", summary, unexpected);
    return unexpected == 0 ? 0 : 1;
  }
  for (const auto& f : failures) print_failure(inputs[static_cast<size_t>(f.input)], f, argv[0]);
  std::printf("fuzz replay: %s, %zu failed\n", summary, failures.size());
  return failures.empty() ? 0 : 1;
}
