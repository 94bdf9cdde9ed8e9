// The whole run with injected trainers: plan, events, summary, bundle and the
// failure table.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <c10/util/Exception.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capture_output.h"
#include "error_message.h"
#include "fork_status.h"
#include "open_files.h"
#include "common/argparse.h"
#include "common/errors.h"
#include "common/output_guard.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/master_train/master_train_testing.h"
#include "run_test_env.h"
#include "temp_dir.h"
#include "weights/weights_file.h"

namespace mt = orvane::master_train;
namespace cfg = orvane::config;
using orvane::Dict;
using orvane::Value;

namespace {

// Both images carry a box, a polygon, a point and a polyline, and only the first a tag, so all
// five heads are planned and the box count reads 2. With two images, one is still left for
// training after the other goes to validation.
const char* kCvatAll = R"(<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48">
  <box label="car" xtl="1" ytl="2" xbr="20" ybr="30"/>
  <polygon label="field" points="1,1;30,1;30,30"/>
  <points label="tip" points="5,5"/>
  <polyline label="row" points="1,40;60,40"/>
  <tag label="sunny"/>
</image>
<image id="1" name="b.jpg" width="64" height="48">
  <box label="car" xtl="3" ytl="4" xbr="22" ybr="33"/>
  <polygon label="field" points="2,2;31,2;31,31"/>
  <points label="tip" points="6,6"/>
  <polyline label="row" points="1,41;60,41"/>
</image>
</annotations>
)";

// Well-formed CVAT with an image but no annotation, so it is read without error and yet plans no
// head.
const char* kCvatEmpty = R"(<?xml version="1.0" encoding="utf-8"?>
<annotations><version>1.1</version>
<image id="0" name="a.jpg" width="64" height="48"></image>
</annotations>
)";

// Creates the parent folders first, because a fake trainer writes several levels below a head
// folder that need not exist yet.
void save_ckpt(const std::string& path, Dict d) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  orvane::weights::save(Value(d), path);
}

// Gives the knob as Python-style text, so a stored false reads "False". Paths are read this way at
// call time, which lets the fakes follow the folders that the current run has set.
std::string knob(const char* name) { return orvane::pytext::str(cfg::get(name)); }

// A fake trainer table writing small checkpoints where the real ones would.
struct Fakes {
  // Heads in the order their trainers were entered, including those that then threw.
  std::vector<std::string> calls;
  // The value of _BASE_BUNDLE_DIR at each trainer call. It has to be noted during the run, as the
  // run clears the knob before it returns.
  std::vector<std::string> base_dirs_seen;
  // Looked up when a trainer is called, not when the table is built, so a test may fill it before
  // or after installing the table.
  std::map<std::string, std::function<void()>> fail;  // head -> thrower
  // Builds a new table whose entries all write into this one object. The lambdas hold a pointer to
  // it, so it must outlive the table; the test class ensures this by putting the earlier table
  // back in TearDown.
  mt::Services table() {
    mt::Services s;
    // Runs first in each fake trainer. A thrower therefore fires after the call is recorded but
    // before any checkpoint is written, which leaves nothing new to salvage.
    auto note = [this](const std::string& head) {
      calls.push_back(head);
      base_dirs_seen.push_back(knob("_BASE_BUNDLE_DIR"));
      // The count test keeps operator[] from inserting an empty function for a head with no
      // thrower and then calling it.
      if (fail.count(head)) fail[head]();
    };
    s.bbox = [=](const mt::Images& images, const orvane::LogFn& log) {
      note("bbox");
      log("bbox trainer saw " + std::to_string(images.size()) + " images");
      std::string p = knob("BBOX_SAVE_DIR") + "/train/weights/best.pt";
      save_ckpt(p, Dict{});
      return p;
    };
    s.polygon_yolo = [=](const mt::Images&, const orvane::LogFn&) {
      note("polygon");
      std::string p = knob("POLYGON_SAVE_DIR") + "/train/weights/best.pt";
      save_ckpt(p, Dict{});
      return p;
    };
    // Makes the trainer for the heads that are also given a class list. The logged class count
    // shows that the list arrived, and the two C strings can be kept as pointers because the
    // callers pass literals.
    auto seg = [=](const std::string& head, const char* dir_knob, const char* file) {
      return [=](const mt::Images&, const orvane::LogFn& log, const mt::Classes& classes) {
        note(head);
        log(head + " classes " + std::to_string(classes.size()));
        std::string p = knob(dir_knob) + "/" + file;
        Dict d;
        // Comes back in the summary as the head's mIoU metric, which the first test checks for
        // keypoint.
        d.set("best_miou", 0.5);
        save_ckpt(p, d);
        return p;
      };
    };
    // Records the same name, "polygon", as the YOLO entry does, so the call list alone cannot tell
    // the two routes apart. The line "polygon classes 1" can, since only this entry logs it.
    s.polygon_seg = seg("polygon", "POLYGON_SAVE_DIR", "best_polygon_seg.pt");
    s.keypoint = seg("keypoint", "KEYPOINT_SAVE_DIR", "best_kp_seg.pt");
    s.polyline = seg("polyline", "POLYLINE_SAVE_DIR", "best_poly_seg.pt");
    s.tag = [=](const mt::Images&, const orvane::LogFn&) -> std::optional<std::string> {
      note("tag");
      std::string p = knob("TAG_SAVE_DIR") + "/best.pt";
      Dict d;
      // Comes back in the summary as the tag head's f1 metric.
      d.set("val_f1", 1.0);
      save_ckpt(p, d);
      return p;
    };
    // Looks for the box head's folder only. A base bundle made from all five heads is therefore
    // reported as holding just bbox, which the warm start test relies on.
    s.heads_in = [](const std::string& root) {
      std::vector<std::string> out;
      if (std::filesystem::exists(root + "/orvane_bb")) out.push_back("bbox");
      return out;
    };
    s.clear_record = [](const std::string& dir) {
      // Passing an error code selects the overload that reports through it instead of throwing, so
      // a failed removal does not end the run.
      std::error_code ec;
      std::filesystem::remove(dir + "/warm_start.json", ec);
    };
    // Marks each planned head as started from scratch, and gives tag a reason only when a base
    // bundle is active. That reason is what the warm start test expects to see in the log.
    s.summarize = [](const std::vector<std::string>& plan, const std::map<std::string, std::string>&, bool active) {
      Dict out;
      for (const auto& h : plan) {
        Dict r;
        r.set("init", "scratch");
        if (active && h == "tag") r.set("reason", "no tag head in base");
        out.set(h, r);
      }
      return out;
    };
    return s;
  }
};

struct RunTest : ::testing::Test {
  TempDir tmp;
  // Built from tmp, so tmp must stay declared above it: members are constructed in this order and
  // destroyed in reverse.
  RunTestEnv env{tmp};
  Fakes fakes;
  // The table that was installed before the test; TearDown puts it back so that no later test
  // calls into a destroyed Fakes.
  mt::Services saved;
  std::vector<std::string> lines;

