// Decoder timings and memory on side x side, single-class probability maps
// (2048 x 2048 by default). The polyline decoder, each of its steps, and the
// keypoint decoder run on a clean map like a network's output (the
// reference) and on dense maps that turn most pixels into candidates. Each
// case prints its median milliseconds, the ratio to the same function on the
// clean map, the number of results and its peak memory growth. Targets: a
// dense map within 20x of the clean map's time, and at most 200 MB of growth.
// A section on binary noise follows: the tracer given the mask as its own
// skeleton and the polyline decoder, at 50 % and 80 % of the pixels on, and
// the tracer on two drawn maps that once cost the square of a line's length
// (lines with a bump every 4 px, a ladder of many rungs), from 512 x 512 to
// 2896 x 2896 (the area doubling at each step), in milliseconds
// per megapixel, each size timed warm like the small ones (see time_noise).
// Target: the warm time per pixel flat within 1.5x over the sizes (the
// decoders promise time linear in the pixels); the first run's time, on
// freshly mapped pages, is printed beside it. A short last section
// times the other decoders on a 1024 x 1024, 3-class map (target: under 20 ms
// per map).
//
//   bench_decoders [threads=1] [side=2048] [reps=3] [sections=all]
//
// sections: "all", or some of "maps" (the families at side x side), "noise"
// and "others", joined by commas (e.g. noise, or maps,others).
//
// Timing: one warm-up run; when it takes over a second it is the figure (the
// slow dense cases are not repeated), else the median of at least `reps`
// further runs, more (up to kMaxRuns) while they add up to under half a second.
//
// Memory: every case runs in a child process forked for it. The child builds
// the map and the function's inputs, hands freed heap back to the system
// (malloc_trim), resets its resident high-water mark by writing 5 to
// /proc/self/clear_refs (VmHWM becomes the current VmRSS) and reads VmRSS;
// the growth is VmHWM after all the case's runs minus that VmRSS. The setup's
// peak and the other cases' peaks are thus outside it; pages of library code
// first touched by the case and the libraries' first-use allocations are
// inside (a few MB at most: compare the clean maps' figures). ru_maxrss
// cannot be reset, so where clear_refs is missing the column reads n/a
// rather than a figure that includes the setup.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_args.h"
#include "../bench_memory.h"
#include "clean_map.h"
#include "common/output.h"
#include "orvane_infer/postprocess/postprocess.h"

using namespace orvane::postprocess;

namespace {

constexpr uint64_t kSeed = 12345;
constexpr double kSlowRatio = 20.0;   // target: dense map / clean map
constexpr double kMemoryMb = 200.0;   // target: peak growth of one case
constexpr double kSingleRunMs = 1000.0;
constexpr double kRunBudgetMs = 500.0;
constexpr int kMaxRuns = 25;
constexpr int64_t kKeypointInput = 512;
const std::vector<std::string> kOneClass{"a"};

// ---- Maps ------------------------------------------------------------------

// Draws one class channel (side x side, zero-filled) in place.
using Painter = void (*)(cv::Mat& channel);

struct MapCase {
  const char* name;
  Painter paint;
};

// 50 saturated discs of radius 4: exactly 1.0 inside, so each is a plateau.
void discs(cv::Mat& ch) {
  cv::RNG rng(kSeed);
  for (int i = 0; i < 50; ++i)
    cv::circle(ch, {rng.uniform(8, ch.cols - 8), rng.uniform(8, ch.rows - 8)}, 4, cv::Scalar(1.0), cv::FILLED);
}

void uniform_noise(cv::Mat& ch) {
  cv::RNG rng(kSeed);
  rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);  // [0, 1)
}

void all_ones(cv::Mat& ch) { ch.setTo(1.0); }

// 1 where row + column is even.
void checkerboard(cv::Mat& ch) {
  for (int r = 0; r < ch.rows; ++r) {
    float* row = ch.ptr<float>(r);
    for (int c = 0; c < ch.cols; ++c) row[c] = (r + c) % 2 == 0 ? 1.0f : 0.0f;
  }
}

