#include "common/temp_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace orvane::temp_table {

namespace {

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

// Removes what the slot names.
void remove_entry(const Slot& slot) noexcept {
  if (slot.file) {
    ::unlink(slot.path);
    return;
  }
  const int dir = ::open(slot.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) empty_folder(dir, 32);
  ::rmdir(slot.path);
}

}  // namespace

void remove_held(Table& table) noexcept {
  for (Slot& s : table.slots) {
    int state = s.state.load();
    if (state != kHeld && state != kRemoving) continue;  // Filling: its path may be partial
    if (!s.state.compare_exchange_strong(state, kRemoving)) continue;
    remove_entry(s);
    s.state.store(kFree);
  }
}

}  // namespace orvane::temp_table
