// The post-processing decoders under AddressSanitizer and UBSan, swept over
// random scenes (scenes.cpp) with results compared across call orders.
//
// The decoders keep per-thread buffers from one call to the next, so a
// result must not depend on what the thread decoded before. Two passes:
//   alone    every call on a fresh thread (new thread-local buffers): the
//            reference; a view of a larger buffer must give its copy's result
//   in runs  runs of kRun scenes, each run one after another on one thread
//            (calls in the scene's order, or every other run with scenes and
//            calls reversed), several runs at once on different threads
// Scenes come in pairs of transposed shapes or of the same padded area, and
// calls that throw are mixed in, so leftovers of a map of another shape, or
// of a call that threw, would show.
// Any sanitizer report stops the program (the sanitizer options are set by
// the test); a death callback then names the calls in flight.
//
//   postprocess_sweep [--scenes N] [--seed S] [--threads T] [--family NAME]
//   postprocess_sweep --seed S --only 12-15 [--reverse]   (one case again)
#include <dlfcn.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "common/errors.h"
#include "sweep.h"

namespace sweep {
namespace {

constexpr int kDefaultScenes = 2000;
constexpr int kRun = 16;               // scenes a thread runs one after another
constexpr int kMaxThreads = 64;
constexpr double kStuckSeconds = 300;  // one call; a whole scene takes well under a second
constexpr size_t kReported = 3;        // differences shown in full

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- What is running where, for the sanitizer's death callback and the
// watchdog: one slot per worker, written by whichever thread works for it.

struct Slot {
  std::atomic<int64_t> since{0};  // steady-clock ticks when the call began; 0 when idle
  char what[2048] = {};
};
Slot g_slots[kMaxThreads + 1];
thread_local Slot* t_slot = nullptr;

void begin(Slot* slot, const std::string& what) {
  if (!slot) return;
  std::snprintf(slot->what, sizeof slot->what, "%s", what.c_str());
  slot->since.store(Clock::now().time_since_epoch().count());
}
void end(Slot* slot) {
  if (slot) slot->since.store(0);
}

void print_in_flight(const char* headline) {
  // Plain writes: this may run inside the sanitizer's report.
  auto put = [](const char* s) { (void)!write(2, s, std::strlen(s)); };
  put(headline);
  for (Slot& s : g_slots) {
    if (s.since.load() == 0) continue;
    put(&s == t_slot ? "  * " : "    ");
    put(s.what);
    put("\n");
  }
}

void on_death() {
  print_in_flight(
      "\npostprocess_sweep: stopped by the report above; calls in flight (* on the reporting thread):\n");
}

// Both runtimes' callbacks: GCC links UBSan as a library of its own, with a
// callback of its own.
void set_death_callbacks() {
  __sanitizer_set_death_callback(on_death);
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
    using Setter = void (*)(void (*)());
    if (auto set = reinterpret_cast<Setter>(dlsym(ubsan, "__sanitizer_set_death_callback"))) set(on_death);
  }
}

// ---- Outcomes ----------------------------------------------------------------

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The call's result, or the exception it threw (type and message).
std::string outcome(const Call& call) {
  try {
    return "returned\n" + call.run();
  } catch (const orvane::Error& e) {
    return std::string("raised ") + e.kind() + ": " + e.what() + "\n";
  } catch (const std::exception& e) {
    return std::string("raised ") + typeid(e).name() + ": " + e.what() + "\n";
  } catch (...) {
    return "raised an exception that is no std::exception\n";
  }
}

// f() on a new thread, whose thread-local buffers are new.
template <typename F>
auto fresh(F&& f) {
  Slot* slot = t_slot;
  decltype(f()) out{};
  std::thread([&] {
    t_slot = slot;
    out = f();
  }).join();
  return out;
}

// ---- The run -------------------------------------------------------------------

struct Options {
  int scenes = kDefaultScenes;
  uint64_t seed = 1;
  int threads = 0;
  std::string family;
  std::vector<int> only;  // --only: these scenes, in this order, on one thread
  bool reverse = false;
};

struct Difference {
  std::string pass;
  int scene = 0, call = 0;
  int same_as = -1;            // a view that differs from its copy
  std::string seen;            // the outcome that differs from the reference
  std::string before;          // the calls before it on its thread (last few)
  std::vector<int> run;        // the scenes its thread ran, up to it
  bool reversed = false;
};

std::string ranges(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    const int step = i + 1 < v.size() && (v[i + 1] - v[i] == 1 || v[i + 1] - v[i] == -1) ? v[i + 1] - v[i] : 0;
    while (step != 0 && j + 1 < v.size() && v[j + 1] - v[j] == step) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(v[i]);
    if (j > i) out += "-" + std::to_string(v[j]);
    i = j + 1;
  }
  return out;
}

