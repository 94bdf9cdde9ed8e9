/*
 * Checks where printed, error and log text ends up, and what an error keeps when it is thrown,
 * wrapped and caught. The output tests put a sink of their own in place of the current one, write
 * through the ordinary calls and compare what was recorded. The sink must be handed back before
 * the recording object dies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_output.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/output.h"

namespace {

struct Captured {
  std::vector<std::pair<orvane::Stream, std::string>> writes;
};

TEST(Output, SinkReceivesBothStreamsAndRestores) {
  Captured cap;
  auto old = orvane::set_output_sink([&](orvane::Stream s, std::string_view t) {
    cap.writes.emplace_back(s, std::string(t));
  });
  orvane::print_out("hello");
  orvane::write_err("oops");
  orvane::log_line({}, "via default log");
  std::string logged;
  orvane::log_line([&](const std::string& m) { logged = m; }, "to callable");
  // Put back before the first ASSERT, which leaves the test at once on failure and would leave
  // behind a sink that refers to the dead cap.
  orvane::set_output_sink(old);

  // Three, not four: the line given to a callable never reaches the sink.
  ASSERT_EQ(cap.writes.size(), 3u);
  EXPECT_EQ(cap.writes[0].first, orvane::Stream::Out);
  EXPECT_EQ(cap.writes[0].second, "hello\n");
  EXPECT_EQ(cap.writes[1].first, orvane::Stream::Err);
  EXPECT_EQ(cap.writes[1].second, "oops");
  EXPECT_EQ(cap.writes[2].second, "via default log\n");
  EXPECT_EQ(logged, "to callable");
}

// The tests' capture: streams apart and together in order; a nested capture
// takes the output from the outer one and hands it back, also when its step
// throws.
TEST(Output, TestCaptureNestsAndRestores) {
  test_output::Capture outer;
  orvane::print_out("a");
  EXPECT_THROW(test_output::capture([] {
                 orvane::write_err("lost");
                 throw orvane::ValueError("x");
               }),
               orvane::ValueError);
  const auto inner = test_output::capture([] {
    orvane::write_err("e");
    orvane::print_out("o");
  });
  orvane::write_err("b");
  EXPECT_EQ(inner.out, "o\n");
  EXPECT_EQ(inner.err, "e");
  EXPECT_EQ(outer.out, "a\n");
  EXPECT_EQ(outer.err, "b");
  // No "lost" in here: the capture that threw kept it from the outer one.
  EXPECT_EQ(outer.all, "a\nb");
  outer.clear();
  orvane::print_out("c");
  EXPECT_EQ(outer.all, "c\n");
}

TEST(Errors, KindNamesAndCause) {
  try {
    try {
      throw orvane::FileNotFoundError("missing: a.xml");
    } catch (const orvane::Error&) {
      // current_exception() is null once no exception is being handled, so the cause has to be
      // taken inside this handler.
      throw orvane::RuntimeError("could not load", std::current_exception());
    }
  } catch (const orvane::Error& e) {
    EXPECT_STREQ(e.kind(), "RuntimeError");
    EXPECT_STREQ(e.what(), "could not load");
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const orvane::OSError& inner) {
      EXPECT_STREQ(inner.kind(), "FileNotFoundError");
    }
  }
}

TEST(Errors, InterruptPassesCatchAll) {
  bool swallowed = false, passed = false;
  try {
    try {
      // HostInterrupt is no std::exception, so the inner handler is skipped and only the outer one
      // sets its flag.
      throw orvane::HostInterrupt{};
    } catch (const std::exception&) {
      swallowed = true;
    }
  } catch (const orvane::HostInterrupt&) {
    passed = true;
  }
  EXPECT_FALSE(swallowed);
  EXPECT_TRUE(passed);
}

}  // namespace
