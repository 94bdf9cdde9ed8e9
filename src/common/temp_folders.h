// Temporary folders a process makes for its own use (a bundle unpacked for
// prediction): private folders in the system's temporary folder, removed by
// their owner and at the latest when the process ends. A native program
// stopped by a second SIGINT or SIGTERM, which ends it at once
// (install_signal_interrupts), removes them first. What a process still
// holds when it ends any other way (os._exit, a signal with no handler,
// SIGKILL) is removed by its watcher: a small process, started when the
// process first holds something, that waits for it to end
// (common/temp_table.h).
#pragma once

#include <string>

namespace orvane::temp_folders {

// A new folder "<prefix>XXXXXX" (mode 0700) in the system's temporary
// folder, recorded as this process's; OSError when it cannot be made.
std::string make(const std::string& prefix);

// Removes the recorded folder `path` with everything in it (errors ignored)
// and forgets it. A folder not recorded, already removed, or made by another
// process (the parent of a forked child) is left alone.
void remove(const std::string& path);

// remove() of every folder this process still records: at process exit, and
// at the Python host's exit, which can end the process without running the
// C++ exit handlers (an uncaught KeyboardInterrupt).
void remove_all();

// The same from a signal handler that then ends the process:
// async-signal-safe (no lock, no allocation). Folders nested deeper than an
// unpacked bundle's layout needs (32 levels) may stay. The temporary files
// held below go too.
void remove_all_from_signal_handler() noexcept;

// A temporary file this process is writing (that of a replacement in
// progress, beside its destination), held so that a process ended at once
// by a second signal removes it as well; release_file() forgets it once it
// was renamed into place or removed. -1 when the record is full: the file
// is then removed only on the ordinary path.
int hold_file(const std::string& path);
void release_file(int held);

// Makes this process's record and starts its watcher when that is not done
// yet, which takes a moment the first time: called before a temporary file
// or folder is made, so that what is made is held straight after.
void prepare();

}  // namespace orvane::temp_folders