  void SetUp() override {
    // Sends the polygon head to the YOLO entry by default. Tests that reset the configuration lose
    // this setting and have to make it again.
    cfg::set("POLYGON_USE_SEG", false);
    std::filesystem::create_directories(tmp.str("images"));
    std::ofstream(tmp.str("all.xml")) << kCvatAll;
    std::ofstream(tmp.str("empty.xml")) << kCvatEmpty;
    // set_services hands back the table it replaces. Only this first result is kept, so tests may
    // install further tables without disturbing what is restored.
    saved = mt::set_services(fakes.table());
  }
  // Undoes all that a test may have changed outside its own folder: the trainer table, the child
  // program, the interrupt check, which may refer to locals of the finished test, and the mode
  // variable that a child inherits.
  void TearDown() override {
    mt::set_services(saved);
    mt::detail::set_child_program("");
    orvane::set_interrupt_check({});
    unsetenv("FAKE_CHILD_MODE");
  }
  // The output folder is named but not created, so a test can show that a refused run left nothing
  // by checking that the folder is absent. The log callback appends to lines through this object,
  // so the arguments must not outlive the test.
  mt::RunArgs args(const std::string& dataset, const std::string& out) {
    mt::RunArgs a;
    a.dataset = tmp.str(dataset);
    a.images = tmp.str("images");
    a.save_dir = tmp.str(out);
    a.log_fn = [this](const std::string& s) { lines.push_back(s); };
    return a;
  }
  std::vector<std::string> events() const { return progress_events(lines); }
  // Compares whole lines, not parts of them: leading spaces and a leading newline count.
  bool logged(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
  size_t tmp_entries() const { return env.tmp_entries(); }
  nlohmann::ordered_json summary(const std::string& out) const { return training_summary(tmp.str(out)); }
};

TEST_F(RunTest, AllHeadsPlanEventsSummaryAndBundle) {
  auto out = mt::run(args("all.xml", "out"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, tmp.str("out") + "/orvane_model.pt");
  EXPECT_TRUE(std::filesystem::exists(*out));
  // The heads are trained in this fixed order, and the index in each start event below follows it.
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"bbox", "polygon", "keypoint", "polyline", "tag"}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "ORVANE_PLAN heads=bbox,polygon,keypoint,polyline,tag",
                          "ORVANE_HEAD_START head=bbox index=1 total=5", "ORVANE_HEAD_END head=bbox status=ok",
                          "ORVANE_HEAD_START head=polygon index=2 total=5", "ORVANE_HEAD_END head=polygon status=ok",
                          "ORVANE_HEAD_START head=keypoint index=3 total=5",
                          "ORVANE_HEAD_END head=keypoint status=ok",
                          "ORVANE_HEAD_START head=polyline index=4 total=5",
                          "ORVANE_HEAD_END head=polyline status=ok", "ORVANE_HEAD_START head=tag index=5 total=5",
                          "ORVANE_HEAD_END head=tag status=ok"}));
  EXPECT_TRUE(logged("  Will train  : ['bbox', 'polygon', 'keypoint', 'polyline', 'tag']"));
  EXPECT_TRUE(logged("  Will skip   : []"));
  EXPECT_TRUE(logged("  Labels found   : ['car', 'field', 'row', 'sunny', 'tip']"));
  EXPECT_TRUE(logged("    \xE2\x9C\x93  bbox         \xE2\x80\x94 2 annotations"));
  EXPECT_TRUE(logged("  [2/5] POLYGON MODEL \xE2\x80\x94 YOLO-seg"));
  EXPECT_TRUE(logged("  Keypoint classes (auto-derived): ['tip']"));
  EXPECT_TRUE(logged("bbox trainer saw 2 images"));
  // A run given a log callback sends its lines there and writes no master log file. The test
  // without a callback covers the other case.
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out/master_train_log.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.str("out/data")));

  auto s = summary("out");
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the file, so the comparison below checks their
  // order as well as their names.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dataset_path", "dataset_format", "present_types", "heads",
                                            "skipped_types", "disabled_types", "results", "metrics", "failures",
                                            "salvaged", "partial", "base_bundle", "head_init", "total_time",
                                            "bundle", "bundle_error"}));
  EXPECT_EQ(s["dataset_format"], "cvat");
  EXPECT_EQ(s["partial"], false);
  EXPECT_TRUE(s["base_bundle"].is_null());
  EXPECT_EQ(s["bundle"], *out);
  EXPECT_TRUE(s["bundle_error"].is_null());
  // The 0.5 and 1.0 are the numbers the fake trainers saved, so they must have been read back out
  // of the checkpoints.
  EXPECT_EQ(s["metrics"]["keypoint"]["mIoU"], 0.5);
  EXPECT_EQ(s["metrics"]["tag"]["f1"], 1.0);
  EXPECT_EQ(s["head_init"]["bbox"]["init"], "scratch");
  // The state of the run is cleared.
  EXPECT_EQ(knob("_BASE_BUNDLE_DIR"), "");
  EXPECT_EQ(tmp_entries(), 0u);
}

// Each head reaches its own entry of the installed table by its route; an
// entry left empty fails that head alone.
TEST_F(RunTest, RoutesReachTheirEntriesAndAMissingEntryFailsOnlyItsHead) {
  struct Case {
    bool polygon_as_seg;
    std::string drop;  // entry left empty
    std::vector<std::string> calls;
    std::string polygon_title;
    std::string failed;  // head failing with "trainer not available"
  };
  const std::string hrnet = "  [2/5] POLYGON MODEL \xE2\x80\x94 Segmentation (HRNet)";
  const std::string yolo = "  [2/5] POLYGON MODEL \xE2\x80\x94 YOLO-seg";
  // A dropped entry matters only if the route uses it. Without polygon_yolo the polygon head still
  // trains when it is routed as segmentation, and fails when it is not; the same holds the other
  // way round for polygon_seg.
  const std::vector<Case> cases = {
      {true, "", {"bbox", "polygon", "keypoint", "polyline", "tag"}, hrnet, ""},
      {true, "keypoint", {"bbox", "polygon", "polyline", "tag"}, hrnet, "keypoint"},
      {true, "polygon_yolo", {"bbox", "polygon", "keypoint", "polyline", "tag"}, hrnet, ""},
      {false, "polygon_seg", {"bbox", "polygon", "keypoint", "polyline", "tag"}, yolo, ""},
      {false, "polygon_yolo", {"bbox", "keypoint", "polyline", "tag"}, yolo, "polygon"},
      {false, "tag", {"bbox", "polygon", "keypoint", "polyline"}, yolo, "tag"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop + (c.polygon_as_seg ? " (polygon as segmentation)" : ""));
    fakes.calls.clear();
    lines.clear();
    // A new table over the same Fakes object: the calls still land in one list, while the entry
    // emptied for the previous row is back.
    mt::Services s = fakes.table();
    if (c.drop == "keypoint") s.keypoint = nullptr;
    if (c.drop == "polygon_yolo") s.polygon_yolo = nullptr;
    if (c.drop == "polygon_seg") s.polygon_seg = nullptr;
    if (c.drop == "tag") s.tag = nullptr;
    mt::set_services(s);
    cfg::set("POLYGON_USE_SEG", c.polygon_as_seg);
    // Each row gets its own run folder, routes0 to routes5, so no checkpoint or summary of an
    // earlier row can stand in for this one's.
    const std::string out = "routes" + std::to_string(n++);
    mt::run(args("all.xml", out));
    EXPECT_EQ(fakes.calls, c.calls);
    EXPECT_TRUE(logged(c.polygon_title));
    // Compares presence with the flag, so the line must appear on the segmentation route and must
    // be missing on the YOLO route.
    EXPECT_EQ(logged("  Polygon classes (auto-derived): ['field']"), c.polygon_as_seg);
    EXPECT_EQ(logged("polygon classes 1"), c.polygon_as_seg);
    // The keypoint trainer logs its class count in each row except the one where its own entry was
    // dropped.
    EXPECT_TRUE(logged("keypoint classes 1") || c.failed == "keypoint");
    auto sm = summary(out);
    if (c.failed.empty()) {
      EXPECT_EQ(sm["failures"], nlohmann::ordered_json::object());
    } else {
      // The nested braces make an object with a single key, so the comparison also shows that no
      // other head failed.
      EXPECT_EQ(sm["failures"], (nlohmann::ordered_json{{c.failed, "trainer not available for the " + c.failed + " head"}}));
    }
  }
}

