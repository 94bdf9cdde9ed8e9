// The fuzz targets' corpora replayed under AddressSanitizer and UBSan, with
// the targets' own entry files (fuzz/fuzz_*.cpp) standing in for libFuzzer's
// runs: every input of every target goes through the same entry point the
// fuzzer calls.
//
// Each input runs in a forked child of its own, so that one input's leftovers
// (a leak, a scratch file, a broken heap) are never blamed on the next, and so
// that its bounds can be enforced from outside:
//   time     5 s of the child's CPU time (a busy machine does not stretch it),
//            and 20 s by the clock for a child that waits on something
//   memory   1024 MB resident (the parent reads the child's RSS every few
//            milliseconds), and no single allocation above 1024 MB (the
//            sanitizer refuses it)
// (On a machine whose memory is slow to first touch, as a fresh virtual
// machine's is at some 50 MB/s, a child runs out of CPU time before it can
// hold 1024 MB: the bounds' check lowers the resident bound with
// --rss-limit-mb to see it trip.)
// An input fails on any sanitizer report (leaks included), on any exception
// the entry lets escape (a foreign one: the entries catch the project's
// typed errors only), on a harness check, or on a bound exceeded; the report
// names the target, the file, what happened, the child's output and the
// command that runs that input again.
//
//   fuzz_replay [--jobs N]                        every target over its corpus
//   fuzz_replay [--jobs N] --target NAME PATH...  one target over files or folders
//   fuzz_replay --list
//   fuzz_replay --expect-named [--rss-limit-mb MB] --target NAME PATH...
//       each input must fail as the start of its file name says (time_,
//       memory_, sanitizer_, foreign_, crash_) or pass (clean_): the bounds'
//       own check.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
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

constexpr int kCpuSeconds = 5;
constexpr double kClockSeconds = 20;
constexpr int64_t kRssLimitMb = 1024;
int64_t g_rss_limit_mb = kRssLimitMb;
constexpr int kForeignExit = 70;  // the child's status for an escaped exception
constexpr size_t kShownOutput = 16000;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const Target* find_target(const std::string& name) {
  for (const auto& t : kTargets) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

// ---- the child ----------------------------------------------------------

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// Runs one input and exits: 0 when the entry returned, kForeignExit when an
// exception escaped it. The sanitizers end it themselves on a report.
[[noreturn]] void run_child(const Target& target, const std::string& file, const std::string& log,
                            const std::string& tmp) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int null = ::open("/dev/null", O_RDONLY);
  if (fd < 0 || null < 0) _exit(2);
  ::dup2(null, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  ::close(null);
  struct rlimit cpu = {kCpuSeconds, kCpuSeconds + 1};
  struct rlimit core = {0, 0};
  ::setrlimit(RLIMIT_CPU, &cpu);
  ::setrlimit(RLIMIT_CORE, &core);
  ::setenv("TMPDIR", tmp.c_str(), 1);

  int status = 0;
  {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      std::exit(2);
    }
    // The entry sees exactly the file's bytes, in a buffer of that size.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    bytes.clear();
    bytes.shrink_to_fit();
    try {
      target.entry(data.data(), data.size());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "foreign exception %s: %s\n", demangled(typeid(e).name()).c_str(), e.what());
      status = kForeignExit;
    } catch (...) {
      const std::type_info* t = abi::__cxa_current_exception_type();
      std::fprintf(stderr, "foreign exception %s\n", t ? demangled(t->name()).c_str() : "of unknown type");
      status = kForeignExit;
    }
  }
  std::fflush(nullptr);
  std::exit(status);  // exit, not _exit: the leak check runs at exit
}

// ---- the parent -----------------------------------------------------------

struct Input {
  const Target* target;
  std::string file;
};

struct Running {
  Input input;
  pid_t pid = 0;
  Clock::time_point start;
  std::string log, tmp;
  std::string killed;  // the bound the parent enforced, if any
  int64_t peak_mb = 0;
};

