// Path checks of the bundle module on top of common/paths.h.
#pragma once

#include <string>
#include <vector>

namespace orvane::bundle {

// The parts of `path` split at "/", without empty and "." parts.
std::vector<std::string> path_parts(const std::string& path);
// True when `path` is `root` or lies below it (both resolved, absolute).
bool is_within(const std::string& path, const std::string& root);

}  // namespace orvane::bundle
