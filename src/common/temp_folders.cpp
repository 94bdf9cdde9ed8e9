#include "common/temp_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "common/os_error.h"
#include "common/paths.h"
#include "common/temp_items.h"

namespace fs = std::filesystem;

namespace orvane::temp_folders {

namespace {

namespace ti = temp_items;

// ---- what this process holds ----
//
// Read without locks, by a signal handler as well: each slot's state is
// atomic, and a slot's fields are written while it is Filling and never
// change while it is Held or Loose. Slots come in chunks that are never
// freed, so there is no limit and a reader never meets freed memory. A
// forked child sees its parent's record until it holds something of its
// own, which gets it a fresh record (its parent's items stay the parent's).
//
// Held: the item and its lock descriptor. Loose: a removal failed; the
// descriptor went back, the name is tried again at the process's end (and
// by any sweep meanwhile).
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kLoose = 3, kRemoving = 4 };
static_assert(std::atomic<int>::is_always_lock_free);

struct Slot {
  std::atomic<int> state{kFree};
  int kind = ti::kFolder;
  int lock = -1;  // the item itself, flocked; -1 once given back
  std::atomic<int> id{0};
  ti::Identity made;
  // Absolute: the item's path and the folder it is in. Made with the slot's
  // first item and kept: a reader that meets the slot as it changes hands
  // reads a name that does not match, never freed memory.
  char* path = nullptr;
  char* folder = nullptr;
  const char* name = nullptr;
};

constexpr int kChunkSlots = 32;

struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<Chunk*> next{nullptr};
};

struct Record {
  pid_t owner = 0;
  Chunk first;
};

std::atomic<Record*> g_record{nullptr};
// Handles are numbered across forks: a child's own numbers follow those its
// parent had given out, so a handle the child inherited never names one of
// its own items.
std::atomic<int> g_next_id{1};

// This process's record, or nullptr when it has none yet.
Record* mine() {
  Record* r = g_record.load(std::memory_order_acquire);
  return r != nullptr && r->owner == ::getpid() ? r : nullptr;
}

Record* own_record() {
  const pid_t self = ::getpid();
  for (;;) {
    Record* r = g_record.load(std::memory_order_acquire);
    if (r != nullptr && r->owner == self) return r;
    auto* made = new Record;
    made->owner = self;
    if (g_record.compare_exchange_strong(r, made)) return made;
    delete made;  // another thread of ours made it first
  }
}

template <typename Fn>
void for_each_slot(Record& r, Fn fn) {
  for (Chunk* c = &r.first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (Slot& s : c->slots) fn(s);
  }
}

// A Free slot of `r`, now Filling (a new chunk when every slot is taken).
Slot& take_slot(Record& r) {
  for (;;) {
    Chunk* c = &r.first;
    for (;;) {
      for (Slot& s : c->slots) {
        int expected = kFree;
        if (s.state.load(std::memory_order_relaxed) == kFree && s.state.compare_exchange_strong(expected, kFilling)) {
          return s;
        }
      }
      Chunk* next = c->next.load(std::memory_order_acquire);
      if (next == nullptr) break;
      c = next;
    }
    auto* added = new Chunk;
    Chunk* none = nullptr;
    if (!c->next.compare_exchange_strong(none, added)) delete added;  // another thread added one: look again
  }
}

// Gives the slot's lock descriptor back, if its number still is the item: a
// program may close every descriptor it did not open itself (a daemon does,
// after its fork) and open others, which take the freed numbers.
void give_back(Slot& s) noexcept {
  ti::Identity now;
  if (s.lock >= 0 && ti::identify(s.lock, "", now) && ti::same(now, s.made)) ::close(s.lock);
  s.lock = -1;
}

