#include "common/temp_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <utility>

#include "common/hash.h"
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
// by any sweep meanwhile). Removing, Releasing: a thread is removing it, or
// letting it go; the fields are whole, so a signal handler that ends the
// process (which that thread then never finishes) removes it too.
enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kLoose = 3, kRemoving = 4, kReleasing = 5 };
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

// Removes what the Removing slot `s` names, descriptor first (`aside`: as
// temp_items::remove_item). True when it is gone. Async-signal-safe.
bool remove_slot(Slot& s, bool aside = false) noexcept {
  give_back(s);
  const int dir = ::open(s.folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT;
  const bool gone = ti::remove_item(dir, s.name, s.kind, s.made, aside);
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
  if (s.id != id || (state != kHeld && state != kLoose) || !s.state.compare_exchange_strong(state, kReleasing)) return;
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

// Removes the item of hold `id` and forgets it once it is gone.
void remove_by_id(int id) {
  Record* r = mine();
  if (id <= 0 || r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (holding(s) && s.id == id) remove_and_forget(s);
  });
}

void release_by_id(int id) {
  Record* r = mine();
  if (id <= 0 || r == nullptr) return;
  for_each_slot(*r, [&](Slot& s) {
    if (holding(s) && s.id == id) release_slot(s, id);
  });
}

// ---- sweeping ----

// The folders this process has swept, each with the kind of sweep it had
// (a hash of device, inode and kind each): one sweep a folder. An
// insert-only hash set in tables that are never freed, each twice the size
// of the one before, added once the last is half full: a lookup costs a
// probe in each table (a few for thousands of folders), at any size. Lock-
// free, so a fork from any thread at any moment leaves a child that works;
// the child knows what its parent swept. Two threads meeting one new folder
// may both sweep it, which costs a listing.
struct SweptTable {
  explicit SweptTable(size_t size) : size(size), keys(new std::atomic<uint64_t>[size]()) {}
  const size_t size;  // a power of two
  std::atomic<size_t> used{0};
  std::unique_ptr<std::atomic<uint64_t>[]> keys;
  std::atomic<SweptTable*> next{nullptr};
};

std::atomic<SweptTable*> g_swept{nullptr};

SweptTable* first_table() {
  SweptTable* t = g_swept.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  auto* made = new SweptTable(64);
  if (g_swept.compare_exchange_strong(t, made)) return made;
  delete made;  // another thread made it first
  return t;
}

// Whether `key` (never 0) was in `t`; else, where `t` is the last table
// with room, puts it there (`added`).
bool seen_in(SweptTable& t, uint64_t key, bool insert, bool& added) {
  const size_t mask = t.size - 1;
  size_t i = static_cast<size_t>(key >> 7) & mask;
  for (size_t n = 0; n < t.size; ++n, i = (i + 1) & mask) {
    uint64_t there = t.keys[i].load(std::memory_order_acquire);
    if (there == key) return true;
    if (there != 0) continue;
    if (!insert) return false;
    if (t.keys[i].compare_exchange_strong(there, key)) {
      t.used.fetch_add(1);
      added = true;
      return false;
    }
    if (there == key) return true;  // another thread put it there
  }
  return false;
}

bool first_time_in(int dir, int place) {
  ti::Identity id;
  if (!ti::identify(dir, "", id)) return false;
  // splitmix64's finisher over the kind, the device, the inode and the
  // birth time (a removed folder's inode number is given to new ones): two
  // folders share a key only by a chance of one in 2^64 (0 stands for an
  // empty slot).
  const auto mix = [](uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  uint64_t key = mix(id.dev * 2 + static_cast<uint64_t>(place));
  for (const uint64_t part : {id.ino, static_cast<uint64_t>(id.born_sec), uint64_t{id.born_nsec}}) {
    key = mix(key ^ part);
  }
  if (key == 0) key = 1;
  for (SweptTable* t = first_table();;) {
    SweptTable* next = t->next.load(std::memory_order_acquire);
    const bool last_with_room = next == nullptr && t->used.load() < t->size / 2;
    bool added = false;
    if (seen_in(*t, key, last_with_room, added)) return false;
    if (added) return true;
    if (next == nullptr) {
      auto* grown = new SweptTable(t->size * 2);
      if (!t->next.compare_exchange_strong(next, grown)) delete grown;  // another thread grew it
      next = t->next.load(std::memory_order_acquire);
    }
    t = next;
  }
}

void sweep_once(int dir, int place) {
  if (first_time_in(dir, place)) ti::sweep(dir, place);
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

// Makes, in the folder `folder` (as given; "" for the current one), a new
// item of `kind` named `prefix`, six random letters or digits, then
// `suffix`, locked, after the folder's first sweep as a folder of `place`;
// holds it. 0 (its path, `folder` joined with its name, in `path`, its hold
// in `held`, a file's writer in `writer`), or -1 with errno set.
int make_item(const std::string& folder, const std::string& prefix, const std::string& suffix, int place, int kind,
              mode_t mode, std::string& path, int& held, int* writer = nullptr) {
  held = -1;
  std::string abs;
  try {
    abs = absolute(folder.empty() ? "." : folder);
  } catch (const std::exception&) {
    errno = ENOENT;
    return -1;
  }
  std::string name = prefix + "XXXXXX" + suffix;
  if (name.size() > NAME_MAX || abs.size() + 1 + name.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int dir = ::open(abs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  sweep_once(dir, place);
  ti::Identity made;
  bool locked = false;
  int fd = -1;
  for (int tries = 0; tries < 1000; ++tries) {
    ti::random_part(name.data() + prefix.size());
    fd = ti::make_locked(dir, name.c_str(), kind, mode, made, locked, writer);
    if (fd >= 0 || (errno != EEXIST && errno != EAGAIN)) break;
  }
  if (fd < 0) {
    const int err = errno;
    ::close(dir);
    errno = err == EAGAIN ? EEXIST : err;
    return -1;
  }
  try {
    held = hold(paths::join(abs, name), fd, kind, made);
  } catch (const std::bad_alloc&) {
    ::unlinkat(dir, name.c_str(), kind == ti::kFolder ? AT_REMOVEDIR : 0);
    ::close(fd);
    if (writer != nullptr) ::close(*writer);
    ::close(dir);
    errno = ENOMEM;
    return -1;
  }
  ::close(dir);
  path = folder.empty() ? name : paths::join(folder, name);
  return 0;
}

// The folder of `target` and the tail of a name beside it: "-" and its base
// name, cut short (at a character's boundary, ending in "~" and a hash) where
// the whole name would pass the longest name the folder's file system takes.
std::pair<std::string, std::string> beside(const std::string& target) {
  const size_t slash = target.rfind('/');
  const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
  std::string folder = target.substr(0, base_at);
  if (folder.size() > 1) folder.pop_back();  // "a/b/" -> "a/b"; "/" stays
  const std::string base = target.substr(base_at);
  if (base.empty()) return {folder, ""};
  const size_t fixed = sizeof ti::kMark - 1 + 6 + 1;
  size_t name_max = NAME_MAX;
  if (fixed + base.size() > 14) {  // every file system takes 14 bytes (_POSIX_NAME_MAX)
    const long got = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (got > 0) name_max = std::min(static_cast<size_t>(got), size_t{NAME_MAX});
  }
  return {folder, "-" + hash::fit_name(base, name_max > fixed ? name_max - fixed : 0)};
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

// The system's temporary folder, made absolute.
std::string temporary_folder() {
  std::string folder = fs::temp_directory_path().string();
  return folder.starts_with('/') ? folder : paths::abspath(folder);
}

}  // namespace

std::string make(const std::string& name) {
  const std::string folder = temporary_folder();
  std::string path;
  int held = -1;
  if (make_item(folder, ti::kMark, "-" + name, ti::kTemporaryFolder, ti::kFolder, 0700, path, held) < 0) {
    throw_os_error(errno, paths::join(folder, ti::kMark + std::string("XXXXXX-") + name));
  }
  return path;
}

int make_temp_file(const std::string& name, const std::string& suffix, std::string& path, int& held) {
  int writer = -1;
  return make_item(temporary_folder(), ti::kMark, "-" + name + suffix, ti::kTemporaryFolder, ti::kFile, 0600, path,
                   held, &writer) < 0
             ? -1
             : writer;
}

int make_file_beside(const std::string& target, std::string& path, int& held) {
  const auto [folder, tail] = beside(target);
  int writer = -1;
  return make_item(folder, ti::kMark, tail, ti::kBesideOutputs, ti::kFile, 0600, path, held, &writer) < 0 ? -1
                                                                                                          : writer;
}

int make_folder_beside(const std::string& target, std::string& path) {
  const auto [folder, tail] = beside(target);
  int held = -1;
  return make_item(folder, ti::kMark, tail, ti::kBesideOutputs, ti::kFolder, 0777, path, held) < 0 ? -1 : held;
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
      // Removing or Releasing: the thread doing it may be the one this
      // handler interrupted, or another one, which the process's end stops
      // either way: removed here too (two removals of one item race
      // harmlessly).
      int state = s.state.load(std::memory_order_acquire);
      if (state == kRemoving || state == kReleasing) {
        remove_slot(s, true);
        continue;
      }
      if ((state != kHeld && state != kLoose) || !s.state.compare_exchange_strong(state, kRemoving)) continue;
      remove_slot(s, true);
    }
  }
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

void Held::remove() {
  remove_by_id(held_);
  release();
}

void Held::release() {
  release_by_id(held_);
  held_ = -1;
}

}  // namespace orvane::temp_folders
