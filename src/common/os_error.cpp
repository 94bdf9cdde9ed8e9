#include "common/os_error.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/pytext.h"

namespace orvane {

void throw_os_error(int err, const std::string& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " + pytext::repr_str(path);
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

}  // namespace orvane
