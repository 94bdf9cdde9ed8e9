// Files and folders of a test's set-up: whole-file reads and writes through
// the system's own helpers (a missing file is an error, not an empty text),
// the writer making the missing folders first; a scoped working directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"

namespace test_files {

using orvane::files::read_file;

inline void write_file(const std::string& path, std::string_view data) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  orvane::files::write_file(path, data);
}

// The working directory is `dir` while this lives, and the previous one
// afterwards, also when the test fails half-way.
class ChangeDir {
 public:
  explicit ChangeDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChangeDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ChangeDir(const ChangeDir&) = delete;
  ChangeDir& operator=(const ChangeDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace test_files
