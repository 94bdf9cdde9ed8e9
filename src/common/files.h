// Whole-file reads and writes with the host's OSError forms
// ("[Errno 2] No such file or directory: 'path'").
#pragma once

#include <functional>
#include <optional>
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

// How replace_atomically names, shapes and reports its temporary file.
struct Replacement {
  // The temporary file lies in the destination's folder, named `temp_prefix`
  // + the destination's base name + `temp_suffix`. A suffix ending in
  // "XXXXXX" makes a new file of a unique name (those six characters
  // replaced); any other name is created, or truncated when it exists.
  std::string temp_prefix{};
  std::string temp_suffix = ".tmp-XXXXXX";
  // The permission bits the file ends with, exactly (no umask applied).
  // Unset: those of the destination when `keep_existing_mode` and it exists,
  // else what a plain write gives (0666 & ~umask). While it is written the
  // file is readable by its owner only.
  std::optional<unsigned> mode{};
  bool keep_existing_mode = false;
  // Errors of the replacement's own steps (creating, syncing, renaming) name
  // the temporary file instead of the destination.
  bool errors_name_temp = false;
  // Runs once the content is durable and the file closed, right before the
  // rename (the last look for an interrupt, say). What it throws passes on
  // with `path` left as it was and the temporary file removed.
  std::function<void()> before_rename{};
};

// Fills a temporary file given by its path; it exists, empty, when called.
using TempWriter = std::function<void(const std::string& temp_path)>;

// Replaces `path` in one step: the content is written to a temporary file
// beside it (see Replacement), given its mode, forced to the device, closed
// and renamed over `path`; a symbolic link at `path` is replaced, not followed.
// On any failure the temporary file is removed and `path` is left as it
// was; the failure passes on (the host's OSError for the steps here).
void replace_atomically(const std::string& path, const TempWriter& write, const Replacement& how = {});
void replace_atomically(const std::string& path, std::string_view data, const Replacement& how = {});

}  // namespace orvane::files
