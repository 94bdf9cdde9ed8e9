// Warm-start records, base-bundle lookup and the run-level summary.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "warm_test_util.h"

namespace {

namespace ws = orvane::warm_start;
using orvane::Dict;
using orvane::Value;
using warm_test::exists;
using warm_test::write_file;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class Records : public warm_test::WarmTest {};

// Either polygon file is enough for the head to be listed. The last case names its files in
// another order than the expected heads, so the result follows a fixed head order and not the
// order in which files were made.
TEST_F(Records, HeadsInListsHeadsWhoseModelFileExists) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> heads;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"orvane_polygon/train/weights/best.pt"}, {"polygon"}},
      {{"orvane_polygon/best_polygon_seg.pt"}, {"polygon"}},
      {{"orvane_tag/tag_names.json"}, {}},  // the sidecar alone is no tag model
      {{"orvane_tag/best.pt", "orvane_keypoint/best_seg.pt", "orvane_bb/train/weights/best.pt",
        "orvane_polyline/best_seg.pt", "orvane_polygon/train/weights/best.pt"},
       {"bbox", "polygon", "keypoint", "polyline", "tag"}},
  };
  // Each case gets a root of its own (b0, b1 and so on), so files of one case cannot make a head
  // appear in the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string root = tmp.str("b" + std::to_string(i));
    // The first case writes no files, so the root has to be created explicitly for it to exist.
    std::filesystem::create_directories(root);
    for (const auto& f : cases[i].files) write_file(root + "/" + f, "x");
    EXPECT_EQ(ws::heads_in(root), cases[i].heads) << i;
  }
}

// Covers the three states a caller can meet: no folder, a record to delete, and a folder whose
// record is already gone. None of them may throw.
TEST_F(Records, ClearRecordIgnoresMissingFilesAndFolders) {
  ws::clear_record(tmp.str("no/such/folder"));
  write_file(head_dir() + "/warm_start.json", "{}");
  ws::clear_record(head_dir());
  EXPECT_FALSE(exists(head_dir() + "/warm_start.json"));
  ws::clear_record(head_dir());
}

// The four heads stand for a readable record, broken JSON, bytes that are not UTF-8 and no record
// at all. The last three must give the same fallback entry without raising an error.
TEST_F(Records, SummarizeReadsRecordsOnlyWithABaseBundle) {
  write_file(head_dir("bb") + "/warm_start.json", "{\"init\": \"base_bundle\", \"x\": [1, 2]}");
  write_file(head_dir("poly") + "/warm_start.json", "{not json");
  write_file(head_dir("kp") + "/warm_start.json", std::string("{\"init\": \"\xff\"}"));  // not UTF-8
  const std::map<std::string, std::string> dirs = {
      {"bbox", head_dir("bb")}, {"polygon", head_dir("poly")}, {"keypoint", head_dir("kp")}, {"tag", head_dir("tag")}};
  // The order differs from the sorted order of the map above, so the summary has to follow the
  // plan.
  const std::vector<std::string> plan = {"tag", "bbox", "polygon", "keypoint"};

  const std::string fallback = "{'init': 'scratch', 'reason': 'no warm-start record: the head failed before its model was built'}";
  EXPECT_EQ(orvane::pytext::repr(Value(ws::summarize(plan, dirs, true))),
            "{'tag': " + fallback + ", 'bbox': {'init': 'base_bundle', 'x': [1, 2]}, 'polygon': " + fallback +
                ", 'keypoint': " + fallback + "}");
  // Without a base bundle the records are not consulted: bbox still has one saying base_bundle,
  // yet it is summarised as scratch, and no entry carries a reason.
  EXPECT_EQ(orvane::pytext::repr(Value(ws::summarize(plan, dirs, false))),
            "{'tag': {'init': 'scratch'}, 'bbox': {'init': 'scratch'}, 'polygon': {'init': 'scratch'}, "
            "'keypoint': {'init': 'scratch'}}");
}

// Strict is on to show that it has no effect without a base bundle: the lookup returns nothing,
// does not throw, and neither logs nor creates the head directory.
TEST_F(Records, LocateWithoutBaseBundleIsSilent) {
  no_base();
  strict(true);
  EXPECT_FALSE(ws::_locate("keypoint", "orvane_keypoint/best_seg.pt", head_dir(), log));
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(exists(head_dir()));
  EXPECT_EQ(ws::base_dir(), "");
}

