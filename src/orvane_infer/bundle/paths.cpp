#include "orvane_infer/bundle/paths.h"

namespace orvane::bundle {

bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace orvane::bundle
