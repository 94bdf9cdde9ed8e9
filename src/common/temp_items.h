// The temporary folders and files the libraries make, as items on disk: the
// shapes of their names, making one locked, removing one, and the sweep of
// a folder that removes what ended processes left there.
//
// Every item is locked (flock, exclusive) for its owner's life through a
// close-on-exec descriptor of the item itself: a forked child shares the
// lock, an exec'd program does not, and the kernel lets it go however the
// process ends. A sweep removes an item only when it takes that lock
// without waiting, so nothing a live process holds is ever removed, whoever
// and wherever (another user, another PID namespace) that process is.
// Where no lock can be taken (a file system without flock), nothing is
// removed.
//
// What is ours is told by the name alone, a name no other program makes: a
// leading ".orvane-tmp-" and a random part, in every folder (the system's
// temporary folder too). An item is made under its own name, locked, then
// checked to still be the one made: a sweep that took its lock first
// removes it (it is empty), which costs its maker one more name and nothing
// else.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace orvane::temp_items {

enum Kind : int32_t { kFolder = 0, kFile = 1 };

// The folder a sweep lists: the system's temporary folder or any other
// (beside an output). Both are judged alike, by the mark alone; the kind is
// kept for the callers that name it.
enum Place : int32_t { kTemporaryFolder = 0, kBesideOutputs = 1 };

// The mark every item of ours starts with, wherever it lies; six random
// letters or digits follow, then, optionally, "-" and the name of what it
// is made for (".orvane-tmp-k3J9aQ-orvane_model.pt",
// ".orvane-tmp-Zq81bX-orvane_model" in the system's temporary folder).
constexpr char kMark[] = ".orvane-tmp-";

// Which file an item is: device and inode, and its birth time where the file
// system keeps one (an inode number freed by a removal is often given to the
// very next file made).
struct Identity {
  uint64_t dev = 0, ino = 0;
  int64_t born_sec = 0;
  uint32_t born_nsec = 0;
  uint32_t has_born = 0;
};

// The identity of `name` in `dir` (not following a link at that name; ""
// for `dir` itself); false with errno set when it cannot be had.
bool identify(int dir, const char* name, Identity& out) noexcept;
bool same(const Identity& a, const Identity& b) noexcept;

// 1: `name` in `dir` is still the item `made`; 0: it is not (gone, or
// another file took the name); -1: cannot tell.
int still_there(int dir, const char* name, const Identity& made) noexcept;

// Whether `name`, an item of `kind` in a folder of `place`, has the shape
// of a temporary item the libraries make: .orvane-tmp-XXXXXX,
// .orvane-tmp-XXXXXX-<anything> (a file or a folder), or .orvane-new-XXXXXX
// (left by an earlier version while it made an item), in any folder. The
// sweep removes nothing else, whatever its suffix or prefix: the bare
// "orvane_model_XXXXXX" shapes earlier versions made in the system's
// temporary folder are a user's name now ("orvane_model_backup").
bool removable_name(const char* name, int kind, int place) noexcept;

// Removes the item `name` of `kind` in the folder `dir` if that name is
// still the item `made`: a file, or a folder with everything in it.
// Links are removed, never followed; folders nested deeper than an unpacked
// bundle's layout needs (32 levels) may stay. True once the name no longer
// names the item (removed now or earlier); false when it is still there (no
// descriptor left, no permission, ...). With `aside`, a folder is first
// renamed to a marked name of its own (".orvane-tmp-XXXXXX"), so that a
// thread still writing into it by its name (which a signal handler ending
// the process cannot stop) makes nothing more there; what the removal then
// leaves is the next sweep's. Async-signal-safe: no lock, no allocation.
bool remove_item(int dir, const char* name, int kind, const Identity& made, bool aside = false) noexcept;

// Makes the item `name` (a folder of `mode`, or a file of mode 0600) in the
// folder `dir`, locks it, and checks that the name still is that item.
// Returns the locked descriptor (close-on-exec, read-only) and the item's
// identity, or -1 with errno set: EEXIST when the name is taken, EAGAIN
// when a sweep took the new item first (it removes it; try another name). A
// file's writer (a descriptor of its own, open for reading and writing) goes
// to `writer`. `locked` tells whether the file system gave the lock: where
// it does not, the item is made all the same.
int make_locked(int dir, const char* name, int kind, mode_t mode, Identity& made, bool& locked,
                int* writer) noexcept;

// Empties the open folder `dir` and closes it: links are removed, never
// followed; folders nested deeper than `depth` levels may stay.
// Async-signal-safe.
void empty_folder(int dir, int depth) noexcept;

// Six random letters or digits (as mkdtemp() uses) into `out`.
void random_part(char* out) noexcept;

// Removes, from the folder `dir` (a folder of `place`), every item of a
// removable shape whose lock it takes without waiting, after checking that
// the name still is the file it locked. One listing; a name of another
// shape, a link, or a file of a type no item is, is left alone. Returns how
// many it removed.
int sweep(int dir, int place) noexcept;

}  // namespace orvane::temp_items