class Sweep {
 public:
  explicit Sweep(Options o, std::string program) : o_(std::move(o)), program_(std::move(program)) {}

  int run() {
    const auto start = Clock::now();
    std::vector<int> scenes = o_.only;
    if (scenes.empty()) {
      for (int i = 0; i < o_.scenes; ++i) scenes.push_back(i);
    }
    int last = 0;
    for (int i : scenes) last = std::max(last, i);
    ref_.assign(static_cast<size_t>(last) + 1, {});

    // Alone: the reference, scene by scene on the workers.
    timed("alone", [&] { parallel(scenes.size(), [&](size_t k) { reference(scenes[k]); }); });
    if (!o_.only.empty()) {
      timed("in the order given", [&] {
        t_slot = &g_slots[kMaxThreads];
        fresh([&] { return sequence("in the order given", o_.only, o_.reverse); });
      });
    } else {
      // In runs, every other one reversed: each pair of scenes both ways.
      std::vector<std::vector<int>> runs;
      for (int a = 0; a < o_.scenes; a += kRun) {
        runs.push_back(span(a, std::min(o_.scenes, a + kRun), runs.size() % 2 == 1));
      }
      timed("in runs", [&] {
        parallel(runs.size(), [&](size_t k) {
          fresh([&] { return sequence(k % 2 == 0 ? "in order" : "reversed", runs[k], k % 2 == 1); });
        });
      });
    }

    std::string by_family;
    for (const auto& [name, n] : families_) by_family += (by_family.empty() ? "" : ", ") + name + " " + std::to_string(n);
    std::printf(
        "postprocess sweep: %zu scenes, %lld calls, each alone on a fresh thread and again after others (%lld made), "
        "seed %llu, %d threads: %.1f s (%s)\n",
        scenes.size(), static_cast<long long>(calls_), static_cast<long long>(made_.load()),
        static_cast<unsigned long long>(o_.seed), threads(), seconds_since(start), times_.c_str());
    std::printf("postprocess sweep: families: %s\n", by_family.c_str());
    if (differences_.empty()) {
      std::printf("postprocess sweep: no sanitizer report, every result the same in every order\n");
      return 0;
    }
    report();
    return 1;
  }

 private:
  int threads() const {
    if (o_.threads > 0) return std::min(o_.threads, kMaxThreads);
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
  }

  // Scenes [a, b), optionally in reverse.
  std::vector<int> span(int a, int b, bool reversed) const {
    std::vector<int> out;
    for (int i = a; i < b; ++i) out.push_back(i);
    if (reversed) std::reverse(out.begin(), out.end());
    return out;
  }

  bool wanted(int index) const { return o_.family.empty() || scene_family(o_.seed, index) == o_.family; }

  template <typename F>
  void timed(const char* name, F&& f) {
    const auto t = Clock::now();
    f();
    char b[64];
    std::snprintf(b, sizeof b, "%s%s %.1f s", times_.empty() ? "" : ", ", name, seconds_since(t));
    times_ += b;
    std::fflush(stdout);
  }

  // body(0 .. n-1) on the workers; the calling thread watches for a call
  // that never returns.
  template <typename F>
  void parallel(size_t n, F&& body) {
    std::atomic<size_t> next{0};
    std::atomic<int> done{0};
    const int t = threads();
    std::vector<std::thread> workers;
    for (int w = 0; w < t; ++w) {
      workers.emplace_back([&, w] {
        t_slot = &g_slots[w];
        for (size_t k; (k = next++) < n;) body(k);
        ++done;
      });
    }
    while (done.load() < t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t now = Clock::now().time_since_epoch().count();
      for (Slot& s : g_slots) {
        const int64_t since = s.since.load();
        if (since != 0 && std::chrono::duration<double>(Clock::duration(now - since)).count() > kStuckSeconds) {
          char headline[128];
          std::snprintf(headline, sizeof headline, "\npostprocess_sweep: a call has run for over %.0f s; calls in flight:\n",
                        kStuckSeconds);
          print_in_flight(headline);
          std::_Exit(1);
        }
      }
    }
    for (std::thread& w : workers) w.join();
  }

  Scene make(int index) {
    const std::string what = "making scene " + std::to_string(index) + " of seed " + std::to_string(o_.seed) +
                             "; reproduce: " + program_ + " --seed " + std::to_string(o_.seed) + " --only " +
                             std::to_string(index);
    begin(t_slot, what);
    // A decoder making the scene's derived inputs may throw too: a finding
    // like any other.
    std::string failed;
    Scene s = fresh([&] {
      try {
        return make_scene(o_.seed, index);
      } catch (const std::exception& e) {
        failed = e.what();
        return Scene{};
      }
    });
    if (!failed.empty()) {
      std::printf("postprocess sweep: FAILED %s\n  raised %s\n", what.c_str(), failed.c_str());
      std::fflush(stdout);
      std::_Exit(1);
    }
    end(t_slot);
    return s;
  }

