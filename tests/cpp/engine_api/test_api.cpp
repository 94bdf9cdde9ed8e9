// The shortcut merging of a training call, the training call's keyword
// refusals and hand-over to the run, and the state rules of Orvane.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine_api/api_test_util.h"
#include "error_message.h"

using namespace orvane;
using api_test::capture;
using api_test::show;

namespace {

// The table further down calls override_note while it is being initialised, and namespace-scope
// objects in one source file are initialised in the order they are defined, so this string has to
// stay above it.
const std::string kDash = "\u2014";

// Both values come in as text already converted, because that is how the note prints them: epochs
// "3.0" against tag_epochs "1e1" is expected as "3" and "10". The trailing newline lets a case
// join several notes with + and compare the result with the whole captured stderr.
std::string override_note(const std::string& label, const std::string& val, const std::string& key,
                          const std::string& mine) {
  return "NOTE: " + label + "=" + val + " does not override " + key + " " + kDash + " you set it explicitly to " +
         mine + "; the explicit value wins.\n";
}

// The note when every segmentation head keeps one batch size (`kept` "4"),
// or each its own (`kept` "POLY_SEG_BATCH_SIZE 4, ...").
std::string batch_note(const std::string& batch, const std::string& kept) {
  // A space in `kept` tells the two forms apart: "4" gives "keep their batch (4)", while a list
  // such as "POLY_SEG_BATCH_SIZE 4, ..." gives "keep their own batches (...)".
  const std::string which = kept.find(' ') == std::string::npos ? "keep their batch (" + kept + ")"
                                                                 : "keep their own batches (" + kept + ")";
  return "NOTE: batch=" + batch + " is applied to the YOLO + tag heads only; the HRNet seg heads " + which +
         " to avoid OOM. Override per-head with --set POLYGON_SEG_BATCH_SIZE=N.\n";
}

// One row of the merge table: what goes into _build_overrides, and the merged list and stderr text
// that must come out.
struct MergeCase {
  const char* name;
  api::Shortcuts shortcuts;
  // An ordered list rather than a set of unique names: two spellings of one key may stand side by
  // side, and the order is carried into the result.
  config::Overrides explicit_keys;
  // Compared in order, as "KEY=repr" texts. The explicit keys come first with their spelling and
  // value untouched, then the keys the shortcuts filled in.
  std::vector<std::string> expected;
  // The complete stderr text, so "" asserts that the merge is silent.
  std::string notes;
};

// StoreTest clears the environment variables and resets the store before each row, which the rows
// rely on when they expect the segmentation heads to be at batch 4. StoreTest already derives from
// testing::Test, so only the parameter interface is added here.
class BuildOverrides : public api_test::StoreTest, public ::testing::WithParamInterface<MergeCase> {};

// Lets a table row build its Shortcuts inside an initialiser. Fields the callback does not touch
// stay unset, which the merge treats differently from a given false, 0 or "".
api::Shortcuts with(std::function<void(api::Shortcuts&)> set) {
  api::Shortcuts s;
  set(s);
  return s;
}

// The order is part of the expectation, since the lists are compared element by element. Defined
// above the table because the table copies it during initialisation.
const std::vector<std::string> kAllEpochs5 = {"YOLO_EPOCHS=5", "POLY_SEG_EPOCHS=5", "KP_SEG_EPOCHS=5",
                                              "POLYGON_SEG_EPOCHS=5", "TAG_EPOCHS=5"};

const MergeCase kMergeCases[] = {
    {"nothing", {}, {}, {}, ""},
    {"epochs_everywhere", with([](auto& s) { s.epochs = 5; }), {}, kAllEpochs5, ""},
    {"epochs_as_text",
     with([](auto& s) { s.epochs = "1e0"; }),
     {},
     {"YOLO_EPOCHS=1", "POLY_SEG_EPOCHS=1", "KP_SEG_EPOCHS=1", "POLYGON_SEG_EPOCHS=1", "TAG_EPOCHS=1"},
     ""},
    {"explicit_imgsz_key_wins",
     with([](auto& s) { s.imgsz = 640; }),
     {{"POLYGON_SEG_INPUT_SIZE", 1024}},
     {"POLYGON_SEG_INPUT_SIZE=1024", "INPUT_SIZE=640", "POLY_SEG_INPUT_SIZE=640", "KP_SEG_INPUT_SIZE=640"},
     override_note("imgsz", "640", "POLYGON_SEG_INPUT_SIZE", "1024")},
    {"lower_case_key_is_explicit",
     with([](auto& s) { s.epochs = 5; }),
     {{"yolo_epochs", 2}},
     {"yolo_epochs=2", "POLY_SEG_EPOCHS=5", "KP_SEG_EPOCHS=5", "POLYGON_SEG_EPOCHS=5", "TAG_EPOCHS=5"},
     override_note("epochs", "5", "YOLO_EPOCHS", "2")},
    {"equal_value_still_noted",
     with([](auto& s) { s.epochs = 5; }),
     {{"TAG_EPOCHS", 5}},
     {"TAG_EPOCHS=5", "YOLO_EPOCHS=5", "POLY_SEG_EPOCHS=5", "KP_SEG_EPOCHS=5", "POLYGON_SEG_EPOCHS=5"},
     override_note("epochs", "5", "TAG_EPOCHS", "5")},
    // None is "not set": the shortcut fills the key, and no note claims None wins.
    {"explicit_none_is_not_set",
     with([](auto& s) { s.epochs = 5; }),
     {{"TAG_EPOCHS", Value()}},
     {"TAG_EPOCHS=None", "YOLO_EPOCHS=5", "POLY_SEG_EPOCHS=5", "KP_SEG_EPOCHS=5", "POLYGON_SEG_EPOCHS=5",
      "TAG_EPOCHS=5"},
     ""},
    {"a_none_beside_another_spelling_is_skipped",
     with([](auto& s) { s.imgsz = 64; }),
     {{"input_size", 320}, {"INPUT_SIZE", Value()}},
     {"input_size=320", "INPUT_SIZE=None", "POLYGON_SEG_INPUT_SIZE=64", "POLY_SEG_INPUT_SIZE=64",
      "KP_SEG_INPUT_SIZE=64"},
     override_note("imgsz", "64", "INPUT_SIZE", "320")},
    // Notes show the values converted, as the heads will read them.
    {"notes_show_converted_values",
     with([](auto& s) { s.epochs = "3.0"; }),
     {{"tag_epochs", "1e1"}},
     {"tag_epochs='1e1'", "YOLO_EPOCHS=3", "POLY_SEG_EPOCHS=3", "KP_SEG_EPOCHS=3", "POLYGON_SEG_EPOCHS=3"},
     override_note("epochs", "3", "TAG_EPOCHS", "10")},
    {"two_spellings_later_value_noted",
     with([](auto& s) { s.epochs = 3; }),
     {{"yolo_epochs", 1}, {"YOLO_EPOCHS", 2}},
     {"yolo_epochs=1", "YOLO_EPOCHS=2", "POLY_SEG_EPOCHS=3", "KP_SEG_EPOCHS=3", "POLYGON_SEG_EPOCHS=3",
      "TAG_EPOCHS=3"},
     override_note("epochs", "3", "YOLO_EPOCHS", "2")},
    {"batch_above_seg_default",
     with([](auto& s) { s.batch = 16; }),
     {},
     {"YOLO_BATCH_SIZE=16", "TAG_BATCH_SIZE=16"},
     batch_note("16", "4")},
    {"batch_at_seg_default_silent", with([](auto& s) { s.batch = 4; }), {},
     {"YOLO_BATCH_SIZE=4", "TAG_BATCH_SIZE=4"}, ""},
    // The note reads the batch sizes this call gives the segmentation heads.
    {"batch_note_reads_the_call",
     with([](auto& s) { s.batch = 16; }),
     {{"POLY_SEG_BATCH_SIZE", 32}, {"KP_SEG_BATCH_SIZE", 32}, {"POLYGON_SEG_BATCH_SIZE", 32}},
     {"POLY_SEG_BATCH_SIZE=32", "KP_SEG_BATCH_SIZE=32", "POLYGON_SEG_BATCH_SIZE=32", "YOLO_BATCH_SIZE=16",
      "TAG_BATCH_SIZE=16"},
     ""},
    {"batch_note_names_each_head_that_keeps_its_own",
     with([](auto& s) { s.batch = 16; }),
     {{"kp_seg_batch_size", "32"}},
     {"kp_seg_batch_size='32'", "YOLO_BATCH_SIZE=16", "TAG_BATCH_SIZE=16"},
     batch_note("16", "POLY_SEG_BATCH_SIZE 4, KP_SEG_BATCH_SIZE 32, POLYGON_SEG_BATCH_SIZE 4")},
    {"notes_in_step_order",
     with([](auto& s) {
       // Each of the three shortcuts meets one explicit key. Those keys are listed in the reverse
       // order (size, batch, epochs), so the expected text shows that notes follow the merge steps
       // and not the caller's list.
       s.epochs = 1;
       // 8 is above the segmentation heads' 4, so this step writes two notes: one for the explicit
       // TAG_BATCH_SIZE, then the one about the heads that keep 4.
       s.batch = 8;
       s.imgsz = 64;
     }),
     {{"INPUT_SIZE", 32}, {"TAG_BATCH_SIZE", 2}, {"TAG_EPOCHS", 9}},
     {"INPUT_SIZE=32", "TAG_BATCH_SIZE=2", "TAG_EPOCHS=9", "YOLO_EPOCHS=1", "POLY_SEG_EPOCHS=1",
      "KP_SEG_EPOCHS=1", "POLYGON_SEG_EPOCHS=1", "YOLO_BATCH_SIZE=8", "POLYGON_SEG_INPUT_SIZE=64",
      "POLY_SEG_INPUT_SIZE=64", "KP_SEG_INPUT_SIZE=64"},
     override_note("epochs", "1", "TAG_EPOCHS", "9") + override_note("batch", "8", "TAG_BATCH_SIZE", "2") +
         batch_note("8", "4") + override_note("imgsz", "64", "INPUT_SIZE", "32")},
    {"single_keys",
     with([](auto& s) {
       // False counts as given, not as unset, so YOLO_AMP=False must appear in the result.
       s.amp = false;
       s.device = "cpu";
       // Empty text is also a given value and is passed on as DATASET_FORMAT=''.
       s.fmt = "";
     }),
     {},
     {"YOLO_AMP=False", "DEVICE='cpu'", "DATASET_FORMAT=''"},
     ""},
    {"single_keys_explicit_silent",
     with([](auto& s) {
       // All three collide with explicit keys of other values and in mixed case. The explicit
       // values win as they do for epochs, but these shortcuts, which fill one key each, write no
       // note about it.
       s.amp = false;
       s.device = "cpu";
       s.fmt = "coco";
     }),
     {{"yolo_amp", true}, {"DEVICE", "cuda"}, {"Dataset_Format", "voc"}},
     {"yolo_amp=True", "DEVICE='cuda'", "Dataset_Format='voc'"},
     ""},
    {"tasks_pick_heads",
     with([](auto& s) { s.tasks = std::vector<std::string>{"bbox", "tag", "BBOX", "nope"}; }),
     {},
     {"TRAIN_BBOX=True", "TRAIN_POLYGON=False", "TRAIN_KEYPOINT=False", "TRAIN_POLYLINE=False", "TRAIN_TAG=True"},
     ""},
    {"tasks_empty_list_all_off",
     with([](auto& s) { s.tasks = std::vector<std::string>{}; }),
     {{"train_tag", true}},
     {"train_tag=True", "TRAIN_BBOX=False", "TRAIN_POLYGON=False", "TRAIN_KEYPOINT=False", "TRAIN_POLYLINE=False"},
     ""},
};

// Runs one row through the merge with both output streams captured. Matching stderr as a whole
// means that an extra, missing or reordered note fails the row.
TEST_P(BuildOverrides, MergesExplicitFirstAndNotesWhatItLeaves) {
  const MergeCase& c = GetParam();
  config::Overrides out;
  auto cap = capture([&] { out = api::_build_overrides(c.shortcuts, c.explicit_keys); });
  EXPECT_EQ(show(out), c.expected);
  EXPECT_EQ(cap.err, c.notes);
  // Notes belong on stderr only; stdout has to stay empty.
  EXPECT_EQ(cap.out, "");
}

// The row's name becomes the test's suffix, so names must be unique and use only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, BuildOverrides, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

using BuildOverridesStore = api_test::StoreTest;

// The `tasks` forms of the command line and of Orvane.train, read by one
// function: names in any case, blanks around them ignored, an empty name
// beside another left out; an unknown name refused with the known ones.
TEST(Tasks, TextAndListsNameTheHeadsOrAreRefused) {
  const std::string known = " (the tasks are bbox, polygon, keypoint, polyline, tag)";
  struct Case {
    std::string text;
    // Empty for the text "", which makes no choice of heads. It is also empty in the refusal rows,
    // where it is not compared.
    std::optional<std::vector<std::string>> heads;
    std::string refusal;  // "" when read
  };
  // Unknown names are reported trimmed, in the caller's own case, once each and in order of first
  // appearance: "bbox,boxes, Poly ,boxes" yields 'boxes', 'Poly'. A trailing comma is harmless
  // after a real name, but " , " holds no name at all and is refused, unlike "".
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"bbox,tag", std::vector<std::string>{"bbox", "tag"}, ""},
      {" Tag , BBOX ", std::vector<std::string>{"tag", "bbox"}, ""},
      {"polyline,", std::vector<std::string>{"polyline"}, ""},
      {"tga", std::nullopt, "unknown task 'tga'" + known},
      {"bbox,boxes, Poly ,boxes", std::nullopt, "unknown tasks 'boxes', 'Poly'" + known},
      {" , ", std::nullopt, "unknown task ''" + known},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(api::tasks_from_text(c.text), c.heads);
    } else {
      EXPECT_EQ(test_errors::message_of<ValueError>([&] { api::tasks_from_text(c.text); }), c.refusal);
    }
  }
  EXPECT_EQ(api::task_names({}), std::vector<std::string>{});  // no head: every switch off
  EXPECT_EQ(api::task_names({"", "KEYPOINT"}), std::vector<std::string>{"keypoint"});
  // The list form gives the same refusal text as the comma form, and a known name beside the
  // unknown one does not rescue the call.
  EXPECT_EQ(test_errors::message_of<ValueError>([] { api::task_names({"tag", "nope"}); }),
            "unknown task 'nope'" + known);
}