// Removes what the Removing slot `s` names, descriptor first. True when it
// is gone. Async-signal-safe.
bool remove_slot(Slot& s) noexcept {
  give_back(s);
  const int dir = ::open(s.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  const bool gone = ti::remove_item(dir, s.name, s.kind, s.made);
  ::close(dir);
  return gone;
}

// Removes the Held or Loose slot `s`, and forgets it once it is gone.
void remove_and_forget(Slot& s) {
  int state = s.state.load(std::memory_order_acquire);
  if ((state != kHeld && state != kLoose) || !s.state.compare_exchange_strong(state, kRemoving)) return;
  s.state.store(remove_slot(s) ? kFree : kLoose, std::memory_order_release);
}

bool holding(const Slot& s) {
  const int state = s.state.load(std::memory_order_acquire);
  return state == kHeld || state == kLoose;
}

// Holds the item at the absolute `path` whose lock is `lock`; its handle.
int hold(const std::string& path, int lock, int kind, const ti::Identity& made) {
  Record* r = own_record();
  Slot& s = take_slot(*r);
  if (s.path == nullptr) {
    s.path = new char[PATH_MAX]();
    s.folder = new char[PATH_MAX]();
  }
  s.kind = kind;
  s.lock = lock;
  s.made = made;
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  const size_t slash = path.rfind('/');
  const size_t folder_size = slash == 0 ? 1 : slash;
  std::memcpy(s.folder, path.c_str(), folder_size);
  s.folder[folder_size] = '\0';
  s.name = s.path + slash + 1;
  int id = g_next_id.fetch_add(1) & 0x7fffffff;  // numbers come round again only after two billion
  if (id == 0) id = g_next_id.fetch_add(1);
  s.id.store(id);
  s.state.store(kHeld, std::memory_order_release);
  return id;
}

// Forgets the held slot `s` (its id still `id`) once what it names is gone.
void release_slot(Slot& s, int id) {
  int state = s.state.load(std::memory_order_acquire);
  if (s.id != id || (state != kHeld && state != kLoose) || !s.state.compare_exchange_strong(state, kFilling)) return;
  int there = -1;
  const int dir = ::open(s.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    there = ti::still_there(dir, s.name, s.made);
    ::close(dir);
  } else if (errno == ENOENT) {
    there = 0;
  }
  if (there != 0 || s.id != id) {
    s.state.store(state, std::memory_order_release);
    return;
  }
  give_back(s);
  s.state.store(kFree, std::memory_order_release);
}

void release_by_id(int id) {
  Record* r = mine();
  if (id <= 0 || r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (holding(s) && s.id == id) release_slot(s, id);
  });
}

// ---- sweeping ----

// The folders this process has swept (a hash of device and inode each): one
// sweep a folder. Lock-free, so a fork at any moment leaves a child that
// works. Once full, every later folder is swept each time, which costs a
// listing and nothing else.
std::atomic<uint64_t> g_swept[64];

bool first_time_in(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return false;
  uint64_t key = static_cast<uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(st.st_ino);
  key |= 1;
  for (std::atomic<uint64_t>& slot : g_swept) {
    uint64_t seen = slot.load(std::memory_order_acquire);
    if (seen == key) return false;
    if (seen == 0 && slot.compare_exchange_strong(seen, key)) return true;
    if (seen == key) return false;
  }
  return true;
}

void sweep_once(int dir) {
  if (first_time_in(dir)) ti::sweep(dir);
}

// ---- making ----

// `path` made absolute without resolving anything in it: the signal handler
// works from other folders, and the process may change folder.
std::string absolute(const std::string& path) {
  return path.starts_with('/') ? path : paths::join(paths::getcwd(), path);
}