TEST_F(Records, LocateFindsTheCheckpointOrRecordsWhyNot) {
  std::filesystem::create_directories(base());
  // A head the base bundle lacks starts fresh, also under strict.
  for (bool on : {false, true}) {
    strict(on);
    lines.clear();
    // No alternate path is given, so the last argument must not turn up as the reason. The record
    // below confirms that the general reason is used.
    EXPECT_FALSE(ws::_locate("keypoint", "orvane_keypoint/best_seg.pt", head_dir(), log,
                             std::nullopt, "unused"));
    // Compares the whole file, so a further key in a scratch record would fail here. The second
    // pass checks the same text with strict on.
    EXPECT_EQ(record_text(),
              "{\n  \"init\": \"scratch\",\n  \"reason\": \"the base bundle has no keypoint model\"\n}");
    EXPECT_EQ(lines, std::vector<std::string>{
                         "  Warm start   : NO - keypoint trains from scratch: the base bundle has no keypoint model"});
  }
  // Only the other polygon kind: the alternate reason; strict refuses without a record.
  strict(false);
  // Creates the detector kind of polygon model while the lookup asks for the segmentation kind.
  write_file(base("orvane_polygon/train/weights/best.pt"), "x");
  lines.clear();
  EXPECT_FALSE(ws::_locate("polygon", "orvane_polygon/best_polygon_seg.pt", head_dir(), log,
                           "orvane_polygon/train/weights/best.pt", ws::kSegAltReason));
  EXPECT_EQ(lines.at(0), std::string("  Warm start   : NO - polygon trains from scratch: ") + ws::kSegAltReason);
  // Removes the record of the lenient call above; otherwise the check that strict writes none
  // would find the old file.
  ws::clear_record(head_dir());
  strict(true);
  try {
    ws::_locate("polygon", "orvane_polygon/best_polygon_seg.pt", head_dir(), log,
                "orvane_polygon/train/weights/best.pt", ws::kSegAltReason);
    FAIL() << "no error";
  } catch (const orvane::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("polygon: can't warm-start from the base bundle \u2014 ") +
                                         ws::kSegAltReason + " (BASE_BUNDLE_STRICT is on)");
  }
  EXPECT_FALSE(exists(head_dir() + "/warm_start.json"));
  // Present: its path; the alternate is not looked at.
  write_file(base("orvane_polygon/best_polygon_seg.pt"), "x");
  // Strict is still on and both files now exist. The requested file is found first, so nothing is
  // refused.
  auto p = ws::_locate("polygon", "orvane_polygon/best_polygon_seg.pt", head_dir(), log,
                       "orvane_polygon/train/weights/best.pt", ws::kSegAltReason);
  ASSERT_TRUE(p);
  // _rel gives the path relative to the base bundle, the form that log lines and records use.
  EXPECT_EQ(ws::_rel(*p), "orvane_polygon/best_polygon_seg.pt");
}

// The braces pick the iterator-range constructor, because the iterators are pointers to const
// char* and do not convert to std::string. Each text is converted as it is copied.
std::vector<std::string> L(std::initializer_list<const char*> xs) { return {xs.begin(), xs.end()}; }

