// The polyline harness as a program (polyline_harness.h has the maps and the
// judge): bench_polyline_harness runs it on today's decoder, and
// harness_polylines.sh builds it around an earlier decoder from the history
// (compare_polylines/harness_baseline.cpp).
//
//   <program> [threads=1] [--family NAME] [--wrong] [--png DIR] [--list]
//
// threads: maps decoded side by side, each on one thread (OpenCV's own
// threads are turned off). Prints a header, with --wrong each wrong map's
// name and what is wrong with it (in the harness's order), then
// `family right/total` per family, the total and the time taken.
// --family NAME runs one family; --png DIR writes each wrong map as a PNG
// into DIR (created with its parents when missing; a file of the same name is
// replaced, nothing else is touched): the map in grey, three times its size,
// the true centrelines in thin green, the decoded lines in colours with their
// vertices as dots and ends as rings, and the name and reason on top.
// --list prints the families and their map counts, decoding nothing (with
// --family, the names of its maps first).
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../bench_args.h"
#include "common/files.h"
#include "polyline_harness.h"

namespace polyline_harness {

struct Outcome {
  Verdict verdict;
  double decode_s = 0;
  double other_s = 0;  // painting, judging, the picture
};

// Words of `s` in rows of at most `width` characters.
inline std::vector<std::string> wrapped(const std::string& s, size_t width) {
  std::vector<std::string> rows(1);
  size_t from = 0;
  while (from < s.size()) {
    size_t to = s.find(' ', from);
    if (to == std::string::npos) to = s.size();
    const std::string word = s.substr(from, to - from);
    if (!rows.back().empty() && rows.back().size() + 1 + word.size() > width) rows.emplace_back();
    rows.back() += (rows.back().empty() ? "" : " ") + word;
    from = to + 1;
  }
  return rows;
}

// A wrong map as a user would look at it (see the top of the file).
inline cv::Mat picture(const Scene& s, const cv::Mat& map, const Lines& lines, const std::string& why) {
  constexpr int k = 3;  // picture pixels per map pixel
  cv::Mat grey, big;
  map.convertTo(grey, CV_8U, 170);  // dimmed, so that the lines stand out on the strokes
  cv::resize(grey, big, cv::Size(), k, k, cv::INTER_NEAREST);
  cv::cvtColor(big, big, cv::COLOR_GRAY2BGR);
  auto at = [](Pt p) { return cv::Point(cvRound(p.x * k + (k - 1) / 2.0), cvRound(p.y * k + (k - 1) / 2.0)); };
  auto points = [&](const std::vector<Pt>& v) {
    std::vector<cv::Point> out;
    for (const Pt& p : v) out.push_back(at(p));
    return out;
  };
  for (const Stroke& st : s.strokes)
    cv::polylines(big, std::vector<std::vector<cv::Point>>{points(st.centre)}, st.closed, cv::Scalar(0, 170, 0), 1,
                  cv::LINE_AA);
  const cv::Scalar colours[] = {{0, 0, 255}, {255, 140, 0}, {0, 215, 255}, {255, 0, 255}, {0, 255, 120}, {255, 255, 0}};
  for (size_t j = 0; j < lines.size(); ++j) {
    if (lines[j].empty()) continue;
    const cv::Scalar colour = colours[j % std::size(colours)];
    cv::polylines(big, std::vector<std::vector<cv::Point>>{points(lines[j])}, false, colour, 1, cv::LINE_AA);
    for (const Pt& p : lines[j]) cv::circle(big, at(p), 2, colour, cv::FILLED);
    cv::circle(big, at(lines[j].front()), 5, colour, 1, cv::LINE_AA);
    cv::circle(big, at(lines[j].back()), 5, colour, 1, cv::LINE_AA);
    cv::putText(big, std::to_string(j), at(lines[j].front()) + cv::Point(6, -6), cv::FONT_HERSHEY_SIMPLEX, 0.4, colour,
                1, cv::LINE_AA);
  }
  const std::vector<std::string> rows = wrapped(s.name + ": " + why, static_cast<size_t>(big.cols / 7));
  cv::Mat head(static_cast<int>(rows.size()) * 15 + 6, big.cols, CV_8UC3, cv::Scalar(255, 255, 255));
  for (size_t r = 0; r < rows.size(); ++r)
    cv::putText(head, rows[r], cv::Point(4, 15 * static_cast<int>(r) + 14), cv::FONT_HERSHEY_SIMPLEX, 0.4,
                cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  cv::Mat out;
  cv::vconcat(head, big, out);
  return out;
}

// A map's name as a file name: letters, digits and .+- kept, the rest '_'.
inline std::string file_name(const std::string& name) {
  std::string out;
  for (const char c : name)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' ? c : '_';
  return out + ".png";
}

inline Outcome run_one(const Scene& s, const Decoder& decode, const std::string& png_dir) {
  using Clock = std::chrono::steady_clock;
  Outcome o;
  const auto t0 = Clock::now();
  const cv::Mat map = render(s);
  const auto t1 = Clock::now();
  Lines lines;
  bool threw = false;
  try {
    lines = decode(map);
  } catch (const std::exception& e) {
    o.verdict = {false, std::string("the decoder threw: ") + e.what()};
    threw = true;
  }
  const auto t2 = Clock::now();
  if (!threw) o.verdict = judge(s, lines);
  if (!o.verdict.right && !png_dir.empty())
    cv::imwrite(png_dir + "/" + file_name(s.name), picture(s, map, lines, o.verdict.why));
  const auto t3 = Clock::now();
  o.decode_s = std::chrono::duration<double>(t2 - t1).count();
  o.other_s = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
  return o;
}

// The program: runs `decode` (named `decoder` in the header line) over the
// harness and prints its figures. Returns the exit status.
inline int run(int argc, char** argv, const Decoder& decode, const std::string& decoder) {
  const bench::Args args(argc, argv, "[threads=1] [--family NAME] [--wrong] [--png DIR] [--list]");
  int threads = 1, i = 1;
  std::string only, png_dir;
  bool show_wrong = false, list = false;
  if (argc > 1 && argv[1][0] != '-') threads = args.parse_integer(argv[i++], "threads", 1, 1024);
  for (; i < argc; ++i) {
    const std::string k = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) args.fail(k + " needs a value");
      return argv[++i];
    };
    if (k == "--family") only = next();
    else if (k == "--wrong") show_wrong = true;
    else if (k == "--png") png_dir = next();
    else if (k == "--list") list = true;
    else args.fail("unknown option '" + k + "'");
  }
  std::vector<const Family*> chosen;
  std::string names;
  for (const Family& f : families()) {
    names += std::string(names.empty() ? "" : ", ") + f.name;
    if (only.empty() || only == f.name) chosen.push_back(&f);
  }
  if (chosen.empty()) args.fail("--family: no family '" + only + "' (the families: " + names + ")");
  if (!png_dir.empty()) {
    if (png_dir.size() > 1 && png_dir.back() == '/') png_dir.pop_back();
    try {
      orvane::files::make_dirs(png_dir);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: --png: %s\n", args.program().c_str(), e.what());
      return 1;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::vector<Scene> scenes;
  std::vector<std::pair<const Family*, size_t>> counts;
  for (const Family* f : chosen) {
    std::vector<Scene> more = f->build();
    counts.emplace_back(f, more.size());
    for (Scene& s : more) scenes.push_back(std::move(s));
  }
  // Names are the files of --png: two alike would be one picture.
  std::set<std::string> seen;
  for (const Scene& s : scenes) {
    if (!seen.insert(s.name).second) {
      std::fprintf(stderr, "%s: two maps named '%s'\n", args.program().c_str(), s.name.c_str());
      return 1;
    }
  }
  if (list) {
    if (!only.empty())
      for (const Scene& s : scenes) std::printf("%s\n", s.name.c_str());
    for (const auto& [f, n] : counts) std::printf("%-18s %4zu\n", f->name, n);
    std::printf("%-18s %4zu\n", "total", scenes.size());
    return 0;
  }
  std::printf("polyline harness: %s; %zu maps in %zu %s; %d thread%s\n", decoder.c_str(), scenes.size(), counts.size(),
              counts.size() == 1 ? "family" : "families", threads, threads == 1 ? "" : "s");
  std::fflush(stdout);

  cv::setNumThreads(1);
  std::vector<Outcome> outcomes(scenes.size());
  std::atomic<size_t> next_scene{0};
  auto work = [&] {
    for (size_t k; (k = next_scene++) < scenes.size();) outcomes[k] = run_one(scenes[k], decode, png_dir);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (show_wrong) {
    for (size_t k = 0; k < scenes.size(); ++k)
      if (!outcomes[k].verdict.right)
        std::printf("wrong: %s: %s\n", scenes[k].name.c_str(), outcomes[k].verdict.why.c_str());
  }
  std::printf("%-18s right/total\n", "family");
  size_t k = 0, right_all = 0;
  double decode_s = 0, other_s = 0;
  for (const auto& [f, n] : counts) {
    size_t right = 0;
    for (size_t e = k + n; k < e; ++k) {
      right += outcomes[k].verdict.right;
      decode_s += outcomes[k].decode_s;
      other_s += outcomes[k].other_s;
    }
    right_all += right;
    std::printf("%-18s %zu/%zu\n", f->name, right, n);
  }
  std::printf("%-18s %zu/%zu\n", "total", right_all, scenes.size());
  std::printf("time: %.2f s; decoding %.2f s, painting and judging %.2f s%s\n", wall, decode_s, other_s,
              threads == 1 ? "" : " (summed over the threads)");
  if (!png_dir.empty()) std::printf("wrong maps drawn in %s\n", png_dir.c_str());
  return 0;
}

}  // namespace polyline_harness
