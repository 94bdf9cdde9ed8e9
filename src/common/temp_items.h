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
// An item is locked before it has a name the sweep removes: a file is made
// without a name (O_TMPFILE), locked, then linked in; a folder, or a file
// where the file system cannot make one without a name, is made under a
// staging name (".orvane-new-XXXXXX"), locked, then renamed. A staging item
// is empty until renamed, and its maker checks after locking that the name
// is still its own, so a sweep that takes a staging item's lock first costs
// the maker one more try and nothing else.
#pragma once

#include <stdint.h>
#include <sys/types.h>

namespace orvane::temp_items {

enum Kind : int32_t { kFolder = 0, kFile = 1 };

// The empty file a folder made beside an output (<name>.partial-<pid>-<n>)
// holds from its making: the sweep removes such a folder only with it, so a
// folder that takes that name by a swap (the user's own) is never removed.
// Whoever renames such a folder into place removes the mark.
constexpr char kMarker[] = ".orvane-temp";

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

// Whether `name` has the shape of a temporary item of `kind` the libraries
// make: the sweep removes nothing else.
//   folders: orvane_model_XXXXXX, orvane_base_XXXXXX (a prefix, then six
//            letters or digits), <name>.partial-<pid>-<n>;
//   files:   orvane_cfg_XXXXXX.json, <name>.tmp-XXXXXX, <name>.signing-XXXXXX,
//            <name>.partial, <name>.partial.<pid>;
//   both:    .orvane-new-XXXXXX (an item being made).
bool removable_name(const char* name, int kind) noexcept;

// Removes the item `name` of `kind` in the folder `dir` if that name is
// still the item `made`: a file, or a folder with everything in it.
// Links are removed, never followed; folders nested deeper than an unpacked
// bundle's layout needs (32 levels) may stay. True once the name no longer
// names the item (removed now or earlier); false when it is still there (no
// descriptor left, no permission, ...). Async-signal-safe: no lock, no
// allocation.
bool remove_item(int dir, const char* name, int kind, const Identity& made) noexcept;

// Makes the item `name` (a folder of `mode`, or a file of mode 0600) in the
// folder `dir`, locked before any sweep could remove it under that name.
// Returns the locked descriptor (close-on-exec, read-only) and the item's
// identity, or -1 with errno set (EEXIST when the name is taken). A file's
// writer (a descriptor of its own, open for reading and writing) goes to
// `writer`. `locked` tells whether the file system gave the lock: where it
// does not, the item is made all the same.
int make_locked(int dir, const char* name, int kind, mode_t mode, Identity& made, bool& locked,
                int* writer) noexcept;

// Six random letters or digits (as mkdtemp() uses) into `out`.
void random_part(char* out) noexcept;

// Removes, from the folder `dir`, every item of a removable shape whose lock
// it takes without waiting, after checking that the name still is the file
// it locked. One listing; a name of another shape, a link, or a file of
// another type than its shape says is left alone. Returns how many it
// removed.
int sweep(int dir) noexcept;

}  // namespace orvane::temp_items
