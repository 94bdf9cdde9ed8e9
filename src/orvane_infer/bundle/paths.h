// Path checks of the bundle module on top of common/paths.h.
#pragma once

#include <string>

namespace orvane::bundle {

// True when `path` is `root` or lies below it (both resolved, absolute).
bool is_within(const std::string& path, const std::string& root);

}  // namespace orvane::bundle
