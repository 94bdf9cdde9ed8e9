// Older name of paths::normpath, kept for its callers.
#pragma once

#include <string>
#include <string_view>

#include "common/paths.h"

namespace orvane {

inline std::string norm_path(std::string_view path) { return paths::normpath(path); }

}  // namespace orvane
