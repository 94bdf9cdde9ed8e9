// The wall clock as the host writes it: datetime.now().strftime(...),
// datetime.now().isoformat() and time.time(). Local time follows the process's
// time zone (TZ), as the host's does.
#pragma once

#include <chrono>
#include <string>

namespace orvane::clock_text {

using TimePoint = std::chrono::system_clock::time_point;

// datetime.fromtimestamp(t).strftime(format), e.g. "%Y-%m-%d %H:%M" gives
// "2026-12-14 15:19".
std::string local_strftime(TimePoint t, const char* format);
inline std::string local_now_strftime(const char* format) {
  return local_strftime(std::chrono::system_clock::now(), format);
}

// datetime.fromtimestamp(t).isoformat(): "2026-12-14T15:19:49.123456", the
// fraction left out when the microseconds are zero.
std::string local_isoformat(TimePoint t);

// time.time(): seconds since the epoch, with the fraction.
double unix_seconds();

}  // namespace orvane::clock_text
