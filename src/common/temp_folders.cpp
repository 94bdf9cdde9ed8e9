#include "common/temp_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "common/install_dirs.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/temp_table.h"

extern char** environ;

namespace fs = std::filesystem;

namespace orvane::temp_folders {

namespace {

using temp_table::Slot;
using temp_table::Table;

// This process's record, shared with its watcher. A forked child sees its
// parent's until it holds something of its own, which gets it a record and
// a watcher of its own.
std::atomic<Table*> g_table{nullptr};
std::mutex g_table_mutex;

// Starts the watcher of this process's record, held by `table_fd`: a
// program of its own (what it inherits of our memory is then only the
// record), in a session of its own so that a terminal's or a process
// group's signals do not end it first, detached at once so that it is
// nobody's child of ours to wait for. It ends as soon as it has removed what
// the record holds after this process ended. Without it (the program not
// found, a kernel without process descriptors) a process ended by SIGKILL
// leaves what it held, as before.
void start_watcher(int table_fd) {
  std::string program;
  try {
    program = paths::join(install_dirs::program_dir(), "orvane-temp-watcher");
  } catch (const std::exception&) {
    return;
  }
  const int opened = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (opened < 0) return;
  // Both above the watcher's own numbers: a descriptor moved into place must
  // not close the other.
  const int pidfd = ::fcntl(opened, F_DUPFD_CLOEXEC, temp_table::kTableFd + 1);
  ::close(opened);
  if (pidfd < 0) return;
  const int record = ::fcntl(table_fd, F_DUPFD_CLOEXEC, temp_table::kTableFd + 1);
  if (record < 0) {
    ::close(pidfd);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawn_file_actions_adddup2(&actions, pidfd, temp_table::kWatchedFd);
  posix_spawn_file_actions_adddup2(&actions, record, temp_table::kTableFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, temp_table::kTableFd + 1);
  char name[] = "orvane-temp-watcher";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pidfd);
  ::close(record);
  // The program forks the watcher and ends at once.
  if (rc == 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

Table* new_table() {
  const int fd = ::memfd_create("orvane-temp-record", MFD_CLOEXEC);
  void* mem = MAP_FAILED;
  if (fd >= 0 && ::ftruncate(fd, sizeof(Table)) == 0) {
    mem = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const bool shared = mem != MAP_FAILED;
  if (!shared) {
    // No watcher then: a record for the signal handler alone.
    mem = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  Table* table = mem == MAP_FAILED ? nullptr : new (mem) Table;
  if (table != nullptr) table->owner = ::getpid();
  if (table != nullptr && shared) start_watcher(fd);
  if (fd >= 0) ::close(fd);
  return table;
}

// This process's own record (made with its watcher on first use); nullptr
// when no memory could be had for it.
Table* own_table() {
  const pid_t self = ::getpid();
  Table* t = g_table.load();
  if (t != nullptr && t->owner == self) return t;
  std::lock_guard<std::mutex> lock(g_table_mutex);
  t = g_table.load();
  if (t != nullptr && t->owner == self) return t;
  t = new_table();
  if (t != nullptr) g_table.store(t);
  return t;
}

// The slot now holding `path`, or -1 when the record is full or cannot be
// had (what it names is then removed only on the ordinary path) or the path
// too long for it.
int take_slot(const std::string& path, bool file = false) {
  // Absolute: the watcher runs elsewhere, and the process may change folder.
  std::string absolute = path;
  if (!absolute.starts_with('/')) {
    try {
      absolute = paths::getcwd() + "/" + path;
    } catch (const std::exception&) {
      return -1;
    }
  }
  if (absolute.size() >= PATH_MAX) return -1;
  Table* t = own_table();
  if (t == nullptr) return -1;
  for (int i = 0; i < temp_table::kSlots; ++i) {
    Slot& s = t->slots[i];
    int expected = temp_table::kFree;
    if (!s.state.compare_exchange_strong(expected, temp_table::kFilling)) continue;
    s.file = file ? 1 : 0;
    std::memcpy(s.path, absolute.c_str(), absolute.size() + 1);
    s.state.store(temp_table::kHeld);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  Table* t = g_table.load();
  if (slot < 0 || t == nullptr || t->owner != ::getpid()) return;
  // Removing: a second signal is ending the process and the handler has it.
  int expected = temp_table::kHeld;
  t->slots[slot].state.compare_exchange_strong(expected, temp_table::kFree);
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

}  // namespace

std::string make(const std::string& prefix) {
  Registry& r = registry();
  std::string tmpl = paths::join(fs::temp_directory_path().string(), prefix + "XXXXXX");
  prepare();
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
  Table* t = g_table.load();
  if (t != nullptr && t->owner == ::getpid()) temp_table::remove_held(*t);
}

void prepare() { own_table(); }

int hold_file(const std::string& path) { return take_slot(path, /*file=*/true); }

void release_file(int held) { release_slot(held); }

}  // namespace orvane::temp_folders
