// The host's os.path on POSIX. Paths are bytes: nothing here validates or
// decodes them as UTF-8. Functions that ask the file system raise the host's
// OSError kinds (common/os_error.h); a path holding a NUL byte is refused
// with the host's ValueError "embedded null byte" where the host refuses it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::paths {

// Purely textual.
// join(a, b, ...): a later absolute part restarts the path; "/" is added
// unless the path so far is empty or ends in one.
std::string join(std::string_view a, std::string_view b);
template <typename... Rest>
std::string join(std::string_view a, std::string_view b, std::string_view c, Rest&&... rest) {
  return join(join(a, b), c, std::forward<Rest>(rest)...);
}
bool isabs(std::string_view path);
// Lexical normalisation: repeated "/", "." and ".." folded; exactly two
// leading slashes kept; "" becomes ".".
std::string normpath(std::string_view path);
// The parts of `path` split at "/", without empty and "." parts
// ("/a//./b/" -> {"a", "b"}); ".." is kept as a part.
std::vector<std::string> components(std::string_view path);
// Everything before the last "/", trailing slashes removed unless it is all
// slashes ("a/b" -> "a", "/a" -> "/", "a" -> "").
std::string dirname(std::string_view path);
// Everything after the last "/" ("a/" -> "").
std::string basename(std::string_view path);
// (root, ext): ext is the last "." part of the base name unless the base
// name is only leading dots (".bashrc" -> (".bashrc", "")).
std::pair<std::string, std::string> splitext(std::string_view path);

// These read the current folder (FileNotFoundError when it is gone).
std::string getcwd();
// normpath(join(getcwd(), path)); an absolute path does not read the cwd.
std::string abspath(std::string_view path);
// `path` relative to `start` (both made absolute first). ValueError
// "no path specified" for an empty path.
std::string relpath(std::string_view path, std::string_view start = ".");

// These ask the file system.
// Every symbolic link resolved as far as the path exists, the rest taken as
// written; a link loop stops resolution there (non-strict realpath).
std::string realpath(std::string_view path);
// A file as the kernel knows it, whichever name leads to it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// The file `path` leads to, every link followed (one stat); nullopt where it
// leads nowhere (nothing there, a dangling link, a folder one may not
// search, a NUL byte in it).
std::optional<FileId> file_id(std::string_view path);
// Both name the same file (device and inode); OSError kinds from stat.
bool samefile(std::string_view a, std::string_view b);
// stat() succeeds / names a regular file / names a folder; any error is false.
bool exists(std::string_view path);
bool isfile(std::string_view path);
bool isdir(std::string_view path);
// Modification time in seconds since the epoch (seconds + nanoseconds*1e-9).
double getmtime(std::string_view path);

// The host's ValueError "embedded null byte" for a path holding a NUL.
void check_no_nul(std::string_view path);

}  // namespace orvane::paths
