// Throughput of the host text forms on the sizes the system writes: float
// repr, float parsing and json.dumps of a COCO-like document.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/output.h"
#include "common/pytext.h"

namespace {

// Runs `fn` once and times it on the steady clock, which a change of the system time can't move.
// What `fn` returns is dropped, so callers bring results out through captured variables.
template <typename Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, double secs, double count, const char* unit) {
  char line[160];
  std::snprintf(line, sizeof line, "%-34s %10.1f ns/%s  (%.0f %ss/s)", what, secs / count * 1e9, unit,
                count / secs, unit);
  orvane::print_out(line);
}

}  // namespace

int main() {
  namespace pt = orvane::pytext;
  const int n = 1000000;
  // Sums something from each result of the three loops below, so that the compiler can't drop them
  // as unused work.
  size_t sink = 0;

  double t = seconds([&] {
    for (int i = 0; i < n; ++i) sink += pt::float_str(i * 0.37 + 1e-3).size();
  });
  report("float_str", t, n, "value");

  t = seconds([&] {
    for (int i = 0; i < n; ++i) sink += static_cast<size_t>(*pt::parse_float(" 12.375e-1 "));
  });
  report("parse_float", t, n, "value");

  t = seconds([&] {
    for (int i = 0; i < n; ++i) sink += static_cast<size_t>(pt::round(i * 0.1234567, 2));
  });
  report("round(x, 2)", t, n, "value");

  // A COCO-like document: 20k annotations with a 16-point polygon each.
  orvane::List annotations;
  for (int i = 0; i < 20000; ++i) {
    orvane::Dict a;
    a.set("id", i);
    a.set("image_id", i / 10);
    a.set("category_id", i % 7);
    orvane::List seg;
    // 32 numbers: x and y of 16 points.
    for (int k = 0; k < 32; ++k) seg.items.emplace_back(i * 0.5 + k * 1.25);
    a.set("segmentation", orvane::Value(orvane::List{{orvane::Value(seg)}}));
    a.set("bbox", orvane::Value(orvane::List{{orvane::Value(1.5), orvane::Value(2.0), orvane::Value(30.25), orvane::Value(40.0)}}));
    a.set("iscrowd", 0);
    annotations.items.emplace_back(std::move(a));
  }
  orvane::Dict doc;
  doc.set("annotations", orvane::Value(std::move(annotations)));
  std::string text;
  pt::JsonOptions indent2;
  indent2.indent = 2;
  // The Value is built from `doc` inside the timed call, so that cost is part of the figure.
  t = seconds([&] { text = pt::json_dumps(orvane::Value(doc), indent2); });
  char line[160];
  std::snprintf(line, sizeof line, "%-34s %10.1f ms  (%.1f MB, %.0f MB/s)", "json_dumps COCO 20k anns, indent 2",
                t * 1e3, text.size() / 1e6, text.size() / 1e6 / t);
  orvane::print_out(line);
  // Reading `sink` here makes the sums count as used.
  return sink == 42 ? 1 : 0;
}
