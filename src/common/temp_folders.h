// Temporary folders and files a process makes for its own use (a bundle
// unpacked for prediction, a half-written output): removed by their owner,
// and at the latest when the process ends. A native program stopped by a
// second SIGINT or SIGTERM, which ends it at once (install_signal_interrupts),
// removes them first.
//
// Every item is locked for its owner's life (common/temp_items.h), and named
// so that it is known as ours, in every folder: ".orvane-tmp-XXXXXX-<name>"
// ("orvane_model" in the system's temporary folder, the output's name beside
// an output). What a process could
// not remove (it was ended outright: SIGKILL, os._exit, a signal it does not
// handle; or a removal failed) is removed by the next process of ours that
// makes a temporary item in the same folder: it sweeps that folder once, and
// removes what no live process holds. No process of ours outlives the
// process that made the items.
//
// Each item costs the process one descriptor while held, which goes back
// when the item is removed or let go, whether or not the removal works (what
// stays then is removed at the process's end, or by the next sweep). No
// lock of ours is held anywhere here: a fork from any thread at any moment
// leaves a child whose first item works (the child holds its own in a
// record of its own, and shares the locks of its parent's).
#pragma once

#include <cstddef>
#include <string>

namespace orvane::temp_folders {

// A new folder ".orvane-tmp-XXXXXX-<name>" (mode 0700) in the system's
// temporary folder (made absolute), held as this process's; its absolute
// path. OSError when it cannot be made.
std::string make(const std::string& name);

// Removes the held folder `path` (as make() returned it) with everything in
// it and forgets it. A folder not held, already removed, or held by another
// process (the parent of a forked child) is left alone.
void remove(const std::string& path);

// remove() of every folder this process still holds: at process exit, and at
// the Python host's exit, which can end the process without running the C++
// exit handlers (an uncaught KeyboardInterrupt).
void remove_all();

// Removes every folder and file this process holds, from a signal handler
// that then ends the process: async-signal-safe (no lock, no allocation).
// Folders nested deeper than an unpacked bundle's layout needs (32 levels)
// may stay.
void remove_all_from_signal_handler() noexcept;

// Makes the file ".orvane-tmp-XXXXXX-<name><suffix>" (mode 0600) in the
// system's temporary folder and holds it. Returns a descriptor of it open for
// reading and writing, which the caller closes (the hold stays until
// released), its path in `path` and the hold in `held`; -1 with errno set
// and `held` -1 when it cannot.
int make_temp_file(const std::string& name, const std::string& suffix, std::string& path, int& held);

// Makes the file ".orvane-tmp-XXXXXX-<name>" (mode 0600) beside `target`,
// <name> being the target's base name (cut short, ending in "~" and a hash,
// where the whole would pass the longest name the folder's file system
// takes), and holds it: as make_temp_file. Its path is `target`'s folder as
// given, joined with its name.
int make_file_beside(const std::string& target, std::string& path, int& held);

// Makes the folder ".orvane-tmp-XXXXXX-<name>" (mode 0777 less the umask)
// beside `target`, named as make_file_beside names a file, and holds it;
// its path in `path`, and the hold, or -1 with errno set.
int make_folder_beside(const std::string& target, std::string& path);

// Holds a file or folder this process has just made by other means (a file
// a dangling link's open made at an output's name): however the process
// ends, it goes. -1 when it cannot be held (it is then removed only on the
// ordinary path).
int hold_file(const std::string& path);
int hold_folder(const std::string& path);

// Lets go of a hold: forgets the item once it is gone (renamed into place or
// removed) and gives its descriptor back; keeps it held while it is still
// there. Release of -1 does nothing.
void release_file(int held);
void release_folder(int held);

// A hold for a scope, released when the scope ends.
class Held {
 public:
  Held() = default;
  explicit Held(int held) : held_(held) {}
  Held(Held&& other) noexcept : held_(other.held_) { other.held_ = -1; }
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }

  int id() const { return held_; }
  // Removes the item (a folder with everything in it, never through a
  // link) and lets go of it.
  void remove();
  void release();

 private:
  int held_ = -1;
};

}  // namespace orvane::temp_folders