TEST_F(BuildOverridesStore, EarlierRunsRaisingSegBatchesSilenceTheBatchNote) {
  // The values go into the store, not into the call. With 32 stored for these heads, batch 16 is
  // not above what they keep, so no note is due even though the call's own overrides are empty.
  for (const char* k : api::kSegBatchKeys) config::set(k, 32);
  api::Shortcuts s;
  s.batch = 16;
  auto cap = capture([&] { api::_build_overrides(s, {}); });
  EXPECT_EQ(cap.err, "");
}

// Values are compared once converted: a batch or a stored batch size given
// as text is the number it names; one that names none is refused before any
// note, naming where it came from.
TEST_F(BuildOverridesStore, BatchSizesAreComparedAsTheNumbersTheyName) {
  api::Shortcuts s;
  // Text on both sides: "16" here and the stored "7" below must be compared as numbers. The heads
  // then keep 4, 7 and 4, which differ, so the note lists each one by name.
  s.batch = "16";
  config::set("KP_SEG_BATCH_SIZE", "7");
  auto cap = capture([&] { api::_build_overrides(s, {}); });
  EXPECT_EQ(cap.err, batch_note("16", "POLY_SEG_BATCH_SIZE 4, KP_SEG_BATCH_SIZE 7, POLYGON_SEG_BATCH_SIZE 4"));
  s.batch = "sixteen";
  cap = capture([&] {
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { api::_build_overrides(s, {}); }),
              "batch must be a whole number of at least 1, got 'sixteen'");
  });
  // A shortcut no head can train with: 0 epochs is given, and refused.
  s.batch = Value();
  // 0 is a given value, whereas Value() is unset; the merge must refuse it rather than skip the
  // shortcut.
  s.epochs = 0;
  EXPECT_EQ(test_errors::message_of<ValueError>([&] { api::_build_overrides(s, {}); }),
            "epochs must be a whole number from 1 to 1000000, got 0");
  // Unset again, so that the refusal below comes from the override and not from the epochs.
  s.epochs = Value();
  s.batch = 16;
  cap = capture([&] {
    EXPECT_EQ(test_errors::message_of<ValueError>([&] {
                // The batch shortcut does not write kp_seg_batch_size, yet the bad value is still
                // refused. The last argument names the channel and leads the message, followed by
                // the key as the caller spelled it and then its upper-case name.
                api::_build_overrides(s, {{"TAG_EPOCHS", 3}, {"kp_seg_batch_size", "x"}}, nullptr, "--set");
              }),
              "--set kp_seg_batch_size: KP_SEG_BATCH_SIZE must be a whole number of at least 1, got 'x'");
  });
  // Batch 16 against a head still at 4 would normally be noted, so empty stderr shows that the
  // values are judged before any note is written.
  EXPECT_EQ(cap.err, "");
}

