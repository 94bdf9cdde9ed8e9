#include "common/temp_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "common/os_error.h"
#include "common/paths.h"

namespace fs = std::filesystem;

namespace orvane::temp_folders {

namespace {

// What a signal handler may read: a fixed table of path buffers, each
// guarded by an atomic state. A slot's path is written while it is Filling
// and never changes while it is Held, so the handler reads only whole paths.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kRemoving = 3 };
static_assert(std::atomic<int>::is_always_lock_free);

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;
  bool file = false;  // a temporary file, not a folder
  char path[PATH_MAX] = {};
};

constexpr int kSlots = 64;
Slot g_slots[kSlots];

// The slot now holding `path`, or -1 when the table is full (the folder is
// then removed only on the ordinary path) or the path too long for it.
int take_slot(const std::string& path, bool file = false) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    g_slots[i].owner = ::getpid();
    g_slots[i].file = file;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kHeld);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot < 0) return;
  // Removing: a second signal is ending the process and the handler has it.
  int expected = kHeld;
  g_slots[slot].state.compare_exchange_strong(expected, kFree);
}

struct Entry {
  pid_t owner;
  int slot;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Entry> folders;
};

Registry& registry() {
  // Leaked on purpose: the exit handler may run after static destructors.
  static Registry* r = [] {
    auto* made = new Registry;
    std::atexit([] { remove_all(); });
    return made;
  }();
  return *r;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // a link inside is removed as a link, never followed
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

}  // namespace

std::string make(const std::string& prefix) {
  Registry& r = registry();
  std::string tmpl = paths::join(fs::temp_directory_path().string(), prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) throw_os_error(errno, tmpl);
  std::lock_guard<std::mutex> lock(r.mutex);
  r.folders[tmpl] = Entry{::getpid(), take_slot(tmpl)};
  return tmpl;
}

void remove(const std::string& path) {
  Registry& r = registry();
  Entry e{};
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.folders.find(path);
    if (it == r.folders.end() || it->second.owner != ::getpid()) return;
    e = it->second;
    r.folders.erase(it);
  }
  remove_tree(path);
  // Only now: a second signal during the removal still finds the folder.
  release_slot(e.slot);
}

void remove_all() {
  Registry& r = registry();
  std::vector<std::pair<std::string, Entry>> mine;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.folders.begin(); it != r.folders.end();) {
      if (it->second.owner == ::getpid()) {
        mine.emplace_back(*it);
        it = r.folders.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [path, e] : mine) {
    remove_tree(path);
    release_slot(e.slot);
  }
}

void remove_all_from_signal_handler() noexcept {
  const pid_t self = ::getpid();
  for (Slot& s : g_slots) {
    int expected = kHeld;
    if (!s.state.compare_exchange_strong(expected, kRemoving)) continue;
    if (s.owner != self) {
      s.state.store(kHeld);
      continue;
    }
    if (s.file) {
      ::unlink(s.path);
      continue;
    }
    const int dir = ::open(s.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) empty_folder(dir, 32);
    ::rmdir(s.path);
  }
}

int hold_file(const std::string& path) { return take_slot(path, /*file=*/true); }

void release_file(int held) { release_slot(held); }

}  // namespace orvane::temp_folders