// 1 or 0.6, half each at random: one blob whose saturated pixels touch in
// large, ragged plateaus.
void saturated_noise(cv::Mat& ch) {
  cv::RNG rng(kSeed);
  rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);
  for (int r = 0; r < ch.rows; ++r) {
    float* row = ch.ptr<float>(r);
    for (int c = 0; c < ch.cols; ++c) row[c] = row[c] < 0.5f ? 1.0f : 0.6f;
  }
}

// 0.9 at every even row and even column: isolated pixels, each its own blob.
void pixel_grid(cv::Mat& ch) {
  for (int r = 0; r < ch.rows; r += 2) {
    float* row = ch.ptr<float>(r);
    for (int c = 0; c < ch.cols; c += 2) row[c] = 0.9f;
  }
}

ProbabilityMap single_class_map(Painter paint, int side) {
  ProbabilityMap m = make_probability_map(1, side, side);
  cv::Mat ch = m.channel(0);
  paint(ch);
  return m;
}

// ---- Functions under test -----------------------------------------------------

// A prepared call: `run` calls the function on inputs made beforehand (outside
// the timing and the memory baseline), `results` counts what the last run gave.
// A job owns its inputs (a map shares its pixels, it is not copied).
struct Job {
  std::function<void()> run;
  std::function<size_t()> results;
};

// The job calling `call(input)`. A run first drops the previous output, so
// runs never hold two outputs at once.
template <typename Input, typename Call, typename Count>
Job make_job(Input input, Call call, Count count) {
  using Output = decltype(call(input));
  auto state = std::make_shared<std::pair<Input, Output>>(std::move(input), Output{});
  return {[state, call] {
            state->second = Output{};
            state->second = call(state->first);
          },
          [state, count] { return static_cast<size_t>(count(state->second)); }};
}

constexpr auto size_of = [](const auto& v) { return v.size(); };

struct Function {
  const char* name;
  const char* unit;
  Job (*prepare)(const ProbabilityMap&);
  // The targets are the decoders'; a step's figures show where the time goes.
  bool judged = true;
};

// The polyline decoder's mask (probability strictly above its threshold).
cv::Mat polyline_mask(const ProbabilityMap& m) {
  cv::Mat mask;
  cv::compare(m.channel(0), POLYLINE_THRESH, mask, cv::CMP_GT);
  return mask;
}

Job polylines_job(const ProbabilityMap& m) {
  return make_job(m, [](const ProbabilityMap& p) { return decode_polylines(p, kOneClass, p.height, p.width); },
                  size_of);
}

Job skeleton_job(const ProbabilityMap& m) {
  return make_job(polyline_mask(m), [](const cv::Mat& mask) { return polyline_skeleton(mask); },
                  [](const cv::Mat& skel) { return cv::countNonZero(skel); });
}

Job trace_job(const ProbabilityMap& m) {
  cv::Mat mask = polyline_mask(m);
  return make_job(std::make_pair(polyline_skeleton(mask), mask),
                  [](const std::pair<cv::Mat, cv::Mat>& in) { return trace_strokes(in.first, in.second); }, size_of);
}

// The mask given as its own skeleton, as a caller may hand the tracer any
// image: wide strokes, a solid block (all ones), noise.
Job mask_trace_job(const ProbabilityMap& m) {
  cv::Mat mask = polyline_mask(m);
  return make_job(std::make_pair(mask, mask),
                  [](const std::pair<cv::Mat, cv::Mat>& in) { return trace_strokes(in.first, in.second); }, size_of);
}

Job stitch_job(const ProbabilityMap& m) {
  const cv::Mat mask = polyline_mask(m);
  return make_job(trace_strokes(polyline_skeleton(mask), mask),
                  [](const std::vector<PixelChain>& chains) { return stitch_chains(chains, POLYLINE_GAP_BRIDGE); },
                  size_of);
}

Job keypoints_job(const ProbabilityMap& m) {
  return make_job(
      m, [](const ProbabilityMap& p) { return decode_keypoints(p, kOneClass, p.height, p.width, kKeypointInput); },
      size_of);
}

// Functions timed on every map of a family; the first map is the clean one.
struct Family {
  const char* title;
  std::vector<MapCase> maps;
  std::vector<Function> functions;
};

