/*
 * Checks how progress events turn into single text lines, when they are held back, and how a
 * selection of heads is put in order. The fixture's log callback appends to a shared list, so a
 * test reads back what was emitted. Configuration and environment are process-wide state that the
 * switch depends on, so they are reset before a test body runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/progress/progress.h"

namespace {

namespace cfg = orvane::config;
namespace progress = orvane::progress;
using orvane::Value;

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable can silence events by itself, so a value inherited from the shell would make
    // these tests fail.
    unsetenv("ORVANE_PROGRESS");
    cfg::reset_for_testing();
  }
  void TearDown() override { cfg::reset_for_testing(); }
  std::vector<std::string> lines;
  orvane::LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

TEST_F(Progress, EventLines) {
  struct Case {
    std::string event;
    std::vector<progress::Field> fields;
    std::string line;
  };
  // Fields keep the order given and are joined as name=value; an event without fields is just its
  // prefixed name. Values print in Python style, so true becomes True and an empty Value becomes
  // None. Whitespace at the end of a text is dropped, which keeps the event on one line.
  const std::vector<Case> cases = {
      {"PLAN", {{"heads", "bbox,polygon,tag"}}, "ORVANE_PLAN heads=bbox,polygon,tag"},
      {"PLAN", {{"heads", ""}}, "ORVANE_PLAN heads="},
      {"HEAD_START", {{"head", "polygon"}, {"index", 2}, {"total", 3}}, "ORVANE_HEAD_START head=polygon index=2 total=3"},
      {"HEAD_END", {{"head", "polygon"}, {"status", "ok"}}, "ORVANE_HEAD_END head=polygon status=ok"},
      {"EPOCH", {{"head", "bbox"}, {"epoch", 3}, {"total", 50}}, "ORVANE_EPOCH head=bbox epoch=3 total=50"},
      {"DONE", {}, "ORVANE_DONE"},
      {"X", {{"msg", "two words \t\n"}}, "ORVANE_X msg=two words"},
      {"X", {{"f", 0.5}, {"b", true}, {"n", Value()}}, "ORVANE_X f=0.5 b=True n=None"},
  };
  for (const Case& c : cases) {
    lines.clear();
    progress::emit(log, c.event, c.fields);
    // An assertion that stops the test, since the next check reads the first element.
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(Progress, SwitchAndFailures) {
  progress::emit({}, "PLAN", {{"heads", "bbox"}});  // no callable: dropped, no error
  EXPECT_TRUE(progress::enabled());

  cfg::set("PROGRESS_EVENTS", false);
  EXPECT_FALSE(progress::enabled());
  progress::emit(log, "PLAN", {{"heads", "bbox"}});
  EXPECT_TRUE(lines.empty());

  // Zero, empty text, an empty list and None all switch events off.
  for (Value v : {Value(0), Value(""), Value(orvane::List{}), Value()}) {
    cfg::set("PROGRESS_EVENTS", v);
    EXPECT_FALSE(progress::enabled());
  }
  cfg::set("PROGRESS_EVENTS", "false");  // read as the run reads it: off
  progress::emit(log, "PLAN", {{"heads", "bbox"}});
  EXPECT_TRUE(lines.empty());
  cfg::set("PROGRESS_EVENTS", "on");
  progress::emit(log, "PLAN", {{"heads", "bbox"}});
  EXPECT_EQ(lines.size(), 1u);
  cfg::set("PROGRESS_EVENTS", "sometimes");  // no flag: its truth value
  progress::emit(log, "PLAN", {{"heads", "bbox"}});
  // The list was not cleared after "on", so the second line is the one this value let through.
  EXPECT_EQ(lines.size(), 2u);

  // A callable that raises loses the event; emit returns normally.
  progress::emit([](const std::string&) { throw orvane::ValueError("broken"); }, "PLAN");
  progress::emit([](const std::string&) { throw std::runtime_error("broken"); }, "PLAN");
  // A host interrupt is no ordinary error: it passes through.
  EXPECT_THROW(progress::emit([](const std::string&) { throw orvane::HostInterrupt{}; }, "PLAN"),
               orvane::HostInterrupt);

  // Runs the reset again by hand: the knob returns to its default, which is on, so only the
  // environment variable can explain the silence below.
  SetUp();
  setenv("ORVANE_PROGRESS", "0", 1);
  lines.clear();
  progress::emit(log, "PLAN", {{"heads", "bbox"}});
  EXPECT_TRUE(lines.empty());
  unsetenv("ORVANE_PROGRESS");
}

TEST_F(Progress, OrderedKeepsTheCanonicalOrder) {
  const std::vector<std::string> all = {"bbox", "polygon", "keypoint", "polyline", "tag"};
  struct Case {
    std::vector<std::string> all, selected, expected;
  };
  // The result walks the full list and keeps what is selected. An unknown name such as zzz
  // vanishes and a name selected twice appears once, but a duplicate in the full list stays: a, b,
  // a with a selected gives a, a.
  const std::vector<Case> cases = {
      {all, {"tag", "bbox"}, {"bbox", "tag"}},
      {all, {"tag", "zzz", "polygon"}, {"polygon", "tag"}},
      {all, {"tag", "tag"}, {"tag"}},
      {all, {}, {}},
      {{"a", "b", "a"}, {"a"}, {"a", "a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(progress::ordered(c.all, c.selected), c.expected);
}

}  // namespace