// ---- the training call ----

using TrainCall = api_test::StoreTest;

TEST_F(TrainCall, HandsEveryArgumentToTheRun) {
  // Swaps in a recording run until the end of the scope; its destructor puts the previous one
  // back, so no later test sees it.
  api_test::FakeRun fake;
  fake.result = [](const auto&) { return std::optional<std::string>("/runs/a/orvane_model.pt"); };
  std::vector<std::string> logged;
  api::TrainArgs a;
  a.dataset = "ann.xml";
  a.images = "imgs";
  a.output = "runs/a";
  a.shortcuts.epochs = 2;
  a.log = [&](const std::string& s) { logged.push_back(s); };
  a.sign_key = signing::KeyArg::path("k");
  a.model_name = "m.pt";
  a.model_id = "x1";
  a.base_bundle = "base.pt";
  a.base_verify_key = signing::KeyArg::bytes("pub");
  a.base_require_signature = true;
  a.overrides = {{"yolo_lr", 0.005}};
  EXPECT_EQ(api::train(a), "/runs/a/orvane_model.pt");
  // ASSERT rather than EXPECT, because the next line indexes the first call.
  ASSERT_EQ(fake.calls.size(), 1u);
  const master_train::RunArgs& r = fake.calls[0];
  EXPECT_EQ(r.dataset, "ann.xml");
  EXPECT_EQ(r.images, "imgs");
  // The caller's `output` travels under the name save_dir in the run's arguments.
  EXPECT_EQ(r.save_dir, "runs/a");
  ASSERT_TRUE(r.log_fn);
  // Function objects cannot be compared, so the handed-over log is called and its effect is looked
  // for in the caller's vector.
  r.log_fn("line");
  EXPECT_EQ(logged, std::vector<std::string>{"line"});
  ASSERT_TRUE(r.sign_key);
  EXPECT_EQ(r.sign_key->kind, signing::KeyArg::Kind::Path);
  EXPECT_EQ(r.sign_key->value, "k");
  EXPECT_EQ(pytext::repr(r.model_name), "'m.pt'");
  EXPECT_EQ(pytext::repr(r.model_id), "'x1'");
  EXPECT_EQ(r.base_bundle, "base.pt");
  ASSERT_TRUE(r.base_verify_key);
  EXPECT_EQ(r.base_verify_key->value, "pub");
  EXPECT_TRUE(r.base_require_signature);
  // The explicit lower-case key keeps its spelling and comes first; the five epoch keys filled
  // from the shortcut follow.
  EXPECT_EQ(show(r.overrides), (std::vector<std::string>{"yolo_lr=0.005", "YOLO_EPOCHS=2", "POLY_SEG_EPOCHS=2",
                                                         "KP_SEG_EPOCHS=2", "POLYGON_SEG_EPOCHS=2", "TAG_EPOCHS=2"}));
}