const std::vector<Family> kFamilies{
    {"Polylines (threshold 0.5)",
     {{"clean: 12 strokes", bench::clean_strokes},
      {"uniform noise [0,1)", uniform_noise},
      {"all ones", all_ones},
      {"checkerboard", checkerboard}},
     {{"decode_polylines", "lines", polylines_job},
      {"polyline_skeleton", "pixels", skeleton_job, false},
      {"trace_strokes(skel, mask)", "strokes", trace_job, false},
      {"trace_strokes(mask, mask)", "strokes", mask_trace_job, false},
      {"stitch_chains(strokes, 16)", "paths", stitch_job, false}}},
    {"Keypoints (input size 512, threshold 0.5)",
     {{"clean: 50 saturated discs", discs},
      {"pixel every 2nd row/col", pixel_grid},
      {"all ones", all_ones},
      {"checkerboard", checkerboard},
      {"1 or 0.6 at random", saturated_noise}},
     {{"decode_keypoints", "points", keypoints_job}}},
};

// ---- Time per pixel on binary noise ----------------------------------------------

constexpr double kFlatRatio = 1.5;  // target: largest / smallest time per pixel
// Every size is timed warm, as the small ones are (their buffers reused, the
// pages they touch already mapped): only a warm-up this long is the figure.
// The noise cases' children keep freed memory in the heap
// (bench::keep_freed_memory), so that a big map's warm runs do not fault in
// all their pages again, as a small map's do not. The warm-up, on fresh
// pages, is printed as the cold figure with its own spread.
constexpr double kNoiseSingleRunMs = 10000.0;
constexpr int kNoiseSides[] = {512, 1024, 1448, 2048, 2896};