struct Failure {
  Input input;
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

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// What ended a child; an empty kind when it passed.
Failure judge(const Running& r, int status) {
  Failure f{r.input, "", "", read_all(r.log)};
  const std::string& out = f.output;
  if (!r.killed.empty()) {
    f.kind = r.killed == "memory" ? "memory" : "time";
    f.what = r.killed == "memory"
                 ? "over " + std::to_string(g_rss_limit_mb) + " MB resident (" + std::to_string(r.peak_mb) + " MB seen)"
                 : "still running after " + std::to_string(static_cast<int>(kClockSeconds)) + " s by the clock";
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) {
    f.kind = "time";
    f.what = "more than " + std::to_string(kCpuSeconds) + " s of CPU time";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return f;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kForeignExit) {
    f.kind = "foreign";
    size_t at = out.rfind("foreign exception ");
    f.what = out.substr(at, out.find('\n', at) - at);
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

void print_failure(const Failure& f, const char* self) {
  std::printf("FAIL %s %s: %s\n", f.input.target->name, f.input.file.c_str(), f.what.c_str());
  std::printf("  again: %s --target %s %s\n", self, f.input.target->name, f.input.file.c_str());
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
      jobs = std::max(1, std::atoi(argv[++i]));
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

  // Children's logs and scratch folders live in one folder of the run.
  std::string base = (fs::temp_directory_path() / "orvane_replay_XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) {
    std::perror("fuzz_replay: mkdtemp");
    return 2;
  }

  const Clock::time_point start = Clock::now();
  std::vector<Running> running;
  std::vector<Failure> failures;
  std::vector<std::string> unexpected;  // --expect-named: inputs that did not end as named
  size_t next = 0, done = 0;
  while (next < inputs.size() || !running.empty()) {
    while (next < inputs.size() && static_cast<int>(running.size()) < jobs) {
      Running r;
      r.input = inputs[next];
      r.log = base + "/" + std::to_string(next) + ".log";
      r.tmp = base + "/" + std::to_string(next);
      fs::create_directory(r.tmp);
      std::fflush(nullptr);
      r.start = Clock::now();
      r.pid = ::fork();
      if (r.pid < 0) {
        std::perror("fuzz_replay: fork");
        return 2;
      }
      if (r.pid == 0) run_child(*r.input.target, r.input.file, r.log, r.tmp);
      running.push_back(std::move(r));
      ++next;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    for (size_t k = 0; k < running.size();) {
      Running& r = running[k];
      int status = 0;
      pid_t got = ::waitpid(r.pid, &status, WNOHANG);
      if (got == 0) {
        int64_t mb = rss_mb(r.pid);
        r.peak_mb = std::max(r.peak_mb, mb);
        if (r.killed.empty() && mb > g_rss_limit_mb) r.killed = "memory";
        if (r.killed.empty() && seconds_since(r.start) > kClockSeconds) r.killed = "time";
        if (!r.killed.empty()) ::kill(r.pid, SIGKILL);
        ++k;
        continue;
      }
      Failure f = judge(r, status);
      std::error_code ec;
      fs::remove_all(r.tmp, ec);
      fs::remove(r.log, ec);
      ++done;
      if (expect_named) {
        std::string want = expected_kind(r.input.file);
        std::string got_kind = f.kind.empty() ? "clean" : f.kind;
        if (got_kind != want) {
          unexpected.push_back(r.input.file + ": expected " + want + ", got " + got_kind +
                               (f.what.empty() ? "" : " (" + f.what + ")"));
        }
      } else if (!f.kind.empty()) {
        print_failure(f, argv[0]);
        failures.push_back(std::move(f));
      }
      running.erase(running.begin() + static_cast<ptrdiff_t>(k));
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);

  char summary[256];
  std::snprintf(summary, sizeof summary, "%zu inputs of %d target%s in %.1f s (%d jobs)", done, targets,
                targets == 1 ? "" : "s", seconds_since(start), jobs);
  if (expect_named) {
    for (const auto& u : unexpected) std::printf("UNEXPECTED %s\n", u.c_str());
    std::printf("fuzz replay bounds: %s, %zu not as named\n", summary, unexpected.size());
    return unexpected.empty() ? 0 : 1;
  }
  std::printf("fuzz replay: %s, %zu failed\n", summary, failures.size());
  return failures.empty() ? 0 : 1;
}