  std::string where(const char* pass, const Scene& s, size_t i, const std::vector<int>& run, bool reversed) const {
    const Call& c = s.calls[i];
    return c.entry + " (" + c.args + ") in pass \"" + pass + "\", scene " + std::to_string(s.index) + " (family " +
           s.family + ", " + s.shape + "), call " + std::to_string(i + 1) + " of " + std::to_string(s.calls.size()) +
           "; reproduce: " + program_ + " --seed " + std::to_string(o_.seed) + " --only " + ranges(run) +
           (reversed ? " --reverse" : "");
  }

  void reference(int index) {
    if (!wanted(index)) return;
    const Scene s = make(index);
    std::vector<uint64_t> hashes(s.calls.size());
    std::vector<std::string> texts(s.calls.size());
    for (size_t i = 0; i < s.calls.size(); ++i) {
      begin(t_slot, where("alone", s, i, {index}, false));
      texts[i] = fresh([&] { return outcome(s.calls[i]); });
      end(t_slot);
      hashes[i] = fnv1a(texts[i]);
    }
    made_ += static_cast<int64_t>(s.calls.size());
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ += static_cast<int64_t>(s.calls.size());
    ++families_[s.family.substr(0, s.family.find('+'))];
    for (size_t i = 0; i < s.calls.size(); ++i) {
      const int j = s.calls[i].same_as;
      if (j >= 0 && hashes[i] != hashes[j]) {
        differences_.push_back({"alone", index, static_cast<int>(i), j, texts[i], "", {index}, false});
      }
    }
    ref_[index] = std::move(hashes);
  }

  // The scenes of `run` one after the other on this thread, each call's
  // outcome against the reference. Returns 0 (a value, for fresh()).
  int sequence(const char* pass, const std::vector<int>& run, bool reversed) {
    std::vector<std::string> before;  // the latest calls on this thread
    std::string other;                // the latest call on another scene
    std::vector<int> done;
    for (int index : run) {
      if (!wanted(index)) continue;
      Scene s = make(index);
      done.push_back(index);
      const size_t n = s.calls.size();
      for (size_t step = 0; step < n; ++step) {
        const size_t i = reversed ? n - 1 - step : step;
        begin(t_slot, where(pass, s, i, done, reversed));
        const std::string seen = outcome(s.calls[i]);
        end(t_slot);
        ++made_;
        if (fnv1a(seen) != ref_[index][i]) {
          std::string last;
          if (!other.empty() && (before.empty() || before.front().rfind("scene " + std::to_string(index) + " ", 0) == 0)) {
            last += "      " + other + "\n      ...\n";
          }
          for (const std::string& b : before) last += "      " + b + "\n";
          std::lock_guard<std::mutex> lock(mutex_);
          differences_.push_back({pass, index, static_cast<int>(i), -1, seen, last, done, reversed});
        }
        before.push_back("scene " + std::to_string(index) + " (" + s.shape + "): " + s.calls[i].entry + " (" +
                         s.calls[i].args + ")");
        if (before.size() > 3) before.erase(before.begin());
      }
      if (!before.empty()) other = before.back();
    }
    return 0;
  }

  // Lines a and b of two outcomes, around their first difference.
  static void show_difference(const std::string& a, const char* a_name, const std::string& b, const char* b_name) {
    auto lines = [](const std::string& s) {
      std::vector<std::string> out;
      size_t at = 0;
      while (at < s.size()) {
        const size_t nl = s.find('\n', at);
        out.push_back(s.substr(at, nl - at));
        at = nl == std::string::npos ? s.size() : nl + 1;
      }
      return out;
    };
    const std::vector<std::string> la = lines(a), lb = lines(b);
    size_t k = 0;
    while (k < la.size() && k < lb.size() && la[k] == lb[k]) ++k;
    auto cut = [](const std::string& s) { return s.size() > 400 ? s.substr(0, 400) + " ..." : s; };
    std::printf("    %s: %zu lines; %s: %zu lines; first difference at line %zu:\n", a_name, la.size(), b_name,
                lb.size(), k + 1);
    std::printf("      %s: %s\n", a_name, k < la.size() ? cut(la[k]).c_str() : "(no more lines)");
    std::printf("      %s: %s\n", b_name, k < lb.size() ? cut(lb[k]).c_str() : "(no more lines)");
  }

