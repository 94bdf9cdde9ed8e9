// The detector layer's logger: plain lines on the process's standard output
// (WARNING and ERROR lines too, as the layer always printed them), filtered
// by a process-wide level that callers can lower or raise for a while with
// LoggerLevelGuard (the warm start quietens model building this way).
#pragma once

#include <string_view>

namespace orvane::detector {

// Levels as the Python host's logging module numbers them.
enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

LogLevel logger_level();
// Returns the previous level.
LogLevel set_logger_level(LogLevel level);

// Prints the line when `level` is at or above the logger's level.
void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
// Warnings carry the "WARNING: " prefix.
void log_warning(std::string_view message);

// Sets a level for its lifetime and puts the previous one back when it ends,
// also when an exception leaves the scope.
class LoggerLevelGuard {
 public:
  explicit LoggerLevelGuard(LogLevel level) : previous_(set_logger_level(level)) {}
  ~LoggerLevelGuard() { set_logger_level(previous_); }
  LoggerLevelGuard(const LoggerLevelGuard&) = delete;
  LoggerLevelGuard& operator=(const LoggerLevelGuard&) = delete;

 private:
  LogLevel previous_;
};

}  // namespace orvane::detector
