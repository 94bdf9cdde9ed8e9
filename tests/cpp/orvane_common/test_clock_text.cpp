/*
 * Checks clock text against fixed instants, so the expected texts don't depend on when or where
 * the tests run. Local time follows the process-wide TZ variable, so each formatting test sets up
 * a ZoneGuard before it formats an instant built by at(). The last test reads the real clock and
 * so checks only bounds and a length.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/clock_text.h"

namespace {

namespace ct = orvane::clock_text;
using std::chrono::microseconds;

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied into a string because the setenv below may invalidate the pointer. An unset TZ leaves
    // old_ without a value, which the destructor tells apart from an empty one.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

ct::TimePoint at(long long micros) { return ct::TimePoint(microseconds(micros)); }

TEST(ClockText, FormatsLocalTimeAsTheHost) {
  struct Case {
    const char* zone;
    long long micros;
    const char* format;
    const char* strftime_text;
    const char* iso;
  };
  const Case cases[] = {
      // 1700000000 s is 2023-11-14 22:13:20 UTC.
      {"UTC0", 1700000000'000000LL, "%Y-%m-%d %H:%M", "2023-11-14 22:13", "2023-11-14T22:13:20"},
      {"UTC0", 1700000000'000123LL, "%H:%M:%S", "22:13:20", "2023-11-14T22:13:20.000123"},
      // POSIX "EST5": five hours behind UTC, no summer time.
      {"EST5", 1700000000'999999LL, "%Y-%m-%d %H:%M", "2023-11-14 17:13", "2023-11-14T17:13:20.999999"},
      // Before the epoch the fraction stays non-negative, the second floors.
      {"UTC0", -1'500000LL, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:58", "1969-12-31T23:59:58.500000"},
      {"UTC0", 0, "", "", "1970-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(ct::local_strftime(at(c.micros), c.format), c.strftime_text) << c.zone << " " << c.micros;
    EXPECT_EQ(ct::local_isoformat(at(c.micros)), c.iso) << c.zone << " " << c.micros;
  }
}

TEST(ClockText, LongFormatsAreNotCut) {
  ZoneGuard zone("UTC0");
  std::string format, expected;
  // 40 rounds of 11 characters make 440, more than a small fixed buffer would hold.
  for (int i = 0; i < 40; ++i) {
    format += "%Y-%m-%d|";
    expected += "2023-11-14|";
  }
  EXPECT_EQ(ct::local_strftime(at(1700000000'000000LL), format.c_str()), expected);
}

TEST(ClockText, NowReadsTheSystemClock) {
  const double before = static_cast<double>(std::time(nullptr));
  const double now = ct::unix_seconds();
  EXPECT_GE(now, before);
  // The hour leaves room for a slow run.
  EXPECT_LT(now, before + 3600.0);
  EXPECT_EQ(ct::local_now_strftime("%Y").size(), 4u);
}

}  // namespace
