// Path helpers of the bundle module, computed as the host's path library
// does on POSIX.
#pragma once

#include <string>
#include <vector>

namespace orvane::bundle::paths {

// The parts of `path` split at "/", without empty and "." parts.
std::vector<std::string> parts(const std::string& path);
// Absolute, every symbolic link resolved as far as the path exists, the rest
// taken as written; "." and ".." removed.
std::string real_path(const std::string& path);
// True when `path` is `root` or lies below it (both resolved, absolute).
bool is_within(const std::string& path, const std::string& root);
// `dir` joined with `name` ("/" added unless `dir` is empty or ends in one).
std::string join(const std::string& dir, const std::string& name);

}  // namespace orvane::bundle::paths