// 1 on a share `on` of the pixels at random, else 0.
ProbabilityMap binary_noise(int side, double on) {
  ProbabilityMap m = make_probability_map(1, side, side);
  cv::Mat ch = m.channel(0);
  cv::RNG rng(kSeed);
  rng.fill(ch, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::threshold(ch, ch, 1.0 - on, 1.0, cv::THRESH_BINARY);
  return m;
}

// Lines one pixel wide every 4 rows, each with a pixel on top every 4
// columns: a junction of two pieces at each, settled one after another
// along the line.
ProbabilityMap bumpy_lines(int side, double) {
  ProbabilityMap m = make_probability_map(1, side, side);
  cv::Mat ch = m.channel(0);
  for (int y = 1; y + 1 < side; y += 4) {
    ch.row(y + 1).setTo(1.0);
    for (int x = 2; x + 2 < side; x += 4) ch.at<float>(y, x) = 1.0f;
  }
  return m;
}

// Two bars 8 pixels wide at the sides, joined by rungs one pixel wide every
// 3 rows: two junctions with a piece between them per rung.
ProbabilityMap ladder(int side, double) {
  ProbabilityMap m = make_probability_map(1, side, side);
  cv::Mat ch = m.channel(0);
  ch.colRange(0, 8).setTo(1.0);
  ch.colRange(side - 8, side).setTo(1.0);
  for (int y = 1; y < side; y += 3) ch.row(y).setTo(1.0);
  return m;
}

struct NoiseCase {
  const char* name;
  const char* unit;
  Job (*prepare)(const ProbabilityMap&);
  double on;  // share of the pixels on; < 0 for a drawn map
  ProbabilityMap (*map)(int side, double on) = binary_noise;
  const char* map_name = "";
};

const std::vector<NoiseCase> kNoiseCases{
    {"trace_strokes(mask, mask)", "strokes", mask_trace_job, 0.5},
    {"trace_strokes(mask, mask)", "strokes", mask_trace_job, 0.8},
    {"decode_polylines", "lines", polylines_job, 0.5},
    {"decode_polylines", "lines", polylines_job, 0.8},
    {"trace_strokes(mask, mask)", "strokes", mask_trace_job, -1, bumpy_lines, "lines with bumps"},
    {"trace_strokes(mask, mask)", "strokes", mask_trace_job, -1, ladder, "ladder"},
};

// ---- The other decoders, at a fixed size ------------------------------------------

constexpr int kOtherSide = 1024;
const std::vector<std::string> kThreeClasses{"a", "b", "c"};

// Soft-edged probabilities like a network's: 25 filled ellipses per class at
// 1.0 on a low background, blurred.
ProbabilityMap polygon_map() {
  ProbabilityMap m = make_probability_map(3, kOtherSide, kOtherSide);
  cv::RNG rng(kSeed);
  for (int c = 0; c < 3; ++c) {
    cv::Mat ch = m.channel(c);
    ch.setTo(0.02f);
    for (int i = 0; i < 25; ++i) {
      cv::ellipse(ch, {rng.uniform(40, kOtherSide - 40), rng.uniform(40, kOtherSide - 40)},
                  {rng.uniform(10, 60), rng.uniform(10, 60)}, rng.uniform(0, 180), 0, 360, cv::Scalar(1.0),
                  cv::FILLED);
    }
    cv::GaussianBlur(ch, ch, cv::Size(7, 7), 2.0);
  }
  return m;
}

struct Other {
  const char* name;
  const char* unit;
  Job (*prepare)();
};

const std::vector<Other> kOthers{
    {"decode_polygons", "polygons",
     [] {
       return make_job(
           polygon_map(),
           [](const ProbabilityMap& m) { return decode_polygons(m, kThreeClasses, m.height, m.width); }, size_of);
     }},
    {"decode_tags (80 tags)", "tags",
     [] {
       at::manual_seed(kSeed);
       return make_job(std::make_pair(at::randn({1, 80}), std::vector<std::string>(80, "t")),
                       [](const auto& in) { return decode_tags(in.first, in.second); }, size_of);
     }},
    // A stand-in network returning a 3-class 512 x 512 output: the input
    // preparation, sigmoid and full-size bilinear resize, network excluded.
    {"seg_probs (no network)", "channels",
     [] {
       at::manual_seed(kSeed);
       const at::Tensor out = at::randn({1, 3, 512, 512});
       const SegNetwork net = [out](const at::Tensor&) { return out; };
       const cv::Mat img(kOtherSide, kOtherSide, CV_8UC3, cv::Scalar(90, 120, 150));
       return make_job(std::make_pair(net, img),
                       [](const std::pair<SegNetwork, cv::Mat>& in) {
                         return seg_probs(in.first, in.second, 512, c10::Device(c10::kCPU), kOtherSide, kOtherSide);
                       },
                       [](const ProbabilityMap& m) { return m.channels; });
     }},
};

// ---- Running a case in its own process ---------------------------------------------

struct Outcome {
  double ms = 0;
  double cpu_ms = 0;  // the process's CPU time in the same run (all its threads)
  int runs = 0;
  double first_ms = 0;  // the warm-up run: the process's first, on fresh pages
  uint64_t results = 0;
  double growth_mb = -1;  // < 0: not measured
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_ms_now() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A run's wall and CPU milliseconds.
std::pair<double, double> timed_ms(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_ms_now();
  fn();
  const double cpu = cpu_ms_now() - c0;
  return {ms_since(t0), cpu};
}

using bench::reset_peak;
using bench::status_kb;

// `single_run_ms`: a warm-up longer than this is the figure.
Outcome measure(const Job& job, int reps, double single_run_ms) {
  ::malloc_trim(0);
  const bool peak_reset = reset_peak();
  const long before_kb = status_kb("VmRSS:");

  Outcome o;
  const auto [first, first_cpu] = timed_ms(job.run);
  o.first_ms = first;
  if (first > single_run_ms) {
    o.ms = first;
    o.cpu_ms = first_cpu;
    o.runs = 1;
  } else {
    std::vector<double> ms, cpu;
    double total = 0;
    while (static_cast<int>(ms.size()) < reps || (total < kRunBudgetMs && static_cast<int>(ms.size()) < kMaxRuns)) {
      const auto [wall, used] = timed_ms(job.run);
      ms.push_back(wall);
      cpu.push_back(used);
      total += wall;
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    o.ms = ms[ms.size() / 2];
    o.cpu_ms = cpu[cpu.size() / 2];
    o.runs = static_cast<int>(ms.size());
  }

  const long peak_kb = status_kb("VmHWM:");
  if (peak_reset && before_kb >= 0 && peak_kb >= 0) o.growth_mb = static_cast<double>(peak_kb - before_kb) / 1024.0;
  o.results = job.results();
  return o;
}

// Whether a case's child keeps the memory it frees (see kNoiseSingleRunMs).
enum class Heap { Default, Keep };

// Runs `setup` (which makes the job) and the measurement in a forked child.
// Returns false, with the reason in `why`, when the child did not report.
bool run_in_child(const std::function<Job()>& setup, int threads, int reps, Outcome& out, std::string& why,
                  double single_run_ms = kSingleRunMs, Heap heap = Heap::Default) {
  int fds[2];
  if (::pipe(fds) != 0) {
    why = "pipe failed";
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    int code = 0;
    try {
      at::set_num_threads(threads);
      cv::setNumThreads(threads);
      if (heap == Heap::Keep) bench::keep_freed_memory();
      const Job job = setup();
      const Outcome o = measure(job, reps, single_run_ms);
      if (::write(fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) code = 1;
    } catch (const std::exception& e) {
      orvane::print_err(std::string("case failed: ") + e.what());
      code = 1;
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof out)) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&out) + got, sizeof out - got);
    if (n <= 0) break;
    got += n;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == static_cast<ssize_t>(sizeof out)) return true;
  why = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                            : "exit status " + std::to_string(WEXITSTATUS(status));
  return false;
}

// ---- Printing --------------------------------------------------------------------

std::string fmt(const char* format, auto... values) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, values...);
  return buf;
}

