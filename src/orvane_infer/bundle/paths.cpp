#include "orvane_infer/bundle/paths.h"

namespace orvane::bundle {

std::vector<std::string> path_parts(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace orvane::bundle
