#include "common/temp_items.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace orvane::temp_items {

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

// The name an item has while it is made, before it is locked.
constexpr char kStaging[] = ".orvane-new-";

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

}  // namespace

bool same(const Identity& a, const Identity& b) noexcept {
  if (a.dev != b.dev || a.ino != b.ino) return false;
  return !(a.has_born && b.has_born) || (a.born_sec == b.born_sec && a.born_nsec == b.born_nsec);
}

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

namespace {

// <name>.partial-<pid>-<n>
bool partial_folder_name(const char* name, size_t len) noexcept {
  const char* dash = ends_in_number(name, len, '-');
  if (dash == nullptr) return false;
  const size_t before = static_cast<size_t>(dash - name);
  const char* pid_dash = ends_in_number(name, before, '-');
  return pid_dash != nullptr && ends_with(name, static_cast<size_t>(pid_dash - name), ".partial");
}

}  // namespace

bool removable_name(const char* name, int kind) noexcept {
  const size_t len = ::strnlen(name, NAME_MAX + 1);
  if (len == 0 || len > NAME_MAX || std::strchr(name, '/') != nullptr) return false;
  if (kind != kFolder && kind != kFile) return false;
  if (random_after(name, len, kStaging, "")) return true;
  if (kind == kFolder) {
    if (random_after(name, len, "orvane_model_", "") || random_after(name, len, "orvane_base_", "")) return true;
    return partial_folder_name(name, len);
  }
  if (random_after(name, len, "orvane_cfg_", ".json")) return true;
  if (ends_with(name, len, ".partial")) return true;
  if (const char* dot = ends_in_number(name, len, '.'); dot != nullptr) {
    return ends_with(name, static_cast<size_t>(dot - name), ".partial");
  }
  // <name>.tmp-XXXXXX, <name>.signing-XXXXXX
  if (len < 7 || !all_of_n(name + len - 6, 6, is_alnum)) return false;
  return ends_with(name, len - 6, ".tmp-") || ends_with(name, len - 6, ".signing-");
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

void random_part(char* out) noexcept {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<uint64_t> made{0};
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  uint64_t x = static_cast<uint64_t>(t.tv_nsec) ^ (static_cast<uint64_t>(t.tv_sec) << 20) ^
               (static_cast<uint64_t>(::getpid()) << 40) ^ (made.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  for (int i = 0; i < 6; ++i) {
    out[i] = kLetters[x % 62];
    x /= 62;
  }
}

namespace {

// Renames `from` to `to` in `dir` unless `to` exists (EEXIST). A file system
// without the one-step refusal gets a look first.
int rename_unless_taken(int dir, const char* from, const char* to) noexcept {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(dir, from, dir, to);
}

// Locks the open item `fd` without waiting; true when the lock is ours or the
// file system has none to give (`locked` then false). False (errno
// EWOULDBLOCK) when another process holds it.
bool lock_now(int fd, bool& locked) noexcept {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    locked = false;
    return errno != EWOULDBLOCK;
  }
  locked = true;
  return true;
}

// A file linked in from a file made without a name: its lock descriptor
// (read-only), its writer in `writer`; or -1 (errno EEXIST when the name is
// taken; EOPNOTSUPP-like when the file system cannot).
int make_file_unnamed(int dir, const char* name, Identity& made, bool& locked, int& writer) noexcept {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  // The lock is an open file of its own: closing the writer then flushes
  // and reports as a file's last close does.
  const int lock = ::open(self, O_RDONLY | O_CLOEXEC);
  if (lock < 0 || !lock_now(lock, locked) || !identify(lock, "", made) ||
      ::linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    if (lock >= 0) ::close(lock);
    ::close(fd);
    errno = err;
    return -1;
  }
  writer = fd;
  return lock;
}

// The item made under a staging name, locked, checked, and renamed to
// `name`; -1 with errno set.
int make_staged(int dir, const char* name, int kind, mode_t mode, Identity& made, bool& locked, int* writer) noexcept {
  char staging[sizeof kStaging + 6];
  std::memcpy(staging, kStaging, sizeof kStaging - 1);
  staging[sizeof staging - 1] = '\0';
  for (int tries = 0; tries < 1000; ++tries) {
    random_part(staging + sizeof kStaging - 1);
    int fd = -1;
    if (kind == kFolder) {
      if (::mkdirat(dir, staging, mode) != 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
      fd = ::openat(dir, staging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } else {
      const int w = ::openat(dir, staging, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (w < 0 && errno == EEXIST) continue;
      if (w < 0) return -1;
      fd = ::openat(dir, staging, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      Identity written, opened;
      if (fd >= 0 && (!identify(w, "", written) || !identify(fd, "", opened) || !same(written, opened))) {
        ::close(fd);
        fd = -1;
      }
      if (fd < 0) {
        ::close(w);
        continue;  // a sweep took it already
      }
      *writer = w;
    }
    if (fd < 0) {
      if (errno == ENOENT) continue;  // a sweep took it already
      return -1;
    }
    Identity there;
    if (kind == kFolder && partial_folder_name(name, std::strlen(name))) {
      const int marker = ::openat(fd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (marker < 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(dir, staging, AT_REMOVEDIR);
        errno = err;
        return -1;
      }
      ::close(marker);
    }
    // A sweep that locked it first removes it: ours is the next name.
    auto give_up = [&] {
      ::close(fd);
      if (kind == kFile) ::close(*writer);
    };
    if (!lock_now(fd, locked) || !identify(fd, "", made) || !identify(dir, staging, there) || !same(made, there)) {
      give_up();
      continue;
    }
    if (rename_unless_taken(dir, staging, name) != 0) {
      const int err = errno;
      if (kind == kFolder) ::unlinkat(fd, kMarker, 0);
      ::unlinkat(dir, staging, kind == kFolder ? AT_REMOVEDIR : 0);
      give_up();
      errno = err;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Empties and removes the locked item `fd` at `name` in `dir` when that
// name still is it.
bool remove_locked(int dir, const char* name, int fd, bool folder, bool staging) noexcept {
  Identity locked, there;
  if (!identify(fd, "", locked) || !identify(dir, name, there) || !same(locked, there)) return false;
  if (!folder) return ::unlinkat(dir, name, 0) == 0;
  // A staging folder holds at most our mark until it is renamed.
  if (staging) {
    ::unlinkat(fd, kMarker, 0);
  } else {
    const int inner = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (inner < 0) return false;
    empty_folder(inner, 32);
  }
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int make_locked(int dir, const char* name, int kind, mode_t mode, Identity& made, bool& locked, int* writer) noexcept {
  if (kind == kFile) {
    const int fd = make_file_unnamed(dir, name, made, locked, *writer);
    if (fd >= 0 || errno == EEXIST || errno == EACCES || errno == EROFS || errno == ENOSPC || errno == EDQUOT ||
        errno == EMFILE || errno == ENFILE) {
      return fd;
    }
  }
  return make_staged(dir, name, kind, mode, made, locked, writer);
}

int sweep(int dir) noexcept {
  const int list = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list < 0) return 0;
  int removed = 0;
  alignas(struct dirent64) char buf[4096];
  for (;;) {
    const ssize_t n = ::getdents64(list, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      const bool as_folder = removable_name(name, kFolder), as_file = removable_name(name, kFile);
      if (!as_folder && !as_file) continue;
      if (d->d_type != DT_UNKNOWN && !(as_folder && d->d_type == DT_DIR) && !(as_file && d->d_type == DT_REG)) continue;
      // O_NONBLOCK: a FIFO given a file's name must not stop the sweep.
      const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      struct stat marker {};
      // A folder beside an output is ours only while it has our mark: the
      // folder it swapped names with (a user's) has none.
      const bool marked = !folder || !partial_folder_name(name, std::strlen(name)) ||
                          (::fstatat(fd, kMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode));
      const bool fits = (folder ? as_folder : (as_file && S_ISREG(st.st_mode))) && marked;
      bool locked = false;
      if (fits && lock_now(fd, locked) && locked &&
          remove_locked(dir, name, fd, folder, random_after(name, std::strlen(name), kStaging, ""))) {
        ++removed;
      }
      ::close(fd);
    }
  }
  ::close(list);
  return removed;
}

}  // namespace orvane::temp_items
