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
//   memory   1024 MB resident (the parent reads the worker's RSS every few
//            milliseconds), and no single allocation above 1024 MB (the
//            sanitizer refuses it)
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
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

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

#define ORVANE_FUZZ_TARGET(name, corpus) extern "C" int orvane_fuzz_##name(const uint8_t*, size_t);
#include "replay_targets.inc"
extern "C" int orvane_fuzz_probe(const uint8_t*, size_t);
#undef ORVANE_FUZZ_TARGET

// Defaults of the sanitizers for this program (the environment's options
// come on top): a single allocation above the memory bound is a report.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=1:halt_on_error=1:max_allocation_size_mb=1024:allocator_may_return_null=0";
}
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

struct Target {
  const char* name;
  const char* corpus;  // folder under fuzz/corpus; "" for the bounds' probe
  Entry entry;
};

#define ORVANE_FUZZ_TARGET(name, corpus) {#name, corpus, &orvane_fuzz_##name},
const Target kTargets[] = {
#include "replay_targets.inc"
    {"probe", "", &orvane_fuzz_probe},
};
#undef ORVANE_FUZZ_TARGET

constexpr double kCpuSeconds = 5;
constexpr double kClockSeconds = 20;
constexpr int64_t kRssLimitMb = 1024;
constexpr int kMaxJobs = 64;
constexpr int kForeignExit = 70;  // a worker's status for an escaped exception
constexpr size_t kShownOutput = 16000;

int64_t g_rss_limit_mb = kRssLimitMb;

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
};

// What the parent and its workers share: an anonymous shared mapping made
// before the workers fork. Workers take the next position of the phase's
// order; each slot tells which input its worker runs (-1 between inputs)
// and counts the inputs it began, so that the parent sees each start.
struct Shared {
  std::atomic<int64_t> next;
  std::atomic<int64_t> current[kMaxJobs];
  std::atomic<int64_t> started[kMaxJobs];
};
static_assert(std::atomic<int64_t>::is_always_lock_free);

// ---- a worker -------------------------------------------------------------

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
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

// Runs inputs order[next...] until none is left, or `most` of them, then
// exits: 0, or kForeignExit when an exception escaped an entry (the worker
// stops there). The sanitizers end it themselves on a report, and check for
// leaks at its exit. Its output is the log file, emptied at each input's
// start so that it holds the current input's output alone.
[[noreturn]] void run_worker(Shared& shm, std::atomic<int32_t>* taken_by, int slot,
                             const std::vector<Input>& inputs, const std::vector<int64_t>& order, int64_t most,
                             const std::string& log, const std::string& tmp) {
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

  for (int64_t taken = 0; taken < most; ++taken) {
    const int64_t pos = shm.next.fetch_add(1);
    if (pos >= static_cast<int64_t>(order.size())) break;
    taken_by[pos].store(::getpid());
    const Input& input = inputs[static_cast<size_t>(order[static_cast<size_t>(pos)])];
    std::fflush(nullptr);
    if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) _exit(2);
    shm.current[slot].store(order[static_cast<size_t>(pos)]);
    shm.started[slot].fetch_add(1);
    {
      // The entry sees exactly the file's bytes, in a buffer of that size.
      std::vector<uint8_t> data = read_bytes(input.file);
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
    }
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
  std::string log;
  int64_t seen_started = 0;    // the slot's count at the last look
  Clock::time_point input_clock;
  double input_cpu = 0;
  std::string killed;          // the bound the parent enforced, if any
  int64_t killed_input = -1;   // the input it was enforced on
  int64_t peak_mb = 0;
};

struct Failure {
  int64_t input;
  std::string kind;  // time, memory, sanitizer, foreign, crash
  std::string what;
  std::string output;
};

int64_t rss_mb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE)) / (1024 * 1024);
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

