// Whole-file reads and writes with the host's OSError forms
// ("[Errno 2] No such file or directory: 'path'").
#pragma once

#include <string>
#include <string_view>

namespace orvane::files {

// open(path, "rb").read(). IsADirectoryError for a folder.
std::string read_file(const std::string& path);

// Writes `data` to `path` (created or truncated, mode 0666 & ~umask). With
// `sync` the data is forced to the device before the file is closed. With
// `no_follow` a symbolic link at `path` is refused rather than followed.
void write_file(const std::string& path, std::string_view data, bool sync = false, bool no_follow = false);

// Writes all of `data` to the open descriptor `fd`, retrying short writes and
// EINTR. A failed write is the host's OSError naming `path`; `fd` stays open
// either way (the caller owns it).
void write_all(int fd, std::string_view data, const std::string& path);

// os.makedirs(dir, exist_ok=True): creates `dir` and every missing parent; an
// existing folder is fine, an existing file is FileExistsError.
void make_dirs(const std::string& dir);

}  // namespace orvane::files