// Takes three heads through three endings in one run. The box head fails once and succeeds on a
// second attempt without AMP, the polygon head is salvaged from the file it wrote before failing,
// and the tag head fails outright. A bundle is still written from what remains.
TEST_F(RunTest, FailureTable) {
  // tag throws; bbox fails under AMP only; polygon writes best.pt and fails.
  // A torch error is reported without the C++ frames its what() carries.
  fakes.fail["tag"] = [] { TORCH_CHECK(false, "tag exploded"); };
  // Throws only while YOLO_AMP is on, so an ok status for this head proves that the run tried
  // again with the knob off.
  fakes.fail["bbox"] = [] {
    if (cfg::get("YOLO_AMP").truthy()) throw orvane::RuntimeError("nan under amp");
  };
  mt::Services s = fakes.table();
  // A copy of the original entry, taken before the member is replaced. The new trainer calls it to
  // write a real checkpoint first.
  auto plain_polygon = s.polygon_yolo;
  s.polygon_yolo = [plain_polygon](const mt::Images& images, const orvane::LogFn& log) -> std::string {
    plain_polygon(images, log);  // writes this run's best.pt
    throw orvane::ValueError("polygon diverged");
  };
  mt::set_services(s);
  cfg::set("YOLO_AMP", true);
  auto out = mt::run(args("all.xml", "out"));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(logged("  AMP (fp16) training failed: nan under amp"));
  EXPECT_TRUE(logged("  FAILED: polygon diverged"));
  // The knob still holds the run's head folder after the run has returned, which is why the
  // expected path can be built from it here.
  EXPECT_TRUE(logged("  Recovered best-so-far checkpoint -> bundling it: " + knob("POLYGON_SAVE_DIR") +
                     "/train/weights/best.pt"));
  EXPECT_TRUE(logged("  FAILED: tag exploded"));
  EXPECT_TRUE(logged("    \xE2\x9C\x97  tag                    : tag exploded"));
  auto ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "ORVANE_HEAD_END head=bbox status=ok"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "ORVANE_HEAD_END head=polygon status=salvaged"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "ORVANE_HEAD_END head=tag status=failed"), ev.end());
  // Switching AMP off was for the second attempt only, and the knob is back at the value the test
  // gave it.
  EXPECT_EQ(cfg::get("YOLO_AMP").as<bool>(), true);
  auto sm = summary("out");
  EXPECT_EQ(sm["partial"], true);
  EXPECT_EQ(sm["failures"]["tag"], "tag exploded");
  EXPECT_EQ(sm["salvaged"]["polygon"], "polygon diverged");
  // A salvaged head is listed among the results as well as under salvaged, while a head that
  // failed without a checkpoint is in neither.
  EXPECT_TRUE(sm["results"].contains("polygon"));
  EXPECT_FALSE(sm["results"].contains("tag"));
  EXPECT_EQ(sm["bundle"], *out);
}

// A detector head that the split leaves no training image (a dataset's one
// image goes to validation) fails as it stands: its trainer is not called,
// nothing blames fp16 or retries in fp32, and the run goes on with the
// other heads, as after any failed head.
TEST_F(RunTest, ADetectorHeadWithoutATrainingImageFailsPlainly) {
  // A VOC dataset is a folder holding an Annotations folder. This one describes a single image
  // with one box, so the box head has nothing left once that image goes to validation.
  std::filesystem::create_directories(tmp.str("voc/Annotations"));
  std::ofstream(tmp.str("voc/Annotations/a.xml"))
      << "<annotation><filename>a.jpg</filename><size><width>64</width><height>48</height></size>"
         "<object><name>car</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>20</xmax><ymax>30</ymax></bndbox>"
         "</object></annotation>";
  // The same situation for the polygon head, with a tag on the image as well, to show that another
  // head of the same dataset still trains.
  std::ofstream(tmp.str("one.xml"))
      << "<annotations><image id=\"0\" name=\"sub/b.jpg\" width=\"64\" height=\"48\">"
         "<polygon label=\"field\" points=\"1,1;30,1;30,30\"/><tag label=\"sunny\"/></image></annotations>";
  struct Case {
    const char* dataset;
    const char* head;
    const char* failed;  // the head's line
  };
  const Case cases[] = {
      {"voc", "bbox",
       "  FAILED: no image to train on: its only image with bbox annotations ('a.jpg') goes to validation, as a "
       "single image does; the head needs at least 2 images that carry them"},
      {"one.xml", "polygon",
       "  FAILED: no image to train on: its only image with polygon annotations ('sub/b.jpg') goes to validation, "
       "as a single image does; the head needs at least 2 images that carry them"},
  };
  // AMP is switched on deliberately: with it off, the absence of any fp16 message would prove
  // nothing.
  cfg::set("YOLO_AMP", true);
  for (const Case& c : cases) {
    lines.clear();
    // Emptied for each dataset, so the check after the loop sees only the calls made for the
    // second one.
    fakes.calls.clear();
    mt::set_services(fakes.table());
    const std::string out = std::string("out_") + c.head;
    mt::run(args(c.dataset, out));
    EXPECT_TRUE(logged(c.failed)) << c.dataset;
    for (const std::string& line : lines) EXPECT_EQ(line.find("fp16"), std::string::npos) << line;
    // Counts this head alone, because the second dataset does call the tag trainer.
    EXPECT_EQ(std::count(fakes.calls.begin(), fakes.calls.end(), c.head), 0) << c.dataset;
    auto ev = events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), std::string("ORVANE_HEAD_END head=") + c.head + " status=failed"),
              ev.end())
        << c.dataset;
    // Drops the ten characters of "  FAILED: " (two spaces, seven letters and signs, one space),
    // which leaves the bare reason that the summary stores.
    EXPECT_EQ(summary(out)["failures"][c.head], std::string(c.failed).substr(10)) << c.dataset;
  }
  // The tag head of the second dataset trained all the same.
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"tag"}));
  EXPECT_EQ(cfg::get("YOLO_AMP").as<bool>(), true);
}

