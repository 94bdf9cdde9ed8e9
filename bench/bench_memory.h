// Resident memory of a benchmark program, from /proc/self: the current and
// the peak resident size, and a reset of the peak so that each phase gets
// its own figure; and a heap that keeps what is freed, for warm timings.
#pragma once

#include <malloc.h>

#include <fstream>
#include <limits>
#include <string>

namespace bench {

// The field "VmRSS:" or "VmHWM:" of /proc/self/status in kB, -1 when unreadable.
inline long status_kb(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, field.size(), field) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// Sets the peak (VmHWM) to the current resident size; false when the kernel
// offers no reset.
inline bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5" << std::flush;
  return static_cast<bool>(f);
}

// Keeps freed memory in the heap from now on: glibc would hand each block
// over its mmap threshold back to the system on free and map it afresh on the
// next run, so repeated runs of a big case would all be cold, and on a VM,
// where a fresh page costs about 10 us, that cost would swamp the work timed.
// malloc_trim(0) still hands the free pages back when asked.
inline void keep_freed_memory() {
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace bench
