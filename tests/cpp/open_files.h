// Whether this process still holds a file open, for tests of the order in
// which a file is written, closed and moved into place.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace open_files {

// Whether one of this process's descriptors is open on the file at `path`
// (the same device and inode); false when nothing is there.
inline bool open_here(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) return true;
  }
  return false;
}

}  // namespace open_files