// A checkpoint that comes to lead outside the run folder while its head
// trains (the link made after the run's check) is not reported trained, and
// no bundle without it replaces the earlier one: the run names the head.
TEST_F(RunTest, ACheckpointLinkedOutsideWhileTrainingIsNeitherTickedNorDropped) {
  std::filesystem::create_directories(tmp.str("out"));
  // Plain text in place of a bundle, so the last check can tell whether the file was replaced.
  std::ofstream(tmp.str("out/orvane_model.pt")) << "an earlier run's bundle";
  mt::Services s = fakes.table();
  auto plain_tag = s.tag;
  const std::string outside = tmp.str("elsewhere/best.pt");
  // Trains as the plain fake does, then moves the checkpoint out of the run folder and leaves a
  // symbolic link under its old name. The path returned is unchanged and still opens, so only
  // following the link shows where the file is.
  s.tag = [plain_tag, outside](const mt::Images& images, const orvane::LogFn& log) {
    std::optional<std::string> p = plain_tag(images, log);
    std::filesystem::create_directories(std::filesystem::path(outside).parent_path());
    std::filesystem::rename(*p, outside);
    std::filesystem::create_symlink(outside, *p);
    return p;
  };
  mt::set_services(s);
  // Filled in by the run through the pointer below, so it has to live until the run has returned.
  mt::RunReport report;
  mt::RunArgs a = args("all.xml", "out");
  a.report = &report;
  // No path is returned although a file exists at the bundle's place, since that file belongs to
  // the earlier run.
  EXPECT_FALSE(mt::run(a).has_value());
  const std::string tag_best = knob("TAG_SAVE_DIR") + "/best.pt";
  EXPECT_FALSE(logged("    \xE2\x9C\x93  tag                    \xE2\x86\x92 " + tag_best));
  EXPECT_TRUE(logged("    \xE2\x9C\x97  tag                    : its checkpoint " + tag_best + " leads outside " +
                     knob("SAVE_DIR") + " through a symbolic link"));
  ASSERT_TRUE(report.bundle_error.has_value());
  // The report puts the kind of error before its message, unlike the log line above, which gives
  // the reason alone.
  EXPECT_EQ(*report.bundle_error, "RuntimeError: cannot bundle the tag head: its checkpoint " + tag_best +
                                      " is a symbolic link that leads outside " + knob("SAVE_DIR") +
                                      " (a bundle packs no file from outside its run folder)");
  std::ifstream kept(tmp.str("out/orvane_model.pt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier run's bundle");
}

// A trainer's file that is one of the run's inputs ends the whole run, not
// only its head: nothing is bundled, and the input stays as it was.
TEST_F(RunTest, ATrainerOutputThatIsAnInputEndsTheRun) {
  std::filesystem::create_directories(tmp.str("out/orvane_tag"));
  // A hard link makes the trainer's log path and the dataset the same file under two names.
  // Writing to the log would overwrite the annotations, and comparing the path texts would not
  // show it.
  std::filesystem::create_hard_link(tmp.str("all.xml"), tmp.str("out/orvane_tag/train_log.csv"));
  mt::Services s = fakes.table();
  s.tag = [](const mt::Images&, const orvane::LogFn&) -> std::optional<std::string> {
    // Runs while the run is active, so the guard knows the dataset as an input and throws for this
    // path.
    orvane::output_guard::check(knob("TAG_SAVE_DIR") + "/train_log.csv");
    return std::nullopt;
  };
  mt::set_services(s);
  // The exception passes through the run, where other errors from a trainer are turned into a
  // failed head and the run goes on.
  EXPECT_THROW(mt::run(args("all.xml", "out")), orvane::output_guard::OutputIsInput);
  std::ifstream dataset(tmp.str("all.xml"));
  // Read through its own name and compared in full, which shows that nothing was written through
  // the other one.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dataset), {}), kCvatAll);
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out/orvane_model.pt")));
}

// A checkpoint left by an earlier run sits exactly where this run's trainer would write. When the
// trainer fails without writing, that old file must not be taken for this run's progress.
TEST_F(RunTest, StaleBestIsNotSalvaged) {
  save_ckpt(tmp.str("out/orvane_bb/train/weights/best.pt"), Dict{});
  // Sets the access and modification times to 1000 seconds after the epoch, so the file is clearly
  // older than the run.
  timespec old_time[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, tmp.str("out/orvane_bb/train/weights/best.pt").c_str(), old_time, 0);
  fakes.fail["bbox"] = [] { throw orvane::RuntimeError("no luck"); };
  mt::set_services(fakes.table());
  // Keeps the second attempt without AMP out of this test; the failure table covers it.
  cfg::set("YOLO_AMP", false);
  mt::run(args("all.xml", "out"));
  auto sm = summary("out");
  EXPECT_EQ(sm["failures"]["bbox"], "no luck");
  EXPECT_FALSE(sm["salvaged"].contains("bbox"));
}

// A bundle from an earlier run lies at the output path, so the empty result also shows that the
// run does not report a file merely because it is there.
TEST_F(RunTest, NoAnnotationsNoSummaryNoBundle) {
  std::filesystem::create_directories(tmp.str("out"));
  std::ofstream(tmp.str("out/orvane_model.pt")) << "an earlier run's bundle";
  auto out = mt::run(args("empty.xml", "out"));
  EXPECT_EQ(out, std::nullopt);
  EXPECT_TRUE(logged("\n  ERROR: No annotations found in the dataset."));
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out/training_summary.json")));
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out/data")));
  EXPECT_TRUE(fakes.calls.empty());
}

// Builds the ending that the format errors share, so that each row states only the part of its
// message that differs.
std::string detected(const std::string& dataset, const std::string& format) {
  return "; " + dataset + " is detected as " + format + ": leave the format out to have it detected";
}

// A run that plans no head says why in its report, naming the dataset and
// the format it was read as, or the heads switched on; a dataset that is not
// of the format asked for is an error naming the file and the format.
TEST_F(RunTest, ARunThatPlansNoHeadSaysWhy) {
  // Carries a tag and nothing else, which makes the plan depend on TRAIN_TAG alone.
  std::ofstream(tmp.str("tags.xml")) << R"(<annotations><image id="0" name="a.jpg" width="4" height="4">)"
                                        R"(<tag label="day"/></image></annotations>)";
  std::ofstream(tmp.str("ann.json")) << R"({"images": [], "annotations": []})";
  const std::string off = " (the TRAIN_* settings, which --tasks sets)";
  const Value no(false);
  // A row expects one of three endings: heads planned, with both texts empty; no head, with the
  // reason in no_head; or a ValueError with the text in error.
  struct Case {
    std::string dataset;
    orvane::config::Overrides overrides;
    std::string no_head;  // "" when heads were planned
    std::string error;    // the run's ValueError, if it ends with one
  };
  const Case cases[] = {
      {"empty.xml", {}, "No model produced: no annotations found in " + tmp.str("empty.xml") + " read as cvat", ""},
      {"tags.xml", {{"DATASET_FORMAT", Value("cvat")}}, "", ""},
      {"all.xml",
       {{"TRAIN_BBOX", no}, {"TRAIN_POLYGON", no}, {"TRAIN_KEYPOINT", no}, {"TRAIN_POLYLINE", no}, {"TRAIN_TAG", no}},
       "No model produced: no head to train: the dataset's annotations are bbox, polygon, keypoint, polyline, tag, "
       "and every head is switched off" + off,
       ""},
      {"tags.xml", {{"TRAIN_TAG", no}},
       "No model produced: no head to train: the dataset's annotations are tag, and the heads switched on are bbox, "
       "polygon, keypoint, polyline" + off,
       ""},
      {"tags.xml", {}, "", ""},
      // A format given that the dataset does not read as is refused before
      // anything is written, naming the format the loaders detect.
      {"all.xml", {{"DATASET_FORMAT", Value("voc")}}, "",
       "keyword DATASET_FORMAT: no annotations found in " + tmp.str("all.xml") + " read as voc" +
           detected(tmp.str("all.xml"), "cvat")},
      {"all.xml", {{"DATASET_FORMAT", Value("coco")}}, "",
       "keyword DATASET_FORMAT: COCO: cannot read " + tmp.str("all.xml") +
           " as COCO JSON: Expecting value: line 1 column 1 (char 0)" + detected(tmp.str("all.xml"), "cvat")},
      {"ann.json", {{"DATASET_FORMAT", Value("cvat")}}, "",
       "keyword DATASET_FORMAT: CVAT: cannot read " + tmp.str("ann.json") +
           " as CVAT XML: syntax error: line 1, column 0" + detected(tmp.str("ann.json"), "coco")},
      {"all.xml", {{"DATASET_FORMAT", Value("yolo")}}, "",
       "keyword DATASET_FORMAT: YOLO: cannot read " + tmp.str("all.xml") +
           " as a YOLO dataset: name its .yaml description or its folder" + detected(tmp.str("all.xml"), "cvat")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset + " " + c.no_head + c.error);
    // Each run starts from the defaults: a run keeps the overrides it applied.
    cfg::reset_for_testing();
    // The reset also wiped what SetUp had chosen for the polygon route, so it is set again.
    cfg::set("POLYGON_USE_SEG", false);
    mt::RunArgs a = args(c.dataset, "out");
    a.overrides = c.overrides;
    mt::RunReport report;
    a.report = &report;
    if (!c.error.empty()) {
      // The run threw and filled in no result worth checking, so the row ends here.
      EXPECT_EQ(test_errors::message_of<orvane::ValueError>([&] { mt::run(a); }), c.error);
      continue;
    }
    const std::optional<std::string> bundle = mt::run(a);
    EXPECT_EQ(report.no_head.value_or(""), c.no_head);
    // The three checks tie together: a reason is given exactly when the plan is empty, and a
    // bundle is returned exactly when it is not.
    EXPECT_EQ(report.plan.empty(), !c.no_head.empty());
    EXPECT_EQ(bundle.has_value(), c.no_head.empty());
  }
}

// The key to sign with is never the public half of a pair: refused before
// anything is written.
TEST_F(RunTest, SigningWithAPublicKeyIsRefusedBeforeAnything) {
  // Writes the private key as me and the public one as me.pub. The message checked below names the
  // first as the one to use.
  orvane::signing::generate_keypair(tmp.str("me"));
  mt::RunArgs a = args("all.xml", "out");
  a.sign_key = orvane::signing::KeyArg::path(tmp.str("me.pub"));
  EXPECT_EQ(test_errors::message_of<orvane::ValueError>([&] { mt::run(a); }),
            "refusing to sign with '" + tmp.str("me.pub") +
                "': its name ends in .pub, as orvane keys generate names a public key; sign with the private key '" +
                tmp.str("me") + "'");
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
  // The refusal comes before the first log line, and the run folder was not created either.
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(fakes.calls.empty());
}

TEST_F(RunTest, AHeadWhoseEveryAnnotationIsNotANumberIsNotPlanned) {
  // Eight boxes at NaN beside two polygons: the boxes are dropped and
  // counted, and the box head is skipped as for a dataset without boxes.
  std::string anns;
  // Each entry ends in a comma and a space so that another can follow. The second dataset below
  // uses the same text as its whole list and cuts those two characters off before closing it.
  for (int i = 0; i < 8; ++i) anns += R"({"image_id": 1, "category_id": 1, "bbox": [NaN, NaN, 10, 10]}, )";
  std::ofstream(tmp.str("nan.json"))
      << R"({"categories": [{"id": 1, "name": "car"}, {"id": 2, "name": "leaf"}],
             "images": [{"id": 1, "file_name": "a.jpg", "width": 64, "height": 48},
                        {"id": 2, "file_name": "b.jpg", "width": 64, "height": 48}],
             "annotations": [)"
      << anns << R"({"image_id": 1, "category_id": 2, "segmentation": [[1, 1, 30, 1, 30, 30]]},
                    {"image_id": 2, "category_id": 2, "segmentation": [[2, 2, 31, 2, 31, 31]]}]})";
  mt::run(args("nan.json", "out"));
  // All eight boxes are counted as skipped, and none of them counts as present for the box head
  // two lines further on.
  EXPECT_TRUE(logged("  ! skipped 8 annotations with unusable geometry"));
  EXPECT_TRUE(logged("    \xE2\x9C\x97  bbox         \xE2\x80\x94 not present, model will be skipped"));
  EXPECT_TRUE(logged("    \xE2\x9C\x93  polygon      \xE2\x80\x94 2 annotations"));
  EXPECT_TRUE(logged("  Will train  : ['polygon']"));
  EXPECT_EQ(fakes.calls, std::vector<std::string>{"polygon"});

  // With nothing else, nothing is trained and no bundle is written.
  std::ofstream(tmp.str("only_nan.json"))
      << R"({"categories": [{"id": 1, "name": "car"}],
             "images": [{"id": 1, "file_name": "a.jpg", "width": 64, "height": 48}],
             "annotations": [)"
      << anns.substr(0, anns.size() - 2) << "]}";
  lines.clear();
  fakes.calls.clear();
  // Uses a second output folder, because the first now holds the polygon run's bundle and would
  // spoil the check that none exists.
  EXPECT_EQ(mt::run(args("only_nan.json", "out2")), std::nullopt);
  EXPECT_TRUE(logged("\n  ERROR: No annotations found in the dataset."));
  EXPECT_TRUE(fakes.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out2/orvane_model.pt")));
}

