/*
 * Keeps one process-wide level in an atomic, so threads can read or swap it; log drops messages
 * below it and prints the rest, and log_warning goes through log after adding its prefix.
 */
#include "detector/logger.h"

#include <atomic>
#include <string>

#include "common/output.h"

namespace orvane::detector {

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
}

LogLevel logger_level() { return static_cast<LogLevel>(g_level.load()); }

LogLevel set_logger_level(LogLevel level) {
  return static_cast<LogLevel>(g_level.exchange(static_cast<int>(level)));
}

void log(LogLevel level, std::string_view message) {
  if (static_cast<int>(level) < g_level.load()) return;
  print_out(message);
}

void log_warning(std::string_view message) {
  std::string line = "WARNING: ";
  line += message;
  log(LogLevel::Warning, line);
}

}  // namespace orvane::detector
