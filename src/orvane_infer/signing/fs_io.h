// Older names of the shared file and path helpers (common/files.h,
// common/paths.h), kept for callers not yet moved.
#pragma once

#include <string>
#include <string_view>

#include "common/files.h"
#include "common/os_error.h"
#include "common/paths.h"

namespace orvane::fsio {

using orvane::throw_os_error;
inline void check_path(const std::string& path) { paths::check_no_nul(path); }
inline std::string read_file(const std::string& path) { return files::read_file(path); }
inline void write_file(const std::string& path, std::string_view data, bool sync = false, bool no_follow = false) {
  files::write_file(path, data, sync, no_follow);
}
inline std::string abspath(const std::string& path) { return paths::abspath(path); }
inline std::string dirname(const std::string& path) { return paths::dirname(path); }
inline void make_dirs(const std::string& dir) { files::make_dirs(dir); }

}  // namespace orvane::fsio
