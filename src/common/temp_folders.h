// Temporary folders a process makes for its own use (a bundle unpacked for
// prediction): private folders in the system's temporary folder, removed by
// their owner and at the latest when the process ends. A native program
// stopped by a second SIGINT or SIGTERM, which ends it at once
// (install_signal_interrupts), removes them first.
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
// unpacked bundle's layout needs (32 levels) may stay.
void remove_all_from_signal_handler() noexcept;

}  // namespace orvane::temp_folders
