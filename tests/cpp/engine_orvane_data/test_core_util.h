// Helpers of the data-core tests: scratch folders, files, captured output.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/output.h"
#include "temp_dir.h"

namespace orvane::data::testing {

// A fresh folder under the temporary directory, removed at scope end, with
// its path as text.
struct ScratchDir {
  TempDir dir;
  std::string path = dir.str();
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Captures standard output and standard error while alive.
struct Capture {
  std::string out, err;
  OutputSink old;
  Capture() {
    old = set_output_sink([this](Stream s, std::string_view t) { (s == Stream::Out ? out : err).append(t); });
  }
  ~Capture() { set_output_sink(old); }
};

// Runs a body with the working directory switched to `dir`.
struct ChangeDir {
  std::string old;
  explicit ChangeDir(const std::string& dir) : old(std::filesystem::current_path().string()) {
    std::filesystem::current_path(dir);
  }
  ~ChangeDir() { std::filesystem::current_path(old); }
};

}  // namespace orvane::data::testing