// An override key that is spelled like a keyword of train() or of the run counts as that argument
// given twice. Each row expects a TypeError with the exact text and no call to the run.
TEST_F(TrainCall, KeysGivenTwiceAreRefusedBeforeTheRun) {
  struct Case {
    const char* key;
    std::string message;
    bool notes_first;  // the NOTE lines are written before the run's refusal
  };
  const std::string train = "orvane_engine.api.Orvane.train() got multiple values for keyword argument '";
  // The message for log_fn names the run, yet the refusal still has to come before the run is
  // called, as the empty call list checks for every row.
  const std::string run = "orvane_engine.master_train.run() got multiple values for keyword argument '";
  // The notes wait until every value is judged: a refusal is the only line.
  const Case cases[] = {{"epochs", train + "epochs'", false},  {"log", train + "log'", false},
                        {"output", train + "output'", false},  {"base_bundle", train + "base_bundle'", false},
                        {"log_fn", run + "log_fn'", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    api_test::FakeRun fake;
    api::TrainArgs a;
    a.shortcuts.epochs = 3;
    // TAG_EPOCHS=1 against epochs=3 would produce a NOTE, which gives the stderr check something
    // to catch if notes were written too early.
    a.overrides = {{"TAG_EPOCHS", 1}, {c.key, "x"}};
    std::string message;
    auto cap = capture([&] {
      // Only TypeError is caught, so another exception type fails the test. If nothing is thrown,
      // the message stays empty and the comparison below fails.
      try {
        api::train(a);
      } catch (const TypeError& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(cap.err.empty(), !c.notes_first);
  }
}

TEST_F(TrainCall, ImageSizeIsRefusedByItsOwnNameBeforeTheNotes) {
  struct Case {
    Value imgsz;
    std::string message;  // "" when the run is reached
  };
  const std::string bound = "imgsz must be a whole number of pixels from 1 to 8192, got ";
  // 0 and 100000 fall outside the range and 8192.5 is not a whole number; 640 is the accepted row,
  // which proves that the run and the note are reached when the size is good.
  const Case cases[] = {{0, bound + "0"}, {100000, bound + "100000"}, {8192.5, bound + "8192.5"}, {640, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(pytext::repr(c.imgsz));
    api_test::FakeRun fake;
    api::TrainArgs a;
    a.shortcuts.imgsz = c.imgsz;
    a.overrides = {{"INPUT_SIZE", 320}};  // an explicit key would give a NOTE line
    std::string message;
    auto cap = capture([&] {
      try {
        api::train(a);
      } catch (const ValueError& e) {
        message = e.what();
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(fake.calls.size(), c.message.empty() ? 1u : 0u);
    // The note and the run go together: an accepted size leaves the INPUT_SIZE note on stderr, a
    // refused one leaves nothing.
    EXPECT_EQ(cap.err.empty(), !c.message.empty());
  }
}

// save_dir is the SAVE_DIR knob, which the run reads as its run folder.
TEST_F(TrainCall, SaveDirReachesTheRunAsTheRunFolderKnob) {
  api_test::FakeRun fake;
  api::TrainArgs a;
  // The leading zeros show that the value is passed on as the text it was; read as a number, it
  // would turn into 7.
  a.overrides = {{"save_dir", "007"}};
  api::train(a);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(show(fake.calls[0].overrides), std::vector<std::string>{"save_dir='007'"});
  // This field is filled from `output`, which was not given, so the folder reaches the run only
  // through the overrides.
  EXPECT_FALSE(fake.calls[0].save_dir.has_value());
}

// Where each value came from, for the run's refusals: the command line's
// options and --set, or Orvane.train's keywords.
TEST_F(TrainCall, TheRunIsToldWhereEachValueCameFrom) {
  api_test::FakeRun fake;
  api::TrainArgs a;
  a.shortcuts.fmt = "coco";
  a.shortcuts.epochs = 2;
  a.shortcuts.tasks = std::vector<std::string>{"tag"};
  // Explicit, so the epochs shortcut must not claim to have filled this key, though it does fill
  // the other epoch keys.
  a.overrides = {{"TAG_EPOCHS", 1}};
  // The prefix goes in front of the names reported to the run: "--format" on the first call, plain
  // "format" on the second. The same TrainArgs is used twice, so the differences come from these
  // two fields alone.
  a.shortcut_prefix = "--";
  a.overrides_channel = "--set";
  api::train(a);
  a.shortcut_prefix = "";
  a.overrides_channel = "keyword";
  api::train(a);
  ASSERT_EQ(fake.calls.size(), 2u);
  const master_train::RunArgs& cli = fake.calls[0];
  EXPECT_EQ(cli.channel, "--set");
  EXPECT_EQ(cli.names.sign_key, "--sign-key");
  EXPECT_EQ(cli.filled_by.at("DATASET_FORMAT"), "--format");
  EXPECT_EQ(cli.filled_by.at("YOLO_EPOCHS"), "--epochs");
  EXPECT_EQ(cli.filled_by.at("TRAIN_TAG"), "--tasks");
  // Left out of the map, so that a refusal of this value can be put down to the overrides channel
  // instead of --epochs.
  EXPECT_EQ(cli.filled_by.count("TAG_EPOCHS"), 0u);  // the explicit key's own
  const master_train::RunArgs& py = fake.calls[1];
  EXPECT_EQ(py.channel, "keyword");
  EXPECT_EQ(py.names.output, "output");
  EXPECT_EQ(py.filled_by.at("DATASET_FORMAT"), "format");
}

TEST_F(TrainCall, UpperCaseKnobNamesNeverCollide) {
  api_test::FakeRun fake;
  api::TrainArgs a;
  // Keyword matching is case-sensitive: "epochs" is refused as a repeated argument, while "EPOCHS"
  // passes through to the run unchanged.
  a.overrides = {{"SAVE_DIR", "x"}, {"EPOCHS", 1}};
  api::train(a);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(show(fake.calls[0].overrides), (std::vector<std::string>{"SAVE_DIR='x'", "EPOCHS=1"}));
}

// ---- Orvane's state ----

using OrvaneState = api_test::StoreTest;

TEST_F(OrvaneState, NoSourceRefusesPredictAndTasks) {
  // A missing source and an empty one must behave alike.
  for (const std::optional<std::string>& source : {std::optional<std::string>(), std::optional<std::string>("")}) {
    api::Orvane o(source);
    for (int i = 0; i < 2; ++i) {
      try {
        // The casts to void give both arms of the conditional the same type and discard the
        // results.
        i == 0 ? (void)o.predict(model::Source::from_path("x.png")) : (void)o.tasks();
        // Reached only if the call returned normally; FAIL also leaves the test at once.
        FAIL() << "no error";
      } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(),
                     "No model loaded \u2014 pass a model path to Orvane(...) or call .train(...) first.");
      }
    }
  }
}

TEST_F(OrvaneState, MissingSourceFailsEveryTimeWithoutCaching) {
  // Construction succeeds even though the path does not exist; the failure appears only when
  // tasks() needs the model.
  api::Orvane o(std::string("/nonexistent/orvane_model.pt"), std::string("cpu"));
  // The second pass shows that a failed attempt leaves nothing behind: the same error is raised
  // again and has_model() stays false.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(o.tasks(), FileNotFoundError);
    EXPECT_FALSE(o.has_model());
  }
}

TEST_F(OrvaneState, TrainReplacesTheSourceOrClearsItAndKeepsItOnFailure) {
  api_test::FakeRun fake;
  api::Orvane o(std::string("old.pt"), std::string("cpu"));
  api::TrainArgs a;
  a.shortcuts.device = "cuda";

  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not convert to the expected function type.
  fake.result = [](const auto&) -> std::optional<std::string> { throw RuntimeError("boom"); };
  EXPECT_THROW(o.train(a), RuntimeError);
  // The source may change only after the run has returned, so a failed training leaves the earlier
  // model in use.
  EXPECT_EQ(o.model_source, "old.pt");

  fake.result = [](const auto&) { return std::optional<std::string>("new.pt"); };
  EXPECT_EQ(o.train(a), "new.pt");
  EXPECT_EQ(o.model_source, "new.pt");
  EXPECT_EQ(o.device, "cpu");  // the training device is a knob, not the inference device

  // A run that finishes without a model path clears the source instead of keeping "new.pt", and
  // tasks() then refuses as it does for an object built without a source.
  fake.result = [](const auto&) { return std::optional<std::string>(); };
  EXPECT_EQ(o.train(a), std::nullopt);
  EXPECT_EQ(o.model_source, std::nullopt);
  EXPECT_THROW(o.tasks(), RuntimeError);
}

}  // namespace
