/*
 * Normalizes a path by its text alone: it splits on slashes, drops empty and "." parts and cancels
 * ".." against the part before it.
 */
#include "common/norm_path.h"

#include <vector>

namespace orvane {

std::string norm_path(std::string_view path) {
  if (path.empty()) return ".";
  int initial = 0;
  if (path[0] == '/') {
    initial = 1;
    // Exactly two leading slashes are kept, since POSIX lets them mean something else than one:
    // "//a" stays as it is, while "///a" becomes "/a".
    if (path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) initial = 2;
  }
  std::vector<std::string_view> comps;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    // A ".." is kept where a relative path has nothing left to cancel: "../../a/../b" gives
    // "../../b", while "/../a" gives "/a".
    if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(c);
    } else if (!comps.empty()) {
      comps.pop_back();
    }
  }
  std::string out(static_cast<size_t>(initial), '/');
  for (size_t k = 0; k < comps.size(); ++k) {
    if (k) out += '/';
    out += comps[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace orvane
