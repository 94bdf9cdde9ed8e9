// The host's lexical path normalisation (POSIX rules), shared by the dataset
// readers and the configuration store.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Repeated separators, "." and ".." collapsed without touching the file
// system; ".." at the root stays at the root, leading ".." of a relative path
// are kept, exactly two leading slashes are kept (three or more fold to one),
// and an empty result is ".".
std::string norm_path(std::string_view path);

}  // namespace orvane
