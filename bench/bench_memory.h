// Resident memory of a benchmark program, from /proc/self: the current and
// the peak resident size, and a reset of the peak so that each phase gets
// its own figure.
#pragma once

#include <fstream>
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

}  // namespace bench