std::string memory_text(double mb) { return mb < 0 ? "     n/a" : fmt("%8.1f", mb); }

// The target marks: the ratio applies to dense maps only (ratio < 0: none).
std::string verdict(double ratio, double mb) {
  std::string v;
  if (ratio > kSlowRatio) v += fmt("  SLOW (over %.0fx)", kSlowRatio);
  if (mb > kMemoryMb) v += fmt("  MEMORY (over %.0f MB)", kMemoryMb);
  return v.empty() ? "  ok" : v;
}

void print_row(const char* name, const Outcome& o, double ratio, const char* unit, const std::string& marks) {
  const std::string ratio_text = ratio < 0 ? "" : fmt("%.1fx", ratio);
  orvane::print_out(fmt("    %-27s %10.2f %8s %4d %9llu %-8s %s%s", name, o.ms, ratio_text.c_str(), o.runs,
                        static_cast<unsigned long long>(o.results), unit, memory_text(o.growth_mb).c_str(),
                        marks.c_str()));
}

void print_failure(const char* name, const std::string& why) {
  orvane::print_out(fmt("    %-27s failed (%s)", name, why.c_str()));
}

const char* kColumns = "    %-27s %10s %8s %4s %9s %-8s %8s  %s";

// The families at side x side.
void time_maps(int side, int threads, int reps) {
  for (const Family& family : kFamilies) {
    orvane::print_out("");
    orvane::print_out(std::string("== ") + family.title);
    for (const Function& fn : family.functions) {
      orvane::print_out(fmt(kColumns, fn.name, "ms", "x clean", "runs", "results", "", "MB", fn.judged ? "target" : ""));
      double clean_ms = -1;
      for (const MapCase& map : family.maps) {
        Outcome o;
        std::string why;
        const auto setup = [&] { return fn.prepare(single_class_map(map.paint, side)); };
        if (!run_in_child(setup, threads, reps, o, why)) {
          print_failure(map.name, why);
          continue;
        }
        const bool clean = &map == &family.maps.front();
        if (clean) clean_ms = o.ms;
        const double ratio = clean || clean_ms <= 0 ? -1 : o.ms / clean_ms;
        print_row(map.name, o, ratio, fn.unit, fn.judged ? verdict(ratio, o.growth_mb) : "");
      }
    }
  }
}