// What ended a worker that did not end cleanly.
Failure judge(const Worker& w, int64_t input, int status) {
  Failure f{input, "", "", read_all(w.log)};
  const std::string& out = f.output;
  if (!w.killed.empty()) {
    f.kind = w.killed;
    f.what = w.killed == "memory" ? "over " + std::to_string(g_rss_limit_mb) + " MB resident (" +
                                        std::to_string(w.peak_mb) + " MB seen)"
             : w.killed == "cpu"  ? "more than " + std::to_string(static_cast<int>(kCpuSeconds)) + " s of CPU time"
                                  : "still running after " + std::to_string(static_cast<int>(kClockSeconds)) +
                                       " s by the clock";
    if (w.killed != "memory") f.kind = "time";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kForeignExit) {
    f.kind = "foreign";
    size_t at = out.rfind("foreign exception ");
    f.what = at == std::string::npos ? "foreign exception" : out.substr(at, out.find('\n', at) - at);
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
// most `most` inputs. Failures pinned on an input are added to `failures`.
Unjudged run_phase(const std::vector<Input>& inputs, const std::vector<int64_t>& order, int jobs, int64_t most,
                   const std::string& base, std::vector<Failure>& failures) {
  auto* shm = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shm == MAP_FAILED) {
    std::perror("fuzz_replay: mmap");
    std::exit(2);
  }
  new (shm) Shared{};
  // The worker that took each position of the order, by process id.
  const size_t taken_size = std::max<size_t>(order.size(), 1) * sizeof(std::atomic<int32_t>);
  auto* taken_by = static_cast<std::atomic<int32_t>*>(
      ::mmap(nullptr, taken_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (taken_by == MAP_FAILED) {
    std::perror("fuzz_replay: mmap");
    std::exit(2);
  }
  for (size_t i = 0; i < order.size(); ++i) new (&taken_by[i]) std::atomic<int32_t>(0);
  Unjudged again;
  std::vector<Worker> workers;
  std::vector<bool> busy(static_cast<size_t>(jobs), false);
  auto remaining = [&] { return shm->next.load() < static_cast<int64_t>(order.size()); };

  while (remaining() || !workers.empty()) {
    for (int slot = 0; slot < jobs && remaining(); ++slot) {
      if (busy[static_cast<size_t>(slot)]) continue;
      Worker w;
      w.slot = slot;
      w.log = base + "/worker" + std::to_string(slot) + ".log";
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
      if (w.pid == 0) run_worker(*shm, taken_by, slot, inputs, order, most, w.log, tmp);
      busy[static_cast<size_t>(slot)] = true;
      workers.push_back(std::move(w));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (size_t k = 0; k < workers.size();) {
      Worker& w = workers[k];
      const int64_t started = shm->started[w.slot].load();
      const int64_t current = shm->current[w.slot].load();
      if (started != w.seen_started) {
        // A new input began since the last look.
        w.seen_started = started;
        w.input_clock = Clock::now();
        w.input_cpu = cpu_seconds(w.pid);
      }
      int status = 0;
      if (::waitpid(w.pid, &status, WNOHANG) == 0) {
        if (current >= 0 && w.killed.empty()) {
          const int64_t mb = rss_mb(w.pid);
          w.peak_mb = std::max(w.peak_mb, mb);
          if (mb > g_rss_limit_mb) w.killed = "memory";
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
          if (taken_by[pos].load() == w.pid) ran.push_back(order[pos]);
        }
        if (last >= 0) {
          // Died on an input: that input's failure; the others it ran had
          // no leak check.
          failures.push_back(judge(w, last, status));
          for (int64_t i : ran) {
            if (i != last) again.unchecked.push_back(i);
          }
        } else if (ran.size() == 1) {
          failures.push_back(judge(w, ran[0], status));
        } else {
          again.leaked.insert(again.leaked.end(), ran.begin(), ran.end());
        }
      }
      busy[static_cast<size_t>(w.slot)] = false;
      workers.erase(workers.begin() + static_cast<ptrdiff_t>(k));
    }
  }
  ::munmap(taken_by, taken_size);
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

void usage() {
  std::fputs(
      "usage: fuzz_replay [--jobs N]\n"
      "       fuzz_replay [--jobs N] [--expect-named] [--rss-limit-mb MB] --target NAME PATH...\n"
      "       fuzz_replay --list\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 4;
  bool expect_named = false;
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

  std::vector<Input> inputs;
  int targets = 0;
  if (only) {
    std::vector<std::string> files;
    for (const auto& p : paths) collect(p, files);
    for (auto& f : files) inputs.push_back({only, std::move(f)});
    targets = 1;
  } else {
    for (const auto& t : kTargets) {
      if (!*t.corpus) continue;
      std::vector<std::string> files;
      collect(std::string(ORVANE_FUZZ_CORPUS) + "/" + t.corpus, files);
      for (auto& f : files) inputs.push_back({&t, std::move(f)});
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
  std::vector<int64_t> order(inputs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  // Each phase pins a failure on every worker that died, so the unchecked
  // inputs get fewer from one phase to the next.
  const auto most = static_cast<int64_t>(inputs.size());
  std::vector<int64_t> leaked;
  while (!order.empty()) {
    Unjudged again = run_phase(inputs, order, jobs, most, base, failures);
    order = std::move(again.unchecked);
    leaked.insert(leaked.end(), again.leaked.begin(), again.leaked.end());
  }
  if (!leaked.empty()) {
    Unjudged rest = run_phase(inputs, leaked, jobs, 1, base, failures);
    if (!rest.unchecked.empty() || !rest.leaked.empty()) {
      std::fprintf(stderr, "fuzz_replay: inputs that could not be judged\n");
      return 2;
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  std::sort(failures.begin(), failures.end(), [](const Failure& a, const Failure& b) { return a.input < b.input; });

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