TEST_F(RunTest, WithoutLogFnTheMasterLogHoldsTheLines) {
  mt::RunArgs a = args("empty.xml", "out");
  // Without a callback the run writes its lines to the master log and prints them as well, so the
  // output is captured to keep it out of the test's own.
  a.log_fn = nullptr;
  const auto printed = test_output::capture([&] { mt::run(a); });
  std::string log = orvane::files::read_file(tmp.str("out/master_train_log.txt"));
  // The log begins with a newline followed by the first bytes of a box-drawing character, the rule
  // above the opening title, so nothing was written before it.
  EXPECT_EQ(log.rfind("\n\xE2\x95\x90", 0), 0u);
  EXPECT_NE(log.find("\n  ERROR: No annotations found in the dataset.\n"), std::string::npos);
  EXPECT_FALSE(printed.out.empty());
}

// Failed writes of the run's own files are the host's OSError naming the
// file: a master log that cannot be written (a device, which no output may
// be) ends the run before its first line (nothing trains into a log that
// stays empty), and so does a run folder that cannot be created.
TEST_F(RunTest, UnwritableMasterLogOrRunFolderIsOSError) {
  // A regular file where a folder is needed: creating afile/out below it fails with error 20, not
  // a directory.
  std::ofstream(tmp.str("afile")) << "x";
  struct Case {
    std::string out;
    orvane::config::Overrides overrides;
    std::string message;
  };
  const Case cases[] = {
      {"out", {{"MASTER_LOG", Value("/dev/full")}}, "Not a regular file (a character device): '/dev/full'"},
      {"afile/out", {}, "[Errno 20] Not a directory: " + orvane::pytext::repr_str(tmp.str("afile/out"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    mt::RunArgs a = args("all.xml", c.out);
    // The master log is opened only when no callback is given, so the first row needs this to
    // reach its failure.
    a.log_fn = nullptr;
    a.overrides = c.overrides;
    // Stays empty if the run returns without an OSError, which then fails the comparison below.
    std::string message;
    test_output::capture([&] {
      try {
        mt::run(a);
      } catch (const orvane::OSError& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(fakes.calls.empty());
  }
}

TEST_F(RunTest, RefusedBaseBundleChangesNothing) {
  std::ofstream(tmp.str("bad.pt")) << "not a bundle";
  // The store holds 3 while the override asks for 7. Reading 3 after the refusal shows that
  // overrides are not applied until the base bundle has been accepted.
  cfg::set("YOLO_EPOCHS", int64_t{3});
  mt::RunArgs a = args("all.xml", "out");
  a.base_bundle = tmp.str("bad.pt");
  a.overrides = {{"YOLO_EPOCHS", Value(int64_t{7})}};
  EXPECT_THROW(mt::run(a), orvane::Error);
  EXPECT_EQ(cfg::get("YOLO_EPOCHS").as<int64_t>(), 3);
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
  EXPECT_EQ(tmp_entries(), 0u);

  // The same arguments with a folder in place of the file, then with a path that does not exist.
  // Each is refused with its own kind of error, and the run folder is still not created.
  a.base_bundle = tmp.str("images");
  try {
    mt::run(a);
    // Reached only if the run returns, which would mean the folder was accepted.
    ADD_FAILURE();
  } catch (const orvane::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "base_bundle must be an orvane bundle FILE (orvane_*.pt), not a directory: " +
                                         orvane::pytext::repr_str(tmp.str("images")));
  }
  a.base_bundle = tmp.str("missing.pt");
  EXPECT_THROW(mt::run(a), orvane::FileNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
}

TEST_F(RunTest, SizeOrShareNoHeadCanTrainWithIsRefusedBeforeAnything) {
  // A base bundle that fails to open: the knob is refused before it is tried.
  std::ofstream(tmp.str("bad.pt")) << "not a bundle";
  // The middle part of the messages for the input sizes; the key as it was given goes before it
  // and the refused value after it.
  const std::string sizes = " must be a whole number of pixels from 1 to 8192, got ";
  struct Case {
    orvane::config::Overrides overrides;
    std::string message;
  };
  // Each message names the key twice, first as the caller spelled it and then as the knob is
  // called, so kp_seg_input_size and KP_SEG_INPUT_SIZE both appear in one text. Most values lie
  // just past an end of their range, such as 0 where 1 is the least.
  const Case cases[] = {
      {{{"INPUT_SIZE", Value(100000)}}, "keyword INPUT_SIZE: INPUT_SIZE" + sizes + "100000"},
      {{{"kp_seg_input_size", Value(100000)}}, "keyword kp_seg_input_size: KP_SEG_INPUT_SIZE" + sizes + "100000"},
      {{{"POLYGON_SEG_INPUT_SIZE", Value(0)}}, "keyword POLYGON_SEG_INPUT_SIZE: POLYGON_SEG_INPUT_SIZE" + sizes + "0"},
      {{{"KP_SEG_DISK_RADIUS", Value(-5)}},
       "keyword KP_SEG_DISK_RADIUS: KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"},
      {{{"POLY_SEG_MASK_THICKNESS", Value(-1)}},
       "keyword POLY_SEG_MASK_THICKNESS: POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, "
       "got -1"},
      {{{"VAL_RATIO", Value(1)}}, "keyword VAL_RATIO: VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
      {{{"YOLO_EPOCHS", Value(0)}}, "keyword YOLO_EPOCHS: YOLO_EPOCHS must be a whole number from 1 to 1000000, got 0"},
      {{{"NUM_WORKERS", Value(-1)}}, "keyword NUM_WORKERS: NUM_WORKERS must be a whole number from 0 to 1024, got -1"},
      {{{"tag_lr", Value(std::nan(""))}}, "keyword tag_lr: TAG_LR must be a finite number above 0, got nan"},
      {{{"PIXEL_MEAN", Value(orvane::List{{Value(0.5), Value(0.5)}})}},
       "keyword PIXEL_MEAN: PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got [0.5, 0.5]"},
  };
  // Noted before the loop, so the last check can show that no row changed the stored size.
  const std::string input_size = knob("INPUT_SIZE");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    mt::RunArgs a = args("all.xml", "out");
    a.base_bundle = tmp.str("bad.pt");
    a.overrides = c.overrides;
    try {
      mt::run(a);
      ADD_FAILURE() << "no refusal";
    } catch (const orvane::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(fakes.calls.empty());
    EXPECT_EQ(tmp_entries(), 0u);
  }
  EXPECT_EQ(knob("INPUT_SIZE"), input_size);  // nothing was applied
}

TEST_F(RunTest, WarmStartFromAnEarlierBundle) {
  // An ordinary run with all five heads supplies a real bundle to start from.
  auto first = mt::run(args("all.xml", "first"));
  ASSERT_TRUE(first);
  // The base bundle equal to the output file is refused before anything.
  mt::RunArgs same = args("all.xml", "first");
  // Points the base at the very file this run would write, so finishing the run would replace its
  // own input.
  same.base_bundle = *first;
  EXPECT_THROW(mt::run(same), orvane::ValueError);

  lines.clear();
  fakes.base_dirs_seen.clear();
  mt::set_services(fakes.table());
  mt::RunArgs a = args("all.xml", "second");
  a.base_bundle = *first;
  auto second = mt::run(a);
  ASSERT_TRUE(second);
  // Guards the index on the next line: without a trainer call there is no first entry.
  ASSERT_FALSE(fakes.base_dirs_seen.empty());
  std::string base_dir = fakes.base_dirs_seen[0];
  // The bundle was unpacked into the test's temporary folder, under the same kind of name the
  // snapshots carry but with its own ending.
  EXPECT_EQ(base_dir.rfind(tmp.str("tmp") + "/.orvane-tmp-", 0), 0u) << base_dir;
  EXPECT_TRUE(base_dir.ends_with("-orvane_base")) << base_dir;
  EXPECT_FALSE(std::filesystem::exists(base_dir));  // removed after the run
  EXPECT_EQ(knob("_BASE_BUNDLE_DIR"), "");
  auto sm = summary("second");
  auto& bb = sm["base_bundle"];
  EXPECT_EQ(bb["path"], *first);
  EXPECT_EQ(bb["verified"], "none");
  // Only bbox, although the bundle holds five heads, because the fake heads_in looks for the box
  // folder alone.
  EXPECT_EQ(bb["heads"], nlohmann::ordered_json::array({"bbox"}));
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal characters.
  EXPECT_EQ(bb["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(bb["split"]["clean_val"], true);
  EXPECT_EQ(bb["trained_with"]["orvane_version"], "0.3.3");
  EXPECT_TRUE(logged("               (not signature-verified - nothing proves who made it; pass "
                     "base_verify_key= for bundles you did not produce)"));
  // The reason comes from the fake summarize, which gives one only when told that a base is
  // active.
  EXPECT_TRUE(logged("    tag        scratch - no tag head in base"));
}

// Everything a run needs is judged before its first write: the signing key,
// the dataset in the format given, each planned head's folder and the counts
// a head derives from a knob. A refusal names where the value came from and
// leaves no run folder, no log line and no trained head.
TEST_F(RunTest, WhatARunNeedsIsJudgedBeforeItsFirstWrite) {
  std::ofstream(tmp.str("323.key")) << std::string(323, 'k');
  // Two tagged images and one without a tag. The tag head would draw 2 times the ratio in
  // background images, and 2 x 1e308 is beyond the largest double, about 1.8e308, so the count
  // becomes infinity.
  std::ofstream(tmp.str("tags2.xml")) << R"(<annotations>)"
                                         R"(<image id="0" name="a.jpg" width="4" height="4"><tag label="day"/></image>)"
                                         R"(<image id="1" name="b.jpg" width="4" height="4"><tag label="day"/></image>)"
                                         R"(<image id="2" name="c.jpg" width="4" height="4"></image>)"
                                         R"(</annotations>)";
  const std::string out = tmp.str("out");
  const std::string no_count = " background images, which is no count (cannot convert float infinity to integer); "
                               "give a smaller TAG_NEG_RATIO";
  // The set function changes arguments that are otherwise complete, and it may touch the
  // environment or the configuration too. The kind is compared as well as the message, since a
  // missing file and a bad value are different errors.
  struct Case {
    std::string name;
    std::string dataset;
    std::function<void(mt::RunArgs&)> set;
    std::string kind;  // the error's kind
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a key that is not there", "all.xml",
       [&](mt::RunArgs& a) { a.sign_key = orvane::signing::KeyArg::path(tmp.str("nokey")); }, "FileNotFoundError",
       "sign_key: refusing to sign with '" + tmp.str("nokey") + "': it cannot be read: [Errno 2] No such file or "
       "directory: '" + tmp.str("nokey") + "'"},
      {"a file that is no key, named as the command line names it", "all.xml",
       [&](mt::RunArgs& a) {
         // The row sets both the key and the names used for arguments, so the message opens with
         // --sign-key where the others say sign_key.
         a.sign_key = orvane::signing::KeyArg::path(tmp.str("323.key"));
         a.names = mt::ArgNames::command_line();
       },
       "ValueError",
       "--sign-key: refusing to sign with '" + tmp.str("323.key") +
           "': an Ed25519 private key is 32 raw bytes, and it holds 323"},
      {"key bytes that are no key", "all.xml",
       [&](mt::RunArgs& a) { a.sign_key = orvane::signing::KeyArg::bytes("short"); }, "ValueError",
       "sign_key: refusing to sign with the key bytes given: an Ed25519 private key is 32 raw bytes, and it holds 5"},
      {"a head folder outside the run folder", "all.xml",
       [&](mt::RunArgs& a) {
         // A folder beside the run folder, not inside it. The channel text set next is what the
         // message puts in front of the knob's name.
         a.overrides = {{"TAG_SAVE_DIR", Value(tmp.str("elsewhere"))}};
         a.channel = "--set";
       },
       "ValueError",
       "--set TAG_SAVE_DIR: the tag head would write its checkpoints into " + tmp.str("elsewhere") +
           ", outside the run folder " + out + ", and a bundle packs no file from outside its run folder: the head "
           "would train but could not be bundled. Name a folder inside the run folder, or leave TAG_SAVE_DIR unset."},
      {"a ratio whose count is no number", "tags2.xml",
       [&](mt::RunArgs& a) { a.overrides = {{"tag_neg_ratio", Value(1e308)}}; }, "ValueError",
       "keyword tag_neg_ratio: the tag head would draw 2 tagged image(s) x TAG_NEG_RATIO 1e+308" + no_count},
      {"a ratio from the environment", "tags2.xml",
       [&](mt::RunArgs&) {
         ::setenv("TAG_NEG_RATIO", "1e308", 1);
         cfg::reset_for_testing();  // read when the store starts
         cfg::set("POLYGON_USE_SEG", false);
       },
       "ValueError",
       "environment variable TAG_NEG_RATIO: the tag head would draw 2 tagged image(s) x TAG_NEG_RATIO 1e+308" +
           no_count},
      {"a format that is none, given by its shortcut", "all.xml",
       [&](mt::RunArgs& a) {
         // The value arrives as an override, but filled_by records that a shortcut supplied it,
         // and the message then names the shortcut instead of the knob.
         a.overrides = {{"DATASET_FORMAT", Value("pascal")}};
         a.filled_by = {{"DATASET_FORMAT", "--format"}};
       },
       "ValueError",
       "--format: Unknown dataset format 'pascal' \u2014 expected one of ['cvat', 'coco', 'yolo', 'voc', 'labelme']" +
           detected(tmp.str("all.xml"), "cvat")},
      {"a run folder given twice", "all.xml",
       [&](mt::RunArgs& a) { a.overrides = {{"save_dir", Value(tmp.str("runB"))}}; }, "ValueError",
       "keyword save_dir: SAVE_DIR names the run folder '" + tmp.str("runB") + "', and save_dir names another, '" +
           out + "': give the run folder once"},
      {"an empty run folder", "all.xml",
       [&](mt::RunArgs& a) {
         // Clears the folder that args filled in, so the empty override is the only value given
         // and the row does not fail for naming two folders.
         a.save_dir.reset();
         a.overrides = {{"SAVE_DIR", Value("")}};
       },
       "ValueError", "keyword SAVE_DIR: SAVE_DIR must name the run folder, got ''"},
      {"a dataset that is not there", "missing.xml", [&](mt::RunArgs&) {}, "FileNotFoundError",
       "Fix the above path errors before running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the defaults, and its set function runs after this, because the
    // environment row needs a further reset of its own.
    cfg::reset_for_testing();
    cfg::set("POLYGON_USE_SEG", false);
    lines.clear();
    mt::RunArgs a = args(c.dataset, "out");
    c.set(a);
    // Both stay empty if the run does not throw, and the comparisons below then fail for the row.
    std::string kind, message;
    try {
      mt::run(a);
    } catch (const orvane::Error& e) {
      kind = e.kind();
      message = e.what();
    }
    ::unsetenv("TAG_NEG_RATIO");
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(tmp.str("runB")));
    // Only the missing dataset gets as far as logging; each other row is refused without a single
    // line.
    EXPECT_EQ(lines.empty(), c.dataset != "missing.xml");  // step 1's lines name what is missing
    EXPECT_TRUE(fakes.calls.empty());
    EXPECT_EQ(tmp_entries(), 0u);
  }
  // The same values where no planned head derives anything from them (or
  // writes into them) train.
  cfg::reset_for_testing();
  cfg::set("POLYGON_USE_SEG", false);
  mt::RunArgs a = args("tags2.xml", "out");
  // With a ratio of 0.5 the two tagged images ask for one background image, and the dataset has
  // one. An infinite weight limit, given as text, is accepted.
  a.overrides = {{"TAG_NEG_RATIO", Value(0.5)}, {"TAG_POS_WEIGHT_MAX", Value("inf")}};
  const std::optional<std::string> base = mt::run(a);
  ASSERT_TRUE(base);
  a = args("all.xml", "out2");
  // The ratio and the outside folder that were refused above pass here, since the tag head is
  // switched off and nothing uses them.
  a.overrides = {{"TAG_NEG_RATIO", Value(1e308)}, {"TRAIN_TAG", Value(false)}, {"TAG_SAVE_DIR", Value("/elsewhere")}};
  EXPECT_TRUE(mt::run(a));
  // A refusal after the base bundle was opened leaves no unpacked copy of it.
  a = args("all.xml", "out3");
  // This base opens successfully, unlike the broken one in the earlier tests, so the refused
  // format has an unpacked copy to clean up.
  a.base_bundle = *base;
  a.overrides = {{"DATASET_FORMAT", Value("pascal")}};
  EXPECT_THROW(mt::run(a), orvane::ValueError);
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out3")));
  EXPECT_EQ(tmp_entries(), 0u);
}

// SAVE_DIR given as a key names the run folder as save_dir does, in any
// spelling; the same folder given both ways is one folder.
TEST_F(RunTest, ASaveDirKeyNamesTheRunFolder) {
  const std::string runb = tmp.str("runB");
  struct Case {
    std::string key;
    std::optional<std::string> save_dir;
  };
  // The last row gives the folder both ways, with a different case in the key and a trailing slash
  // in the argument, and the two must be seen as one folder.
  const Case cases[] = {{"SAVE_DIR", std::nullopt}, {"save_dir", std::nullopt}, {"Save_Dir", runb + "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The rows share this folder, so it is removed first; otherwise the files found below could
    // come from the row before.
    std::filesystem::remove_all(runb);
    cfg::reset_for_testing();
    cfg::set("POLYGON_USE_SEG", false);
    mt::RunArgs a = args("all.xml", "out");
    // Replaces the folder that args set, in two rows with none, so that the override alone names
    // it.
    a.save_dir = c.save_dir;
    a.overrides = {{c.key, Value(runb)}};
    // Makes the run write its master log, which shows that the log follows the key's folder too.
    a.log_fn = nullptr;
    test_output::capture([&] { EXPECT_EQ(mt::run(a), runb + "/orvane_model.pt"); });
    EXPECT_TRUE(std::filesystem::exists(runb + "/master_train_log.txt"));
    EXPECT_TRUE(std::filesystem::exists(runb + "/orvane_tag/best.pt"));
    EXPECT_EQ(knob("TAG_SAVE_DIR"), runb + "/orvane_tag");
    // The folder that args first named was replaced before the run, so it must not appear.
    EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
  }
}

TEST_F(RunTest, FlagWordsAreReadAsTheRunReadsThemAndOtherTextIsRefused) {
  // "false" leaves the head out, as --set TRAIN_TAG=false does; a word that is
  // no flag is refused before anything starts.
  mt::RunArgs a = args("all.xml", "out");
  // One bad word among acceptable values refuses the whole set, so the keypoint head is not
  // switched off by this attempt and still trains in the next.
  a.overrides = {{"train_tag", Value("nope")}, {"TRAIN_KEYPOINT", Value(false)}, {"TRAIN_BBOX", Value()}};
  EXPECT_EQ(test_errors::message_of<orvane::ValueError>([&] { mt::run(a); }),
            "keyword train_tag: TRAIN_TAG must be True or False (or true/false, yes/no, on/off, 1/0 in any letter "
            "case), got 'nope'");
  EXPECT_TRUE(fakes.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out")));
  // Three spellings of off: a lower-case word, an upper-case one and the number 0. With tag,
  // polyline and polygon out, bbox and keypoint are left.
  a.overrides = {{"train_tag", Value("false")}, {"TRAIN_POLYLINE", Value("OFF")}, {"train_polygon", Value(0)}};
  ASSERT_TRUE(mt::run(a));
  EXPECT_EQ(fakes.calls, (std::vector<std::string>{"bbox", "keypoint"}));
  EXPECT_EQ(knob("TRAIN_TAG"), "False");  // stored converted
}

TEST_F(RunTest, InterruptDuringAChildHeadEndsTheRun) {
  mt::detail::set_child_program(std::string(ORVANE_BUILD_DIR) + "/bin/fake_task_child");
  // The child inherits this variable and stays alive long enough to be interrupted; TearDown
  // removes it again.
  setenv("FAKE_CHILD_MODE", "sleep", 1);
  bool started = false;
  // Holds back until the child has logged "started", so the interrupt falls inside the first head.
  orvane::set_interrupt_check([&] {
    if (started) throw orvane::HostInterrupt{};
  });
  mt::RunArgs a = args("all.xml", "out");
  a.log_fn = [&](const std::string& s) {
    // This callback replaces the one from args, so it has to fill lines itself for events() to
    // have something to read.
    lines.push_back(s);
    if (s == "started") started = true;
  };
  a.overrides = {{"TASK_SUBPROCESS", Value(true)}};
  EXPECT_THROW(mt::run(a), orvane::HostInterrupt);
  EXPECT_TRUE(fakes.calls.empty());
  EXPECT_EQ(tmp_entries(), 0u);  // no snapshot left
  EXPECT_EQ(knob("_BASE_BUNDLE_DIR"), "");
  EXPECT_FALSE(std::filesystem::exists(tmp.str("out/training_summary.json")));
  auto ev = events();
  // The interrupted head has a start event and no end event: the run does not report it as failed
  // and does not go on to the next head.
  EXPECT_EQ(ev.back(), "ORVANE_HEAD_START head=bbox index=1 total=5");
}

using test_process::status_of;

// The training program under a SIGINT or SIGTERM that comes once the heads
// are done: after the summary line, while the bundle file is being written,
// or once it is in place. Each ends as an interrupt during a head does, with
// 128 + the signal, and leaves no partial bundle and no temporary folder
// (the unpacked base bundle included). The bundle an earlier run left is
// replaced only by one already moved into place when the signal came.
TEST_F(RunTest, SignalAfterTheHeadsEndsTheProgramAsAnInterrupt) {
  // Made once, before the loop, and used by the rows that unpack a base bundle.
  const std::optional<std::string> base = mt::run(args("all.xml", "base"));
  ASSERT_TRUE(base);
  const std::string kSummaryLine = "  Pipeline Complete \xE2\x80\x94 Summary";
  const std::string kWhilePartial;  // no line: the signal comes while the partial file exists
  // A row picks the moment through the start of a log line, or through the partial file when at is
  // empty. The replaced flag is true only in the rows that wait for the line saying the bundle was
  // written.
  struct Case {
    std::string at;
    bool with_base;
    int sig;
    bool replaced;
    bool closed;  // while the partial file exists: only once it is written whole and closed
  };
  const std::vector<Case> cases = {
      {kSummaryLine, false, SIGINT, false, false},       {kSummaryLine, true, SIGTERM, false, false},
      {kWhilePartial, true, SIGINT, false, false},       {kWhilePartial, false, SIGTERM, false, false},
      {"  [bundle] wrote ", true, SIGTERM, true, false}, {"  [bundle] wrote ", false, SIGINT, true, false},
      {kWhilePartial, false, SIGINT, false, true},       {kWhilePartial, true, SIGTERM, false, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string out = "out" + std::to_string(n);
    SCOPED_TRACE(out + ": " + (c.at.empty() ? "while the partial file exists" : c.at) + (c.closed ? ", closed" : ""));
    // The bundle's temporary file, once it is there.
    auto partial = [&] {
      // Gives the path only when there is exactly one temporary and it has the bundle's ending,
      // and an empty string otherwise, so other temporaries do not set off the signal.
      const std::vector<std::string> temps = temporaries_in(tmp.str(out));
      return temps.size() == 1 && temps[0].ends_with("-orvane_model.pt") ? tmp.str(out + "/" + temps[0]) : "";
    };
    const std::string bundle = tmp.str(out + "/orvane_model.pt");
    std::filesystem::create_directories(tmp.str(out));
    // A known text, so reading the file afterwards tells whether the earlier bundle survived.
    std::ofstream(bundle) << "earlier";
    mt::RunArgs a = args("all.xml", out);
    if (c.with_base) a.base_bundle = *base;
    bool sent = false;
    a.log_fn = [&](const std::string& s) {
      // Matches the start of the line, because the line about the written bundle goes on after the
      // prefix. The sent flag keeps a second matching line from raising the signal again.
      if (!c.at.empty() && !sent && s.rfind(c.at, 0) == 0) {
        sent = true;
        ::raise(c.sig);
      }
    };
    const int status = status_of([&] {
      // Must come before anything raises the signal: without a handler in place, SIGINT or SIGTERM
      // would end the process by its default action, with no clean-up.
      orvane::install_signal_interrupts();
      if (c.at.empty()) {
        // As the installed check, with the signal arriving just before it
        // looks while the bundle is half written (or once it is written
        // whole, synced and closed).
        orvane::set_interrupt_check([&] {
          const std::string p = partial();
          // In the closed rows the partial file's existence is not enough; the check also waits
          // until this process no longer has it open. In the other rows the signal comes as soon
          // as the file is seen.
          if (!sent && !p.empty() && !(c.closed && open_files::open_here(p))) {
            sent = true;
            ::raise(c.sig);
          }
          // Turns the recorded signal into the exception in the same call, so the interrupt lands
          // at this point of the write and not at some later check.
          if (orvane::received_signal() != 0) throw orvane::HostInterrupt{};
        });
      }
      return orvane::argparse::run_program([&] {
        mt::run(a);
        // Reached only if the run returned in spite of the signal, so both 0 and 99 fail the
        // status check below, and the number tells which of the two happened.
        return sent ? 0 : 99;  // 99: the signal was never sent
      });
    });
    // SIGINT is 2 and SIGTERM is 15, so the expected statuses are 130 and 143.
    EXPECT_EQ(status, 128 + c.sig);
    EXPECT_EQ(temporaries_in(tmp.str(out)), std::vector<std::string>{});
    // The text differs from "earlier" exactly when the new bundle had been moved into place before
    // the signal.
    EXPECT_EQ(orvane::files::read_file(bundle) != "earlier", c.replaced);
    EXPECT_EQ(tmp_entries(), 0u);  // no unpacked base bundle left
  }
  // The clean-up removes the unpacked copy and must leave the bundle it came from.
  EXPECT_TRUE(std::filesystem::exists(*base));
}

}  // namespace