// The folder part of the absolute `path`, opened (O_PATH); -1 with errno set.
int open_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Makes the item `path` of `kind` locked and holds it: 0 (its hold in
// `held`, a file's writer in `writer`), or -1 with errno set. `random_end`: where the six
// characters to fill end (0 for a fixed name).
int make_item(std::string& path, size_t random_end, int kind, mode_t mode, int& held, int* writer = nullptr) {
  held = -1;
  int unused = -1;
  if (writer == nullptr) writer = &unused;
  std::string abs;
  try {
    abs = absolute(path);
  } catch (const std::exception&) {
    errno = ENOENT;
    return -1;
  }
  const size_t slash = abs.rfind('/');
  const size_t name_at = slash + 1;
  if (abs.size() - name_at == 0 || abs.size() - name_at > NAME_MAX || abs.size() >= PATH_MAX) {
    errno = abs.size() - name_at == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  const int dir = open_folder_of(abs);
  if (dir < 0) return -1;
  sweep_once(dir);
  const bool random = random_end >= 6 && abs.size() - name_at >= random_end;
  const size_t random_at = abs.size() - random_end;
  ti::Identity made;
  bool locked = false;
  int fd = -1;
  for (int tries = 0; tries < 1000; ++tries) {
    if (random) ti::random_part(abs.data() + random_at);
    fd = ti::make_locked(dir, abs.c_str() + name_at, kind, mode, made, locked, writer);
    if (fd >= 0 || errno != EEXIST || !random) break;
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    errno = err;
    return -1;
  }
  try {
    held = hold(abs, fd, kind, made);
  } catch (const std::bad_alloc&) {
    if (kind == ti::kFolder) ::unlinkat(fd, ti::kMarker, 0);
    ::unlinkat(dir, abs.c_str() + name_at, kind == ti::kFolder ? AT_REMOVEDIR : 0);
    ::close(fd);
    if (*writer >= 0) ::close(*writer);
    ::close(dir);
    errno = ENOMEM;
    return -1;
  }
  ::close(dir);
  if (random) path.replace(path.size() - random_end, 6, abs, random_at, 6);
  return 0;
}

// Holds the item this process made at `path` by other means.
int hold_path(const std::string& path, int kind) {
  std::string abs;
  try {
    abs = absolute(path);
  } catch (const std::exception&) {
    return -1;
  }
  const size_t slash = abs.rfind('/');
  const std::string name = abs.substr(slash + 1);
  if (name.empty() || name.size() > NAME_MAX || abs.size() >= PATH_MAX) return -1;
  const int dir = open_folder_of(abs);
  if (dir < 0) return -1;
  ti::Identity made;
  struct stat st {};
  const bool fits = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    (kind == ti::kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                    ti::identify(dir, name.c_str(), made);
  // The lock, where the item can be opened and is still the one looked at.
  int lock = -1;
  if (fits) {
    lock = ::openat(dir, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (kind == ti::kFolder ? O_DIRECTORY : 0));
    ti::Identity opened;
    if (lock >= 0 && (!ti::identify(lock, "", opened) || !ti::same(opened, made))) {
      ::close(lock);
      lock = -1;
    }
    if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
  }
  ::close(dir);
  if (!fits) return -1;
  try {
    return hold(abs, lock, kind, made);
  } catch (const std::bad_alloc&) {
    if (lock >= 0) ::close(lock);
    return -1;
  }
}

// Registered as the library loads (not on first use, where a fork from
// another thread could meet the registration half done).
const bool g_at_exit = [] {
  std::atexit([] { remove_all(); });
  return true;
}();

}  // namespace

std::string make(const std::string& prefix) {
  std::string folder = fs::temp_directory_path().string();
  if (!folder.starts_with('/')) folder = paths::abspath(folder);
  std::string path = paths::join(folder, prefix + "XXXXXX");
  int held = -1;
  const int fd = make_item(path, 6, ti::kFolder, 0700, held);
  if (fd < 0) throw_os_error(errno, paths::join(folder, prefix + "XXXXXX"));
  return path;
}

void remove(const std::string& path) {
  Record* r = mine();
  if (r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (holding(s) && s.kind == ti::kFolder && s.path != nullptr && path == s.path) remove_and_forget(s);
  });
}

void remove_all() {
  Record* r = mine();
  if (r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (holding(s) && s.kind == ti::kFolder) remove_and_forget(s);
  });
}

void remove_all_from_signal_handler() noexcept {
  Record* r = g_record.load(std::memory_order_acquire);
  if (r == nullptr || r->owner != ::getpid()) return;
  for (Chunk* c = &r->first; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (Slot& s : c->slots) {
      // Filling: its fields may be partial. What stays is the next sweep's.
      int state = s.state.load(std::memory_order_acquire);
      if ((state != kHeld && state != kLoose) || !s.state.compare_exchange_strong(state, kRemoving)) continue;
      remove_slot(s);
    }
  }
}

int make_file(std::string& path, size_t suffix_len, int& held) {
  const bool random = path.size() >= suffix_len + 6 && path.compare(path.size() - suffix_len - 6, 6, "XXXXXX") == 0;
  int writer = -1;
  return make_item(path, random ? suffix_len + 6 : 0, ti::kFile, 0600, held, &writer) < 0 ? -1 : writer;
}

int make_folder(const std::string& path) {
  std::string made = path;
  int held = -1;
  return make_item(made, 0, ti::kFolder, 0777, held) < 0 ? -1 : held;
}

int hold_file(const std::string& path) { return hold_path(path, ti::kFile); }
void release_file(int held) { release_by_id(held); }
int hold_folder(const std::string& path) { return hold_path(path, ti::kFolder); }
void release_folder(int held) { release_by_id(held); }

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = -1;
  }
  return *this;
}

void Held::release() {
  release_by_id(held_);
  held_ = -1;
}

}  // namespace orvane::temp_folders