  void report() {
    std::sort(differences_.begin(), differences_.end(), [](const Difference& a, const Difference& b) {
      return std::tie(a.scene, a.call, a.pass) < std::tie(b.scene, b.call, b.pass);
    });
    std::printf("postprocess sweep: FAILED: %zu result(s) differ; the first %zu:\n", differences_.size(),
                std::min(kReported, differences_.size()));
    for (size_t k = 0; k < differences_.size() && k < kReported; ++k) {
      const Difference& d = differences_[k];
      const Scene s = make(d.scene);
      std::printf("  %s\n", where(d.pass.c_str(), s, static_cast<size_t>(d.call), d.run, d.reversed).c_str());
      if (d.same_as >= 0) {
        const std::string copy = fresh([&] { return outcome(s.calls[d.same_as]); });
        std::printf("    differs from the same call on a copy: %s (%s)\n", s.calls[d.same_as].entry.c_str(),
                    s.calls[d.same_as].args.c_str());
        show_difference(copy, "copy", d.seen, "view");
      } else {
        const std::string alone = fresh([&] { return outcome(s.calls[d.call]); });
        std::printf("    differs from the same call on a fresh thread; the calls before it on its thread:\n%s",
                    d.before.empty() ? "      (none: the first call on its thread)\n" : d.before.c_str());
        show_difference(alone, "fresh thread", d.seen, "after them");
      }
    }
  }

  Options o_;
  std::string program_;
  std::vector<std::vector<uint64_t>> ref_;  // by scene, by call: the reference outcome's hash
  std::mutex mutex_;
  std::vector<Difference> differences_;
  std::map<std::string, int> families_;
  int64_t calls_ = 0;
  std::atomic<int64_t> made_{0};
  std::string times_;
};

// The usage, after `problem`; exits 2 (or 0 for --help, on standard output).
[[noreturn]] void usage(const char* program, const std::string& problem, bool help = false) {
  FILE* out = help ? stdout : stderr;
  std::fprintf(out,
               "%s\nusage: %s [--scenes N] [--seed S] [--threads T] [--family NAME] [--only LIST [--reverse]]\n"
               "  --scenes N     scenes 0 .. N-1 (default %d)\n"
               "  --seed S       the run's seed (default 1)\n"
               "  --threads T    threads at once (default: half the cores, 2 to 4)\n"
               "  --family NAME  only scenes of this family (others are skipped, not renumbered)\n"
               "  --only LIST    these scenes (e.g. 12-15,40 or 15-12) one after another on one thread\n"
               "  --reverse      with --only: each scene's calls in reverse order\n"
               "families:",
               problem.c_str(), program, kDefaultScenes);
  for (const std::string& f : family_names()) std::fprintf(out, " %s", f.c_str());
  std::fprintf(out, "\n");
  std::exit(help ? 0 : 2);
}

std::vector<int> parse_list(const char* program, const std::string& text) {
  std::vector<int> out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    int a = 0, b = 0;
    char extra = 0;
    if (std::sscanf(item.c_str(), "%d-%d%c", &a, &b, &extra) == 2 && a >= 0 && b >= 0) {
      for (int i = a;; i += a <= b ? 1 : -1) {
        out.push_back(i);
        if (i == b) break;
      }
    } else if (std::sscanf(item.c_str(), "%d%c", &a, &extra) == 1 && a >= 0) {
      out.push_back(a);
    } else {
      usage(program, "not a scene list: " + text);
    }
    at = comma + 1;
  }
  return out;
}

}  // namespace
}  // namespace sweep

int main(int argc, char** argv) {
  using namespace sweep;
  set_death_callbacks();
  Options o;
  const char* program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(program, a + " needs a value");
      return argv[++i];
    };
    auto number = [&](long long lo) {
      const std::string v = value();
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < lo) usage(program, "not a valid number for " + a + ": " + v);
      return n;
    };
    if (a == "--scenes") {
      o.scenes = static_cast<int>(number(1));
    } else if (a == "--seed") {
      o.seed = static_cast<uint64_t>(number(0));
    } else if (a == "--threads") {
      o.threads = static_cast<int>(number(1));
    } else if (a == "--family") {
      o.family = value();
      const auto& names = family_names();
      if (std::find(names.begin(), names.end(), o.family) == names.end()) usage(program, "no family " + o.family);
    } else if (a == "--only") {
      o.only = parse_list(program, value());
    } else if (a == "--reverse") {
      o.reverse = true;
    } else if (a == "-h" || a == "--help") {
      usage(program, "Sweeps the post-processing decoders under AddressSanitizer and UBSan.", true);
    } else {
      usage(program, "unknown argument " + a);
    }
  }
  if (o.reverse && o.only.empty()) usage(program, "--reverse goes with --only");
  return Sweep(o, program).run();
}
