#include "common/temp_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::temp_table {

namespace {

bool is_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_of_n(const char* s, size_t n, bool (*pred)(char)) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (!pred(s[i])) return false;
  }
  return true;
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// `name` is `prefix`, six random letters or digits, then `suffix`.
bool random_after(const char* name, size_t len, const char* prefix, const char* suffix) noexcept {
  const size_t p = std::strlen(prefix), s = std::strlen(suffix);
  return len == p + 6 + s && std::strncmp(name, prefix, p) == 0 && all_of_n(name + p, 6, is_alnum) &&
         std::strcmp(name + p + 6, suffix) == 0;
}

// `name` ends in "<mark><digits>" (with something before), and returns
// where the mark starts, or nullptr.
const char* ends_in_number(const char* name, size_t len, char mark) noexcept {
  size_t i = len;
  while (i > 0 && is_digit(name[i - 1])) --i;
  if (i == len || i < 2 || name[i - 1] != mark) return nullptr;
  return name + i - 1;
}

// The first `len` bytes of `name` end in `tail`, with something before.
bool ends_with(const char* name, size_t len, const char* tail) noexcept {
  const size_t t = std::strlen(tail);
  return len > t && std::memcmp(name + len - t, tail, t) == 0;
}

// Empties the open folder `dir` and closes it, using only async-signal-safe
// calls; links are removed, never followed. Two passes: the first may skip
// entries that a directory read misses while entries go.
void empty_folder(int dir, int depth) noexcept {
  alignas(struct dirent64) char buf[1024];
  for (int pass = 0; pass < 2; ++pass) {
    if (::lseek(dir, 0, SEEK_SET) != 0) break;
    for (;;) {
      const ssize_t n = ::getdents64(dir, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        const char* name = d->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool is_dir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
          ::unlinkat(dir, name, 0);
          continue;
        }
        if (depth > 0) {
          const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub >= 0) empty_folder(sub, depth - 1);
        }
        ::unlinkat(dir, name, AT_REMOVEDIR);
      }
    }
  }
  ::close(dir);
}

Identity of(const struct statx& st) noexcept {
  Identity id;
  id.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  id.ino = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) {
    id.has_born = 1;
    id.born_sec = st.stx_btime.tv_sec;
    id.born_nsec = st.stx_btime.tv_nsec;
  }
  return id;
}

bool same(const Identity& a, const Identity& b) noexcept {
  if (a.dev != b.dev || a.ino != b.ino) return false;
  return !(a.has_born && b.has_born) || (a.born_sec == b.born_sec && a.born_nsec == b.born_nsec);
}

}  // namespace

bool identify(int dir, const char* name, Identity& out) noexcept {
  struct statx st {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0) return false;
  out = of(st);
  return true;
}

int still_there(int dir, const char* name, const Identity& made) noexcept {
  Identity now;
  if (!identify(dir, name, now)) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return same(now, made) ? 1 : 0;
}

bool removable_name(const char* name, int kind) noexcept {
  const size_t len = ::strnlen(name, NAME_MAX + 1);
  if (len == 0 || len > NAME_MAX || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0) {
    return false;
  }
  if (kind == kFolder) {
    if (random_after(name, len, "orvane_model_", "") || random_after(name, len, "orvane_base_", "")) return true;
    // <name>.partial-<pid>-<n>
    const char* dash = ends_in_number(name, len, '-');
    if (dash == nullptr) return false;
    const size_t before = static_cast<size_t>(dash - name);
    const char* pid_dash = ends_in_number(name, before, '-');
    return pid_dash != nullptr && ends_with(name, static_cast<size_t>(pid_dash - name), ".partial");
  }
  if (kind != kFile) return false;
  if (random_after(name, len, "orvane_cfg_", ".json")) return true;
  if (ends_with(name, len, ".partial")) return true;
  if (const char* dot = ends_in_number(name, len, '.'); dot != nullptr) {
    return ends_with(name, static_cast<size_t>(dot - name), ".partial");
  }
  // <name>.<word>-XXXXXX
  if (len < 9 || name[len - 7] != '-' || !all_of_n(name + len - 6, 6, is_alnum)) return false;
  size_t i = len - 7;
  while (i > 0 && is_lower(name[i - 1])) --i;
  return i < len - 7 && i >= 1 && name[i - 1] == '.';
}

bool remove_item(int dir, const char* name, int kind, const Identity& made) noexcept {
  if (dir < 0) return false;
  const int there = still_there(dir, name, made);
  if (there <= 0) return there == 0;
  if (kind == kFile) {
    ::unlinkat(dir, name, 0);
  } else {
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Identity opened;
      // The very folder, not one put in its place since it was looked at.
      if (identify(fd, "", opened) && same(opened, made)) {
        empty_folder(fd, 32);
        ::unlinkat(dir, name, AT_REMOVEDIR);
      } else {
        ::close(fd);
      }
    }
  }
  return still_there(dir, name, made) == 0;
}

}  // namespace orvane::temp_table
