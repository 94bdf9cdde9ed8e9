// Small helpers of the dataset reader tests: a scratch folder, file writers
// and a log callable that keeps its lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::data::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-readers-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A grey image of w x h pixels in the format its extension names.
inline void write_image(const std::string& path, int w, int h) {
  fs::create_directories(fs::path(path).parent_path());
  cv::Mat m(h, w, CV_8UC3, cv::Scalar(90, 120, 150));
  if (!cv::imwrite(path, m)) throw std::runtime_error("cannot write " + path);
}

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

}  // namespace orvane::data::testing
