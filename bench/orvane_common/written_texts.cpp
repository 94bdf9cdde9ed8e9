// Cost of writing texts into the system's files: a JSON string (ASCII and
// UTF-8 forms) and an escaped XML value per name, for ordinary names (ASCII,
// basic plane) and hostile ones, and the pretty-printed CVAT-like document of
// 20,000 shapes, on a given number of threads at once (each its own copy of
// the work).
//
//   bench_written_texts [threads=1] [texts=200000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../bench_args.h"
#include "common/json.h"
#include "common/output.h"
#include "common/xml_escape.h"
#include "common/xml_writer.h"

namespace {

template <typename Fn>
double on_threads(int threads, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) pool.emplace_back(fn);
  for (auto& t : pool) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const std::string& what, double secs, double count) {
  char line[200];
  std::snprintf(line, sizeof line, "%-44s %9.1f ns/text", what.c_str(), secs / count * 1e9);
  orvane::print_out(line);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "[threads=1] [texts=200000]");
  const int threads = args.integer(1, "threads", 1, 1, 256);
  const int n = args.integer(2, "texts", 200000, 1, 100000000);
  namespace json = orvane::json;

  const std::pair<const char*, std::string> kinds[] = {
      {"ascii", "street_scene_000123_left.png"},
      {"basic plane", "Stra\xC3\x9F" "enszene_\xC3\x9C" "berf\xC3\xBChrung_\xE2\x82\xAC" ".png"},
      {"hostile", "bad\xFF name\x01 \xED\xA0\x80 new\nline\t.png"},
  };
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  for (const auto& [kind, text] : kinds) {
    const orvane::Value v(text);
    double t = on_threads(threads, [&] {
      size_t sink = 0;
      for (int i = 0; i < n; ++i) sink += json::dumps(v).size();
      if (sink == 1) orvane::print_out("");
    });
    report(std::string("json string, ASCII form: ") + kind, t, n);
    t = on_threads(threads, [&] {
      size_t sink = 0;
      for (int i = 0; i < n; ++i) sink += json::dumps(v, raw).size();
      if (sink == 1) orvane::print_out("");
    });
    report(std::string("json string, UTF-8 form: ") + kind, t, n);
    t = on_threads(threads, [&] {
      size_t sink = 0;
      std::string out;
      for (int i = 0; i < n; ++i) {
        out.clear();
        orvane::append_xml_escaped(out, text);
        sink += out.size();
      }
      if (sink == 1) orvane::print_out("");
    });
    report(std::string("xml escaped: ") + kind, t, n);
  }

  // A CVAT-like document: 2,000 images of 10 boxes each.
  orvane::xmltree::Element root("annotations");
  for (int i = 0; i < 2000; ++i) {
    auto& im = root.add("image");
    im.set("id", std::to_string(i));
    im.set("name", "Stra\xC3\x9F" "e_" + std::to_string(i) + ".png");
    for (int k = 0; k < 10; ++k) {
      auto& b = im.add("box");
      b.set("label", "car");
      b.set("xtl", "10.25");
      b.set("ytl", "20.50");
      b.set("xbr", "30.75");
      b.set("ybr", "40.00");
      b.add("attribute", "0.9731").set("name", "score");
    }
  }
  std::atomic<size_t> bytes{0};
  const double t = on_threads(threads, [&] { bytes = orvane::xmltree::pretty(root).size(); });
  char line[200];
  std::snprintf(line, sizeof line, "%-44s %9.1f ms  (%.1f MB)", "pretty CVAT-like, 20k shapes", t * 1e3,
                bytes.load() / 1e6);
  orvane::print_out(line);
  return 0;
}
