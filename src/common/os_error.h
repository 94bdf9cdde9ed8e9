// The host's OSError for a failed file operation: "[Errno 2] No such file or
// directory: 'x.pt'" (the path in its repr form), thrown as the error type
// the host picks for that errno (FileNotFoundError, PermissionError, ...).
#pragma once

#include <string>

namespace orvane {

// The error carries `err` and `path` (OSError::error_number, filename).
[[noreturn]] void throw_os_error(int err, const std::string& path);
// The same without a file name ("[Errno 2] No such file or directory"), as
// the host raises it for calls that name no path (getcwd).
[[noreturn]] void throw_os_error(int err);
// "[Errno 2] No such file or directory": the text of those errors for `err`.
std::string errno_text(int err);

}  // namespace orvane
