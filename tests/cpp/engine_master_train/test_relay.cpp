// The per-task child, parent side, against a stand-in child program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/master_train/master_train_testing.h"
#include "temp_dir.h"
#include "test_files.h"

namespace mt = orvane::master_train;
namespace cfg = orvane::config;

namespace {

// Each test gets its own temporary folder, so leftover snapshots are visible.
struct RelayTest : ::testing::Test {
  TempDir tmp;
  // Stays empty when TMPDIR was not set before the test, and TearDown then unsets the variable
  // instead of writing a value back.
  std::string old_tmpdir;
  void SetUp() override {
    if (const char* t = getenv("TMPDIR")) old_tmpdir = t;
    setenv("TMPDIR", tmp.str().c_str(), 1);
    cfg::reset_for_testing();
    cfg::set("TASK_SUBPROCESS", true);
    mt::detail::set_child_program(std::string(ORVANE_BUILD_DIR) + "/bin/fake_task_child");
  }
  void TearDown() override {
    mt::detail::set_child_program("");
    // A test may install a check that captures its own locals by reference. Clearing it here,
    // after the test body has returned, keeps it from being called on variables that are gone.
    orvane::set_interrupt_check({});
    if (old_tmpdir.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", old_tmpdir.c_str(), 1);
    cfg::reset_for_testing();
  }
  // Counts names that carry both the temporary prefix and the snapshot ending, so other files a
  // test puts into its folder do not count.
  size_t leftover_snapshots() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".orvane-tmp-", 0) == 0 && name.ends_with("-orvane_cfg.json")) ++n;
    }
    return n;
  }
};

struct Outcome {
  std::vector<std::string> lines;  // relayed lines after the two parent lines and SNAP/PID
  std::string snap;
  std::optional<std::string> result;
  std::string error;
};

// Runs one task through _train_task with subprocesses on and sorts what was logged. The in-process
// callback fails the test if it is ever reached. Only RuntimeError becomes text in the outcome;
// another exception type escapes and fails the calling test.
Outcome run_child(const std::string& task) {
  Outcome o;
  std::vector<std::string> all;
  orvane::LogFn log = [&](const std::string& s) { all.push_back(s); };
  try {
    o.result = mt::_train_task(task, {}, log, []() -> std::optional<std::string> {
      ADD_FAILURE() << "in-process path taken";
      return std::nullopt;
    });
  } catch (const orvane::RuntimeError& e) {
    o.error = e.what();
  }
  EXPECT_GE(all.size(), 2u);
  // EXPECT_GE does not stop the function, so the size is tested again before the first two entries
  // are read.
  if (all.size() >= 2) {
    EXPECT_EQ(all[0], "  (isolating " + task + " in a subprocess for guaranteed GPU cleanup)");
    EXPECT_EQ(all[1].rfind("  (forwarding: DEVICE=", 0), 0u) << all[1];
  }
  // Starts after the two parent lines. "SNAP /x" yields the path "/x", since the prefix is five
  // characters long; PID lines are dropped because their number changes with each run.
  for (size_t i = 2; i < all.size(); ++i) {
    if (all[i].rfind("SNAP ", 0) == 0) {
      o.snap = all[i].substr(5);
    } else if (all[i].rfind("PID ", 0) != 0) {
      o.lines.push_back(all[i]);
    }
  }
  return o;
}

