#include "common/clock_text.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace orvane::clock_text {

namespace {

// Whole seconds and microseconds, floored as the host splits a timestamp
// (times before the epoch keep a non-negative fraction).
void split(TimePoint t, std::time_t& secs, long long& micros) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long s = us / 1000000;
  long long frac = us % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  micros = frac;
}

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace

std::string local_strftime(TimePoint t, const char* format) {
  std::time_t secs;
  long long micros;
  split(t, secs, micros);
  const std::tm tm = local_tm(secs);
  // strftime gives 0 both for "too small" and for an empty result: grow the
  // buffer a few times, then take the result as empty.
  for (size_t size = 64; size <= 64 * 1024; size *= 4) {
    std::vector<char> buf(size);
    const size_t n = std::strftime(buf.data(), buf.size(), format, &tm);
    if (n > 0) return std::string(buf.data(), n);
  }
  return "";
}

std::string local_isoformat(TimePoint t) {
  std::time_t secs;
  long long micros;
  split(t, secs, micros);
  const std::tm tm = local_tm(secs);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (micros != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    out += frac;
  }
  return out;
}

double unix_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace orvane::clock_text
