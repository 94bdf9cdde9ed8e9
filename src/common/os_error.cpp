#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/pytext.h"

namespace orvane {
namespace {

[[noreturn]] void throw_kind(int err, const std::string& msg) {
  switch (err) {
    case ENOENT: throw FileNotFoundError(msg);
    case EEXIST: throw FileExistsError(msg);
    case EACCES:
    case EPERM: throw PermissionError(msg);
    case EISDIR: throw IsADirectoryError(msg);
    case ENOTDIR: throw NotADirectoryError(msg);
    default: throw OSError(msg);
  }
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

}  // namespace

void throw_os_error(int err, const std::string& path) {
  throw_kind(err, errno_text(err) + ": " + pytext::repr_str(path));
}

void throw_os_error(int err) { throw_kind(err, errno_text(err)); }

}  // namespace orvane