TEST_F(RelayTest, OutputTable) {
  struct Case {
    std::string task;
    std::vector<std::string> lines;
    bool result_is_snapshot;  // else the error below
    std::string error;
  };
  std::vector<Case> cases = {
      {"ok", {"hello"}, true, ""},
      {"crlf", {"a", "b", "c", ""}, true, ""},
      {"badutf8", {"x\xEF\xBF\xBD\xEF\xBF\xBDy\xE2\x95\x90"}, true, ""},
      {"two", {"  __not_a_result"}, true, ""},
      {"nonl", {}, true, ""},
      {"nonl_log", {"last words"}, true, ""},
      {"stderr", {"on stderr"}, true, ""},
      {"exit3", {"boom"}, false, "exit3 subprocess exited 3"},
      {"kill", {}, false, "kill subprocess exited -9"},
      // The child's own cause is the head's failure, as in one process.
      {"failed", {"training", "OSError: [Errno 28] No space left on device: 'out/best.pt'"}, false,
       "[Errno 28] No space left on device: 'out/best.pt'"},
      {"failed_garbled", {"__ORVANE_FAILED__ {not json"}, false, "failed_garbled subprocess exited 1"},
      {"sentinel_only", {}, false, "sentinel_only subprocess produced no checkpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    Outcome o = run_child(c.task);
    EXPECT_EQ(o.lines, c.lines);
    // An ASSERT, because the path checks below mean nothing without a snapshot path. It leaves the
    // whole test, so later rows do not run.
    ASSERT_FALSE(o.snap.empty());
    EXPECT_EQ(o.snap.rfind(tmp.str() + "/.orvane-tmp-", 0), 0u) << o.snap;
    EXPECT_TRUE(o.snap.ends_with("-orvane_cfg.json")) << o.snap;
    if (c.result_is_snapshot) {
      EXPECT_EQ(o.result, o.snap);
      EXPECT_EQ(o.error, "");
    } else {
      EXPECT_EQ(o.error, c.error);
    }
    // Holds for the rows that succeed, exit with an error or are killed alike: the parent removes
    // the snapshot however the child ended.
    EXPECT_FALSE(std::filesystem::exists(o.snap));
    EXPECT_EQ(leftover_snapshots(), 0u);
  }
}

// The working folder holds a real file called None, so a result of that name taken as a relative
// path would be found on disk. The run must still count it as no checkpoint.
TEST_F(RelayTest, NoneIsNoCheckpointEvenWhenSuchAFileExists) {
  test_files::ChangeDir cd(tmp.path);
  test_files::write_file("None", "x");
  Outcome o = run_child("none");
  EXPECT_EQ(o.error, "none subprocess produced no checkpoint");
}

TEST_F(RelayTest, SnapshotBytesModeAndForwardedKnobs) {
  cfg::set("YOLO_AMP", false);
  cfg::set("KP_SEG_CLASSES", orvane::List{{orvane::Value("nose")}});  // lists travel
  cfg::set("TAG_EPOCHS", orvane::Value());                             // None does not
  cfg::set("DEVICE", "cpu \xE2\x86\x92 x");
  // The host's JSON tokens for the non-finite floats, which the child reads.
  cfg::set("YOLO_SCORE_THRESH", std::nan(""));
  cfg::set("TAG_POS_WEIGHT_MAX", HUGE_VAL);
  cfg::set("TAG_LR", -HUGE_VAL);
  std::vector<std::string> all;
  orvane::LogFn log = [&](const std::string& s) { all.push_back(s); };
  mt::_run_task_subprocess("snapshot", log);
  // Built again in the parent after the child has ended. No knob changes in between, so its JSON
  // text must equal, byte for byte, one of the lines the child sent back.
  orvane::Dict snap = mt::_cfg_snapshot();
  EXPECT_EQ(snap.find("TAG_EPOCHS"), nullptr);
  ASSERT_NE(snap.find("_BASE_BUNDLE_DIR"), nullptr);
  EXPECT_EQ(orvane::pytext::str(snap.items.back().first), "_BASE_BUNDLE_DIR");
  std::string json = orvane::pytext::json_dumps(orvane::Value(snap));
  // The arrow's three UTF-8 bytes E2 86 92 are U+2192, and the dump writes it as an ASCII escape.
  EXPECT_NE(json.find("\"DEVICE\": \"cpu \\u2192 x\""), std::string::npos);
  EXPECT_NE(std::find(all.begin(), all.end(), json), all.end()) << "snapshot bytes differ";
  EXPECT_NE(json.find("\"YOLO_SCORE_THRESH\": NaN"), std::string::npos);
  EXPECT_NE(json.find("\"TAG_POS_WEIGHT_MAX\": Infinity"), std::string::npos);
  EXPECT_NE(json.find("\"TAG_LR\": -Infinity"), std::string::npos);
  EXPECT_NE(json.find("\"KP_SEG_CLASSES\": [\"nose\"]"), std::string::npos);
  EXPECT_NE(json.find("\"PIXEL_MEAN\": [0.485, 0.456, 0.406]"), std::string::npos);
  orvane::Value back = orvane::json::loads(json);
  ASSERT_NE(back.get_if<orvane::Dict>(), nullptr);
  // NaN compares unequal to itself, so this value needs isnan where the infinity below can use
  // plain equality.
  EXPECT_TRUE(std::isnan(back.as<orvane::Dict>().find("YOLO_SCORE_THRESH")->as<double>()));
  EXPECT_EQ(back.as<orvane::Dict>().find("TAG_POS_WEIGHT_MAX")->as<double>(), HUGE_VAL);
  EXPECT_NE(std::find(all.begin(), all.end(), "MODE 600"), all.end());
  EXPECT_NE(all[1].find(" YOLO_AMP=False "), std::string::npos) << all[1];
  EXPECT_EQ(all[1].find("TAG_EPOCHS"), std::string::npos);
  EXPECT_EQ(mt::_forwarded_knobs({}), "");
}

// The check throws only after the log callback has seen "started", so the interrupt is known to
// hit a running child and not its launch.
TEST_F(RelayTest, InterruptStopsTheChildAndRemovesTheSnapshot) {
  bool started = false;
  int pid = 0;
  std::string snap;
  orvane::set_interrupt_check([&] {
    if (started) throw orvane::HostInterrupt{};
  });
  orvane::LogFn log = [&](const std::string& s) {
    if (s == "started") started = true;
    if (s.rfind("PID ", 0) == 0) pid = std::stoi(s.substr(4));
    if (s.rfind("SNAP ", 0) == 0) snap = s.substr(5);
  };
  EXPECT_THROW(mt::_run_task_subprocess("sleep", log), orvane::HostInterrupt);
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A child that ended but was
  // not waited for would still exist as a zombie, so ESRCH shows both.
  EXPECT_EQ(::kill(pid, 0), -1);  // stopped and reaped
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(snap));
  EXPECT_EQ(leftover_snapshots(), 0u);
}

