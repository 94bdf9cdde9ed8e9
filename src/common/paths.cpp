/*
 * Answers questions about paths in two ways: by rewriting text and by asking the file system. On
 * the text side normpath() folds what components() yields, abspath() first puts the current folder
 * before a relative path, and relpath() compares two such absolute paths part by part. On the
 * other side realpath() follows links through join_real(), while the stat helpers differ in how
 * they fail: stat_path() returns false, stat_or_throw() raises.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "common/os_error.h"

namespace orvane::paths {

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!b.empty() && b[0] == '/') {
    out = b;
  } else if (out.empty() || out.back() == '/') {
    out += b;
  } else {
    out += '/';
    out += b;
  }
  return out;
}

bool isabs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    i = j + 1;
    if (!c.empty() && c != ".") out.emplace_back(c);
  }
  return out;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  int initial = 0;
  if (path[0] == '/') {
    initial = 1;
    if (path.size() >= 2 && path[1] == '/' && (path.size() < 3 || path[2] != '/')) initial = 2;
  }
  std::vector<std::string> comps;
  for (std::string& c : components(path)) {
    // A ".." stays only in a relative path with nothing before it to cancel: "../../a" is kept,
    // "a/../b" becomes "b", and "/.." becomes "/". This is textual, so "link/.." loses the link
    // without asking where it leads.
    if (c != ".." || (initial == 0 && comps.empty()) || (!comps.empty() && comps.back() == "..")) {
      comps.push_back(std::move(c));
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

std::string dirname(std::string_view path) {
  const size_t cut = path.rfind('/') + 1;  // 0 when there is no slash
  std::string_view head = path.substr(0, cut);
  const size_t end = head.find_last_not_of('/');
  if (end == std::string_view::npos) return std::string(head);  // "" or all slashes
  return std::string(head.substr(0, end + 1));
}

// With no slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is returned.
std::string basename(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

std::pair<std::string, std::string> splitext(std::string_view path) {
  const size_t sep = path.rfind('/');
  const size_t dot = path.rfind('.');
  const size_t name = sep == std::string_view::npos ? 0 : sep + 1;
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "x.tar.gz"
  // splits into "x.tar" and ".gz".
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) {
    // Leading dots belong to the name, not to an extension.
    for (size_t k = name; k < dot; ++k) {
      if (path[k] != '.') return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
    }
  }
  return {std::string(path), ""};
}

std::string getcwd() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw_os_error(errno);
    buf.resize(buf.size() * 2);
  }
  buf.resize(buf.find('\0'));
  return buf;
}

std::string abspath(std::string_view path) {
  if (isabs(path)) return normpath(path);
  return normpath(join(getcwd(), path));
}

namespace {

// The views point into `path`, so that string must outlive them; relpath() keeps both absolute
// paths in named locals for this.
std::vector<std::string_view> parts(const std::string& path) {
  std::vector<std::string_view> out;
  std::string_view s(path);
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string relpath(std::string_view path, std::string_view start) {
  if (path.empty()) throw ValueError("no path specified");
  const std::string abs_start = abspath(start);
  const std::string abs_path = abspath(path);
  const auto s = parts(abs_start);
  const auto p = parts(abs_path);
  // Whole parts are compared, so "/ab" does not count as below "/a". For "/a/b/c" from "/a/d" one
  // part is common; "d" turns into ".." and the result is "../b/c".
  size_t common = 0;
  while (common < s.size() && common < p.size() && s[common] == p[common]) ++common;
  std::string out;
  for (size_t k = common; k < s.size(); ++k) out = join(out, "..");
  for (size_t k = common; k < p.size(); ++k) out = join(out, p[k]);
  return out.empty() ? "." : out;
}

void check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

namespace {

using Seen = std::map<std::string, std::optional<std::string>>;

// Resolves `rest` on top of the already resolved `path` (relative paths stay
// relative until the end). Returns false when a link loop stopped the walk;
// `path` then holds the rest joined as written.
bool join_real(std::string& path, std::string_view rest, Seen& seen) {
  if (isabs(rest)) {
    rest.remove_prefix(1);
    path = "/";
  }
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.empty()) {
        path = "..";
      } else {
        // `path` is already resolved, so its last part can simply be dropped. A last part ".."
        // cannot be cancelled: it is put back with one more, turning ".." into "../..".
        const std::string last = basename(path);
        path = dirname(path);
        if (last == "..") path = join(path, "..", "..");
      }
      continue;
    }
    std::string next = join(path, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(next);
      continue;
    }
    auto it = seen.find(next);
    if (it != seen.end()) {
      // A value is the finished answer for this link; nullopt means the link is still being
      // resolved further up, so it leads back to itself.
      if (it->second) {
        path = *it->second;
        continue;
      }
      path = join(next, rest);  // a loop: the rest as written
      return false;
    }
    // Marked before the recursion, or a link pointing at itself would recurse without end.
    seen[next] = std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) {
      path = std::move(next);
      continue;
    }
    target.resize(static_cast<size_t>(n));
    // `path` is still the folder holding the link, the place a relative target counts from; an
    // absolute target restarts at "/". After a loop each level adds its own unread rest on the way
    // out.
    if (!join_real(path, target, seen)) {
      path = join(path, rest);
      return false;
    }
    seen[next] = path;
  }
  return true;
}

bool stat_path(std::string_view path, struct stat& st) {
  // c_str() would end at the NUL and stat a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return false;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

FileId id_of(const struct stat& st) { return FileId{st.st_dev, st.st_ino}; }

struct stat stat_or_throw(std::string_view path) {
  check_no_nul(path);
  struct stat st {};
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) throw_os_error(errno, p);
  return st;
}

}  // namespace

std::string realpath(std::string_view path) {
  check_no_nul(path);
  std::string resolved;
  Seen seen;
  // A loop still leaves a usable path, so the result is not looked at; abspath() then anchors a
  // relative one at the current folder.
  join_real(resolved, path, seen);
  return abspath(resolved);
}

std::optional<FileId> file_id(std::string_view path) {
  struct stat st {};
  if (!stat_path(path, st)) return std::nullopt;
  return id_of(st);
}

bool samefile(std::string_view a, std::string_view b) { return id_of(stat_or_throw(a)) == id_of(stat_or_throw(b)); }

bool exists(std::string_view path) {
  struct stat st {};
  return stat_path(path, st);
}

bool isfile(std::string_view path) {
  struct stat st {};
  return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool isdir(std::string_view path) {
  struct stat st {};
  return stat_path(path, st) && S_ISDIR(st.st_mode);
}

double getmtime(std::string_view path) {
  const struct stat st = stat_or_throw(path);
  // A double near 1.7e9 seconds moves in steps of about 2.4e-7, so times closer together than that
  // can come out equal.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace orvane::paths
