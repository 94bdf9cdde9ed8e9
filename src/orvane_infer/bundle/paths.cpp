#include "orvane_infer/bundle/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "orvane_infer/signing/fs_io.h"

namespace orvane::bundle::paths {

std::vector<std::string> parts(const std::string& path) {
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

namespace {

std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

std::string child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Resolves `rest` on top of the resolved absolute `path`. Returns false when
// a link loop stopped the walk (the rest is then appended as written).
bool join_real(std::string& path, const std::string& rest, std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest[0] == '/') path.assign(1, '/');
  std::vector<std::string> names;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    names.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      path = parent_of(path);
      continue;
    }
    std::string next = child(path, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = next;
      continue;
    }
    auto it = seen.find(next);
    if (it != seen.end()) {
      if (it->second) {
        path = *it->second;
        continue;
      }
      // A loop: stop resolving and keep the rest as written.
      path = next;
      for (size_t m = k + 1; m < names.size(); ++m) {
        if (!names[m].empty()) path = child(path, names[m]);
      }
      return false;
    }
    seen[next] = std::nullopt;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      path = next;
      continue;
    }
    target.resize(static_cast<size_t>(n));
    if (!join_real(path, target, seen)) {
      for (size_t m = k + 1; m < names.size(); ++m) {
        if (!names[m].empty()) path = child(path, names[m]);
      }
      return false;
    }
    seen[next] = path;
  }
  return true;
}

}  // namespace

std::string real_path(const std::string& path) {
  fsio::check_path(path);
  std::string abs = fsio::absolute(path);
  std::string resolved = "/";
  std::map<std::string, std::optional<std::string>> seen;
  join_real(resolved, abs, seen);
  return fsio::abspath(resolved);
}

bool is_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvane::bundle::paths
