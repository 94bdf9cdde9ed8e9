// Temporary folders and files a process makes for its own use (a bundle
// unpacked for prediction, a half-written output): removed by their owner,
// and at the latest when the process ends. A native program stopped by a
// second SIGINT or SIGTERM, which ends it at once (install_signal_interrupts),
// removes them first. What a process still holds when it ends any other way
// (os._exit, a signal with no handler, SIGKILL) is removed by its watcher a
// moment after the end: a small process, started when the process first
// holds something, that waits for it and for the processes forked from it
// (common/temp_table.h).
//
// Every item is held by the folder it was made in (a descriptor taken then),
// its name there and the file it was once made (device and inode), and
// named by its absolute path. It stays held until it is gone: a removal
// that fails (no descriptor left, no permission) keeps it, and the watcher
// tries again once the process has ended. No lock is held anywhere here: a
// fork from any thread at any moment leaves a child whose first item works
// (the child holds its own in a record of its own).
#pragma once

#include <string>

namespace orvane::temp_folders {

// A new folder "<prefix>XXXXXX" (mode 0700) in the system's temporary folder
// (made absolute), held as this process's; its absolute path. OSError when
// it cannot be made.
std::string make(const std::string& prefix);

// Removes the held folder `path` (as make() returned it) with everything in
// it and forgets it once it is gone. A folder not held, already removed, or
// held by another process (the parent of a forked child) is left alone.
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

// A temporary file this process has just made (that of a replacement in
// progress, beside its destination), or a folder it has just made beside an
// output (<name>.partial-<pid>-<n>), held so that however the process ends
// it goes; the release forgets it once it is gone (renamed into place or
// removed), and keeps it held when it is still there. -1 when it cannot be
// held (it is then removed only on the ordinary path); release of -1 does
// nothing.
int hold_file(const std::string& path);
void release_file(int held);
int hold_folder(const std::string& path);
void release_folder(int held);

// Starts this process's watcher (or joins the one of the process it was
// forked from) when that is not done yet, which takes a moment the first
// time: called before a temporary file or folder is made, so that what is
// made is held straight after.
void prepare();

}  // namespace orvane::temp_folders