// The time-per-pixel cases at every size, each with the spread of its time per pixel:
// wall time, and the process's CPU time (which another process sharing the
// CPU does not stretch).
void time_noise(int threads, int reps) {
  orvane::print_out("");
  orvane::print_out(fmt("== Time per pixel on binary noise and drawn maps (target: flat within %.1fx over the sizes;", kFlatRatio));
  orvane::print_out(fmt("   every size warm, one run only when the warm-up takes over %.0f s)", kNoiseSingleRunMs / 1000));
  orvane::print_out(fmt("    %-27s %-16s %6s %10s %10s %8s %10s %10s %4s %9s %-8s %8s", "", "map", "side", "ms", "ms/MP",
                        "x first", "cpu ms/MP", "cold ms/MP", "runs", "results", "", "MB"));
  for (const NoiseCase& nc : kNoiseCases) {
    std::vector<double> wall, cpu, cold;
    const std::string map = nc.on < 0 ? nc.map_name : fmt("noise %.0f%% on", 100 * nc.on);
    for (const int n : kNoiseSides) {
      Outcome o;
      std::string why;
      const auto setup = [&] { return nc.prepare(nc.map(n, nc.on)); };
      if (!run_in_child(setup, threads, reps, o, why, kNoiseSingleRunMs, Heap::Keep)) {
        orvane::print_out(fmt("    %-27s %-16s %6d failed (%s)", nc.name, map.c_str(), n, why.c_str()));
        continue;
      }
      const double mp = static_cast<double>(n) * n / 1e6;
      wall.push_back(o.ms / mp);
      cpu.push_back(o.cpu_ms / mp);
      cold.push_back(o.first_ms / mp);
      orvane::print_out(fmt("    %-27s %-16s %6d %10.2f %10.2f %7.2fx %10.2f %10.2f %4d %9llu %-8s %s", nc.name, map.c_str(),
                            n, o.ms, wall.back(), wall.back() / wall.front(), cpu.back(), cold.back(), o.runs,
                            static_cast<unsigned long long>(o.results), nc.unit, memory_text(o.growth_mb).c_str()));
    }
    if (wall.empty()) continue;
    const auto spread = [](const std::vector<double>& v) {
      return *std::max_element(v.begin(), v.end()) / *std::min_element(v.begin(), v.end());
    };
    orvane::print_out(fmt("    %-27s %-16s largest / smallest ms/MP: %.2fx (cpu %.2fx, cold %.2fx)%s", nc.name,
                          map.c_str(), spread(wall), spread(cpu), spread(cold),
                          spread(wall) <= kFlatRatio ? "  ok" : "  NOT FLAT"));
  }
}

void time_others(int threads, int reps) {
  orvane::print_out("");
  orvane::print_out(fmt("== Other decoders on %d x %d, 3-class maps (target: under 20 ms per map)", kOtherSide,
                        kOtherSide));
  orvane::print_out(fmt(kColumns, "", "ms", "", "runs", "results", "", "MB", ""));
  for (const Other& other : kOthers) {
    Outcome o;
    std::string why;
    if (!run_in_child(other.prepare, threads, reps, o, why)) {
      print_failure(other.name, why);
      continue;
    }
    print_row(other.name, o, -1, other.unit, o.ms < 20.0 ? "" : "  (over 20 ms)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "[threads=1] [side=2048] [reps=3] [sections=all]");
  args.at_most(4);
  const int threads = args.integer(1, "threads", 1, 1, 1024);
  const int side = args.integer(2, "side", 2048, 64, 16384);
  const int reps = args.integer(3, "reps", 3, 1, 1000);
  const std::string sections = args.text(4, "all");
  const bool all = sections == "all";
  bool maps = all, noise = all, others = all;
  for (size_t from = 0; !all && from <= sections.size();) {
    const size_t to = std::min(sections.find(',', from), sections.size());
    const std::string name = sections.substr(from, to - from);
    if (name != "maps" && name != "noise" && name != "others") {
      args.fail("sections: invalid value '" + sections + "' (expected all, or maps, noise and others joined by commas)");
    }
    (name == "maps" ? maps : name == "noise" ? noise : others) = true;
    from = to + 1;
  }

  orvane::print_out(fmt("Decoders on %d x %d single-class maps, %d thread%s; median of >= %d runs after a warm-up", side,
                        side, threads, threads == 1 ? "" : "s", reps));
  orvane::print_out(fmt("(one run when the warm-up takes over %.0f s). Targets: a dense map within %.0fx of the clean",
                        kSingleRunMs / 1000, kSlowRatio));
  orvane::print_out(fmt("map, at most %.0f MB peak memory growth per case (each case in its own process).", kMemoryMb));
  if (maps) time_maps(side, threads, reps);
  if (noise) time_noise(threads, reps);
  if (others) time_others(threads, reps);
  return 0;
}