// Calls _started directly with invented counts, so the log wording and the file form are checked
// without any network or checkpoint.
TEST_F(Records, StartedWritesTheRecordAndLogsTheOutcome) {
  struct Case {
    std::vector<std::string> old_classes, new_classes;
    ws::TensorCounts counts;
    std::vector<std::string> log_tail;  // lines after the first
  };
  const std::string tensors_line = "    tensors    : 7 transferred, 2 class-remapped, 0 reset";
  // Counts are given as transferred, class_remapped, reset and class_reset. With no shared class
  // the first NOTE appears although two tensors were remapped. The other NOTE appears when a class
  // output was reset (third case) and when none was remapped (fourth case). Names in the log keep
  // their accents and are quoted as Python would, so it's gets double quotes.
  const std::vector<Case> cases = {
      {L({"a", "b"}), L({"a", "b"}), {7, 2, 0, 0}, {"    classes    : kept 2 - matched by name", tensors_line}},
      {L({"a", "b"}), L({"x", "y"}), {7, 2, 0, 0},
       {"    classes    : kept 0, added ['x', 'y'] (fresh class weights), dropped ['a', 'b'] - matched by name",
        tensors_line,
        "    NOTE: no class in common with the base bundle - only the shared features carry over; every class "
        "output starts fresh."}},
      {L({"a", "it's"}), L({"a", "caf\u00e9"}), {7, 1, 1, 1},
       {"    classes    : kept 1, added ['caf\u00e9'] (fresh class weights), dropped [\"it's\"] - matched by name",
        "    tensors    : 7 transferred, 1 class-remapped, 1 reset",
        "    NOTE: the class-output layer changed shape with the class count, so learned class weights could not "
        "carry over - the shared features did."}},
      {L({"a"}), L({"a"}), {9, 0, 0, std::nullopt},
       {"    classes    : kept 1 - matched by name", "    tensors    : 9 transferred, 0 class-remapped, 0 reset",
        "    NOTE: the class-output layer changed shape with the class count, so learned class weights could not "
        "carry over - the shared features did."}},
  };
  // Every pass rewrites the same record, so the file read after the loop belongs to the last case,
  // with 9 transferred and no class_reset.
  for (size_t i = 0; i < cases.size(); ++i) {
    lines.clear();
    ws::_started("keypoint", head_dir(), log, "orvane_keypoint/best_seg.pt", "hrnet_w18", cases[i].old_classes,
                 cases[i].new_classes, cases[i].counts);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "  Warm start   : keypoint <- base bundle orvane_keypoint/best_seg.pt (hrnet_w18)");
    // Comparing all the remaining lines also catches a NOTE that should not be there.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), cases[i].log_tail) << i;
  }
  // The file form: two-blank indentation, ASCII escapes, no base_checkpoint
  // for an empty summary, class_reset absent when the counts lack it.
  EXPECT_EQ(record_text(),
            "{\n  \"init\": \"base_bundle\",\n  \"source\": \"orvane_keypoint/best_seg.pt\",\n"
            "  \"architecture\": \"hrnet_w18\",\n  \"classes\": {\n    \"kept\": [\n      \"a\"\n    ],\n"
            "    \"added\": [],\n    \"removed\": []\n  },\n  \"class_weights_carried\": false,\n"
            "  \"tensors\": {\n    \"transferred\": 9,\n    \"class_remapped\": 0,\n    \"reset\": 0\n  }\n}");
  // These values are written as they stand; _started is given a score that is already rounded.
  Dict base;
  base.set(Value("epoch"), Value(3));
  base.set(Value("mIoU"), Value(0.6123));
  // The class a moves from row 0 to row 1 and the other name is new. One kept class with two
  // remapped tensors is recorded as carried weights.
  ws::_started("tag", head_dir(), log, "orvane_tag/best.pt", "efficientnet_b0", L({"a"}), L({"caf\u00e9", "a"}),
               {5, 2, 0, 0}, base);
  const std::string text = record_text();
  // The file holds the six characters of the escape, while the log line in the loop above shows
  // the accented letter itself.
  EXPECT_NE(text.find("\"added\": [\n      \"caf\\u00e9\"\n    ]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"class_weights_carried\": true"), std::string::npos);
  // The two closing braces at the end show that base_checkpoint is the last section of the record.
  EXPECT_NE(text.find("\"base_checkpoint\": {\n    \"epoch\": 3,\n    \"mIoU\": 0.6123\n  }\n}"), std::string::npos);
}

// Reasons have the form type name, colon, message. A KeyError message is the quoted key, and a
// plain std::runtime_error is shown as RuntimeError.
TEST_F(Records, UnusableReasonUsesTheHostForms) {
  EXPECT_EQ(ws::unusable_reason(orvane::KeyError("config")), "its checkpoint could not be used (KeyError: 'config')");
  EXPECT_EQ(ws::unusable_reason(orvane::FileNotFoundError("[Errno 2] No such file or directory: 'x'")),
            "its checkpoint could not be used (FileNotFoundError: [Errno 2] No such file or directory: 'x')");
  EXPECT_EQ(ws::unusable_reason(std::runtime_error("boom")), "its checkpoint could not be used (RuntimeError: boom)");
}

}  // namespace
