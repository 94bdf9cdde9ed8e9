// The record of what temporary folders and files a process holds, kept in
// memory shared with the process's watcher (the program
// orvane-temp-watcher), which removes what the record still holds once the
// process has ended, however it ended: SIGKILL, the out-of-memory killer
// and os._exit run none of the process's own handlers.
//
// Read without locks, by a signal handler and by the watcher: each slot's
// state is atomic, and a slot's path is written while it is Filling and never
// changes while it is Held, so a reader sees only whole paths.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace orvane::temp_table {

enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2, kRemoving = 3 };
static_assert(std::atomic<int>::is_always_lock_free);

struct Slot {
  std::atomic<int> state{kFree};
  int file = 0;  // 1: a temporary file; 0: a folder, removed with everything in it
  char path[PATH_MAX] = {};  // absolute
};

constexpr int kSlots = 64;

// The watcher's descriptors: the watched process (a pidfd) and the record
// (a memory file holding one Table).
constexpr int kWatchedFd = 3;
constexpr int kTableFd = 4;
constexpr uint32_t kMagic = 0x4f52544d;  // "ORTM"
constexpr uint32_t kVersion = 1;

struct Table {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  pid_t owner = 0;  // the process whose record this is
  Slot slots[kSlots];
};

// Takes every Held slot (and every slot a signal handler of the owner was
// removing when it ended) and removes what it names: a file, or a folder
// with everything in it (links inside removed, never followed; folders
// nested deeper than an unpacked bundle's layout needs, 32 levels, may
// stay). Called by the owner's signal handler as it ends the process, and
// by its watcher once it has ended. Async-signal-safe: no lock, no
// allocation.
void remove_held(Table& table) noexcept;

}  // namespace orvane::temp_table
