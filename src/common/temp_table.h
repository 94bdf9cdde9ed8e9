// What a process tells its watcher (the program orvane-temp-watcher) about
// the temporary folders and files it holds, and the one removal of such an
// item that both the process and the watcher use.
//
// A process and its watcher talk over a socket pair (SOCK_SEQPACKET, one
// Message a packet): nothing is written to a file, so the record needs no
// file-size allowance and holds any number of items. An item is named by
// the descriptor of the folder it was made in (passed along with its Hold),
// its name in that folder, and the file it was once made (Identity); it is
// removed only while that name still is that item, and nothing is followed
// on the way: no path is looked up again, and no link inside is followed.
//
// A process forked from one that has a watcher joins that watcher (a Join
// over the socket it inherited, carrying its own descriptor and a new
// socket) instead of starting one of its own: its items go to the same
// watcher, which ends once every process it watches has ended and what they
// held is removed.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

namespace orvane::temp_table {

enum Kind : int32_t { kFolder = 0, kFile = 1 };

// Which file an item is: device and inode, and its birth time where the file
// system keeps one (an inode number freed by a removal is often given to the
// very next file made).
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  uint32_t has_born = 0;
};

// The identity of `name` in `dir` (not following a link at that name); false
// with errno set when it cannot be had.
bool identify(int dir, const char* name, Identity& out) noexcept;
enum Op : uint32_t { kHold = 1, kRelease = 2, kJoin = 3 };

constexpr uint32_t kMagic = 0x4f52544e;  // "ORTN"

struct Message {
  uint32_t magic = kMagic;
  uint32_t op = 0;
  uint64_t id = 0;  // the item, numbered by the process holding it
  int32_t kind = kFolder;
  int32_t pad = 0;
  Identity made;  // of the item, taken once it was made
  char name[NAME_MAX + 1] = {};
};
// A Hold carries the descriptor of the item's folder; a Join the joining
// process's pidfd and its end of a new socket pair, on which the watcher
// answers one byte once it watches it.

// The watcher's descriptors when it starts: the process it watches first (a
// pidfd) and its end of that process's socket.
constexpr int kWatchedFd = 3;
constexpr int kSocketFd = 4;

// Whether `name` has the shape of a temporary item the libraries make: the
// watcher removes nothing else, whatever it is told.
//   folders: orvane_model_XXXXXX, orvane_base_XXXXXX (a prefix, then six
//            letters or digits), <name>.partial-<pid>-<n>;
//   files:   orvane_cfg_XXXXXX.json, <name>.<word>-XXXXXX (.tmp-, .signing-,
//            ...), <name>.partial, <name>.partial.<pid>.
bool removable_name(const char* name, int kind) noexcept;

// Removes the item `name` of `kind` in the folder `dir` if that name is
// still the item `made`: a file, or a folder with everything in it.
// Links are removed, never followed; folders nested deeper than an unpacked
// bundle's layout needs (32 levels) may stay. True once the name no longer
// names the item (removed now or earlier); false when it is still there (no
// descriptor left, no permission, ...). Async-signal-safe: no lock, no
// allocation.
bool remove_item(int dir, const char* name, int kind, const Identity& made) noexcept;

// 1: `name` in `dir` is still the item `made`; 0: it is not (gone, or
// another file took the name); -1: cannot tell.
int still_there(int dir, const char* name, const Identity& made) noexcept;

// Watches the process `pidfd` whose end of their socket pair is `sock`, and
// every process that joins through a watched socket: keeps what each holds,
// removes what each still held once it has ended, and returns once every one
// has ended. The body of the watcher program; a host whose orphans come back
// to itself (PID 1 of a PID namespace, a child subreaper) runs it on a thread
// of its own instead, for the processes forked from it.
void watch(int pidfd, int sock);

}  // namespace orvane::temp_table