// Here the exception comes out of the log callback itself, while the parent is relaying output. It
// must reach the caller unchanged, and the child and snapshot must still be cleaned up.
TEST_F(RelayTest, FailingLogStopsTheChildToo) {
  int pid = 0;
  orvane::LogFn log = [&](const std::string& s) {
    if (s.rfind("PID ", 0) == 0) pid = std::stoi(s.substr(4));
    if (s == "started") throw orvane::ValueError("log failed");
  };
  EXPECT_THROW(mt::_run_task_subprocess("sleep", log), orvane::ValueError);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(leftover_snapshots(), 0u);
}

// The child is told who started it, so that it can end with its parent.
TEST_F(RelayTest, ChildIsToldItsParent) {
  setenv("ORVANE_TASK_PARENT_PID", "1", 1);  // an inherited stale value is replaced
  Outcome o = run_child("parent");
  unsetenv("ORVANE_TASK_PARENT_PID");
  const std::string me = std::to_string(::getpid());
  // Both numbers in the child's line must be this process's id; the inherited 1 would show up
  // here.
  EXPECT_EQ(o.lines, std::vector<std::string>{"PARENT " + me + " " + me});
}

// With the knob off, the callback runs exactly once in this process, its return value is passed
// through, and no snapshot is written.
TEST_F(RelayTest, OffMeansInProcess) {
  cfg::set("TASK_SUBPROCESS", false);
  int calls = 0;
  auto r = mt::_train_task("bbox", {}, {}, [&]() -> std::optional<std::string> {
    ++calls;
    return "in.pt";
  });
  EXPECT_EQ(r, "in.pt");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(leftover_snapshots(), 0u);
}

// Traces each way a chunk can cut a line. "a\r" followed by "\nb\r" gives one line end for the
// split CRLF, and the lone CR ends b. E2 95 waits for 90 in the next chunk to complete its
// character. The single C3 left at finish can never be completed and becomes U+FFFD.
TEST(LineSplitter, ChunkBoundaries) {
  mt::detail::LineSplitter s;
  std::vector<std::string> lines;
  auto on = [&](const std::string& l) { lines.push_back(l); };
  s.feed("a\r", on);
  s.feed("\nb\r", on);
  s.feed("c\xE2\x95", on);
  s.feed("\x90\n\xC3", on);
  s.finish(on);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c\xE2\x95\x90", "\xEF\xBF\xBD"}));
}

}  // namespace
