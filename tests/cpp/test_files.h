// Files and folders of a test's set-up: whole-file reads and writes through
// the system's own helpers (a missing file is an error, not an empty text),
// the writer making the missing folders first; a scoped working directory.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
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

// Every entry under `dir`, links not followed: relative path -> "-> link
// text", "<folder>", or a file's permission bits in octal ("0600"),
// followed, `with_content`, by a blank and the file's bytes.
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& dir, bool with_content = false,
                                                      const std::filesystem::path& top = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(top.empty() ? dir : top).string();
    const fs::file_type type = e.symlink_status().type();
    if (type == fs::file_type::symlink) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (type == fs::file_type::directory) {
      out[rel] = "<folder>";
      out.merge(folder_tree(e.path(), with_content, top.empty() ? dir : top));
    } else {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      out[rel] = with_content ? std::string(mode) + " " + read_file(e.path().string()) : std::string(mode);
    }
  }
  return out;
}

}  // namespace test_files
