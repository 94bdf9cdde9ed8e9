// Whole-file reads and writes with the host's OSError forms, shared by the
// key files and the bundle module.
#pragma once

#include <string>

#include "common/os_error.h"

namespace orvane::fsio {

// The host's OSError forms ("[Errno 2] No such file or directory: 'path'").
using orvane::throw_os_error;

// Refuses a path with an embedded NUL (the system calls would cut it short)
// with the host's ValueError "embedded null byte".
void check_path(const std::string& path);

// The whole content of the file at `path`.
std::string read_file(const std::string& path);

// Writes `data` to `path` (created or truncated, mode 0666 & ~umask). With
// `sync` the data is forced to the device before the file is closed. With
// `no_follow` a symbolic link at `path` is refused rather than followed.
void write_file(const std::string& path, const std::string& data, bool sync = false,
                bool no_follow = false);

// The current working folder joined with a relative `path`; an absolute one
// unchanged. Purely textual.
std::string absolute(const std::string& path);
// absolute() then normalised lexically (norm_path), without looking at the
// file system.
std::string abspath(const std::string& path);
// The folder part: everything before the last "/", without trailing
// slashes ("/" for a file in the root).
std::string dirname(const std::string& path);
// Creates `dir` and every missing parent; an existing folder is fine.
void make_dirs(const std::string& dir);

}  // namespace orvane::fsio
