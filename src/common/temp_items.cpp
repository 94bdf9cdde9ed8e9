#include "common/temp_items.h"

#include <dirent.h>
#include <fcntl.h>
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

// The name an earlier version gave an item while it made it: its own, so
// what such a version left goes too.
constexpr char kStaging[] = ".orvane-new-";

// `name` (of `len` bytes) is `prefix`, six random letters or digits, then
// `suffix`.
bool random_after(const char* name, size_t len, const char* prefix, const char* suffix) noexcept {
  const size_t p = std::strlen(prefix), s = std::strlen(suffix);
  return len == p + 6 + s && std::strncmp(name, prefix, p) == 0 && all_of_n(name + p, 6, is_alnum) &&
         std::strcmp(name + p + 6, suffix) == 0;
}

// `name` is ours wherever it lies: our mark and a random part, alone or
// followed by "-" and what the item is for; or an earlier version's staging
// name.
bool marked(const char* name, size_t len) noexcept {
  const size_t m = sizeof kMark - 1;
  if (len >= m + 6 && std::strncmp(name, kMark, m) == 0 && all_of_n(name + m, 6, is_alnum) &&
      (len == m + 6 || (len > m + 7 && name[m + 6] == '-'))) {
    return true;
  }
  return random_after(name, len, kStaging, "");
}

}  // namespace

namespace {

// How often a folder is emptied again when its removal finds it not empty:
// another thread of the process may still be writing into it while a
// signal handler removes it.
constexpr int kRemovalTries = 16;

bool is_it(int fd, const Identity* made) noexcept;

// Removes the folder `name` in `dir` with everything in it, never through a
// link, and only while it is `made` (when given); false when it stays.
bool remove_folder(int dir, const char* name, int depth, const Identity* made) noexcept {
  for (int tries = 0; tries < kRemovalTries; ++tries) {
    const int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return false;
    if (!is_it(sub, made)) {
      ::close(sub);
      return false;
    }
    if (depth > 0) {
      empty_folder(sub, depth - 1);
    } else {
      ::close(sub);
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

// Two passes: the first may skip entries that a directory read misses while
// entries go.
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
        remove_folder(dir, name, depth, nullptr);
      }
    }
  }
  ::close(dir);
}

namespace {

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

namespace {

// Whether the open `fd` is the item `made` (any item, when null).
bool is_it(int fd, const Identity* made) noexcept {
  Identity opened;
  return made == nullptr || (identify(fd, "", opened) && same(opened, *made));
}

}  // namespace

int still_there(int dir, const char* name, const Identity& made) noexcept {
  Identity now;
  if (!identify(dir, name, now)) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  return same(now, made) ? 1 : 0;
}

bool removable_name(const char* name, int kind, int place) noexcept {
  const size_t len = ::strnlen(name, NAME_MAX + 1);
  if (len == 0 || len > NAME_MAX || std::strchr(name, '/') != nullptr) return false;
  if (kind != kFolder && kind != kFile) return false;
  // One mark in every folder, the system's temporary folder included: a
  // name of ours without it ("orvane_model_backup") is a user's.
  (void)place;
  return marked(name, len);
}

bool remove_item(int dir, const char* name, int kind, const Identity& made, bool aside) noexcept {
  if (dir < 0) return false;
  const int there = still_there(dir, name, made);
  if (there <= 0) return there == 0;
  if (kind == kFile) {
    ::unlinkat(dir, name, 0);
    return still_there(dir, name, made) == 0;
  }
  char moved[sizeof kMark + 6];
  std::memcpy(moved, kMark, sizeof kMark - 1);
  random_part(moved + sizeof kMark - 1);
  moved[sizeof moved - 1] = '\0';
  if (aside && ::renameat2(dir, name, dir, moved, RENAME_NOREPLACE) == 0) {
    if (still_there(dir, moved, made) == 1) {
      remove_folder(dir, moved, 32, &made);
      return true;  // its name no longer names it, whatever stays
    }
    ::renameat2(dir, moved, dir, name, RENAME_NOREPLACE);  // not it: put back
  }
  // The very folder, not one put in its place since it was looked at.
  remove_folder(dir, name, 32, &made);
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

// Makes the item `name` in `dir` (nothing may stand there) and opens it
// for its lock: the lock descriptor (read-only), a file's writer in
// `writer`; -1 with errno set (EEXIST when the name is taken, ENOENT when
// it went before it was opened).
int create(int dir, const char* name, int kind, mode_t mode, int& writer) noexcept {
  if (kind == kFolder) {
    if (::mkdirat(dir, name, mode) != 0) return -1;
    return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // The lock is an open file of its own: closing the writer then flushes
  // and reports as a file's last close does.
  const int w = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (w < 0) return -1;
  const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  Identity written, opened;
  if (fd < 0 || !identify(w, "", written) || !identify(fd, "", opened) || !same(written, opened)) {
    const int err = fd < 0 ? errno : ENOENT;
    if (fd >= 0) ::close(fd);
    ::close(w);
    errno = err;
    return -1;
  }
  writer = w;
  return fd;
}

// Empties and removes the locked item `fd` at `name` in `dir` when that
// name still is it.
bool remove_locked(int dir, const char* name, int fd, bool folder) noexcept {
  Identity locked, there;
  if (!identify(fd, "", locked) || !identify(dir, name, there) || !same(locked, there)) return false;
  if (!folder) return ::unlinkat(dir, name, 0) == 0;
  return remove_folder(dir, name, 32, &locked);
}

}  // namespace

int make_locked(int dir, const char* name, int kind, mode_t mode, Identity& made, bool& locked, int* writer) noexcept {
  int w = -1;
  const int fd = create(dir, name, kind, mode, w);
  if (fd < 0) {
    if (errno == ENOENT) errno = EAGAIN;  // a sweep took it between making and opening
    return -1;
  }
  // A sweep that locked it first removes it, empty as it is: ours is the
  // next name. So is a name that no longer is the item made.
  Identity there;
  if (!lock_now(fd, locked) || !identify(fd, "", made) || !identify(dir, name, there) || !same(made, there)) {
    ::close(fd);
    if (w >= 0) ::close(w);
    errno = EAGAIN;
    return -1;
  }
  if (writer != nullptr) {
    *writer = w;
  } else if (w >= 0) {
    ::close(w);
  }
  return fd;
}

int sweep(int dir, int place) noexcept {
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
      const bool as_folder = removable_name(name, kFolder, place), as_file = removable_name(name, kFile, place);
      if (!as_folder && !as_file) continue;
      if (d->d_type != DT_UNKNOWN && !(as_folder && d->d_type == DT_DIR) && !(as_file && d->d_type == DT_REG)) continue;
      // O_NONBLOCK: a FIFO given an item's name must not stop the sweep.
      const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      const bool folder = known && S_ISDIR(st.st_mode);
      const bool fits = known && (folder ? as_folder : (as_file && S_ISREG(st.st_mode)));
      bool locked = false;
      if (fits && lock_now(fd, locked) && locked && remove_locked(dir, name, fd, folder)) ++removed;
      ::close(fd);
    }
  }
  ::close(list);
  return removed;
}

}  // namespace orvane::temp_items
