// Helpers of the dataset reader tests beyond the data-core ones: an image
// writer, a log callable that keeps its lines and a readable form of a load.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/log.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/records.h"
#include "test_core_util.h"

namespace orvane::data::testing {

namespace fs = std::filesystem;

// A grey image of w x h pixels in the format its extension names.
inline void write_image(const std::string& path, int w, int h) {
  fs::create_directories(fs::path(path).parent_path());
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(90, 120, 150));
  if (!cv::imwrite(path, m)) throw std::runtime_error("cannot write " + path);
}

// Integers as the bytes of hand-written file headers.
inline std::string le16(unsigned v) { return std::string{char(v & 255), char((v >> 8) & 255)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
inline std::string be16(unsigned v) { return std::string{char((v >> 8) & 255), char(v & 255)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xffff); }

struct LogCapture {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

inline std::vector<std::string> tag_labels(const ImageRecord& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tags) out.push_back(t.label);
  return out;
}

// One line per record and per entry, then the labels and the log lines: a
// readable form to compare a whole load against.
inline std::string describe(const CanonicalDataset& ds, const std::vector<std::string>& log = {}) {
  auto f = [](double v) { return pytext::float_str(v); };
  auto pts = [&](const std::vector<Point>& ps) {
    std::string s;
    for (const auto& [x, y] : ps) s += " (" + f(x) + "," + f(y) + ")";
    return s;
  };
  std::string out;
  for (const auto& r : ds.images) {
    out += "img " + r.id + " " + r.name + " " + std::to_string(r.width) + "x" + std::to_string(r.height) + "\n";
    for (const auto& t : r.tags) out += "  tag " + t.label.str() + "\n";
    for (const auto& b : r.bboxes) {
      out += "  box " + b.label.str() + " " + f(b.xtl) + " " + f(b.ytl) + " " + f(b.xbr) + " " + f(b.ybr) + "\n";
    }
    for (const auto& p : r.polygons) out += "  polygon " + p.label.str() + pts(p.points) + "\n";
    for (const auto& p : r.polylines) out += "  polyline " + p.label.str() + pts(p.points) + "\n";
    for (const auto& k : r.keypoints) out += "  kp " + k.label.str() + " " + f(k.x) + " " + f(k.y) + "\n";
  }
  out += "labels:";
  for (const auto& l : ds.labels) out += " [" + l + "]";
  out += "\n";
  for (const auto& l : log) out += l + "\n";
  return out;
}

// One reader's whole load of a path, log lines included, as describe() writes
// it: `const DescribedLoad load{_load_coco}; load(path, img_dir)`.
struct DescribedLoad {
  CanonicalDataset (*reader)(const std::string&, const std::string&, const LogFn&);
  std::string operator()(const std::string& path, const std::string& img_dir = "") const {
    LogCapture log;
    auto ds = reader(path, img_dir, log.fn());
    return describe(ds, log.lines);
  }
};

}  // namespace orvane::data::testing
