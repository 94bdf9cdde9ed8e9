/*
 * Turns an errno into the matching error type, with the same text whether or not a path follows
 * it.
 */
#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/pytext.h"

namespace orvane {
namespace {

// The arguments reach the chosen constructor unchanged, so a type added here must accept both
// (text, err, path) and (text, err).
template <typename... Args>
[[noreturn]] void throw_kind(int err, const Args&... args) {
  switch (err) {
    case ENOENT: throw FileNotFoundError(args...);
    case EEXIST: throw FileExistsError(args...);
    case EACCES:
    case EPERM: throw PermissionError(args...);
    case EISDIR: throw IsADirectoryError(args...);
    case ENOTDIR: throw NotADirectoryError(args...);
    // An errno with no type of its own, such as ENOSPC, becomes a plain OSError.
    default: throw OSError(args...);
  }
}

}  // namespace

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

void throw_os_error(int err, const std::string& path) {
  throw_kind(err, errno_text(err) + ": " + pytext::repr_str(path), err, path);
}

void throw_os_error(int err) { throw_kind(err, errno_text(err), err); }

}  // namespace orvane
