// Whether this process still holds a file open, for tests of the order in
// which a file is written, closed and moved into place.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace open_files {

// Whether one of this process's descriptors is open for writing on the file
// at `path` (the same device and inode); false when nothing is there. (A
// read-only descriptor, such as the lock a temporary file is held by, writes
// nothing a close could still fail to write.)
inline bool open_here(const std::string& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    unsigned long flags = 0;
    while (info >> key) {
      if (key == "flags:" && (info >> std::oct >> flags)) break;
    }
    if ((flags & O_ACCMODE) != O_RDONLY) return true;
  }
  return false;
}

}  // namespace open_files
