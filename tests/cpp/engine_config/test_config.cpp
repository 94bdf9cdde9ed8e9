/*
 * Checks the configuration store: its defaults, the variables and overrides that change them, and
 * the errors that a bad value or name raises. The store is shared by the whole process and is
 * built on first use, when it takes in the environment and the working directory. A test therefore
 * sets its variables before its first read, and loops over table rows call SetUp again to drop the
 * store between rows. Values are mostly compared through show, which includes the type, so a whole
 * number and a float of equal size do not match.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capture_output.h"
#include "common/errors.h"
#include "common/pytext.h"
#include "error_message.h"
#include "orvane_engine/config/config.h"

namespace {

namespace cfg = orvane::config;
using orvane::List;
using orvane::Value;

// The fixture clears these names around each test. A variable that a test sets has to be listed
// here or be unset by that test, or its value would leak into later ones.
const char* const kEnvNames[] = {
    "CVAT_XML", "DATASET_PATH", "DATASET_FORMAT", "IMG_DIR", "SAVE_DIR", "TRAIN_BBOX", "TRAIN_POLYGON",
    "TRAIN_KEYPOINT", "TRAIN_POLYLINE", "TRAIN_TAG", "DEVICE", "INPUT_SIZE", "NUM_WORKERS",
    "ORVANE_TASK_SUBPROCESS", "ORVANE_PROGRESS", "YOLO_EPOCHS", "YOLO_BATCH_SIZE", "YOLO_AMP",
    "POLYGON_USE_SEG", "POLYGON_SEG_INPUT_SIZE", "POLYGON_SEG_EPOCHS", "POLYGON_SEG_BATCH_SIZE", "TAG_EPOCHS",
    "TAG_BATCH_SIZE", "TAG_CHECKPOINT_EVERY", "TAG_NEG_RATIO", "TAG_POS_WEIGHT_MAX", "TAG_PER_CLASS_THRESH",
    "POLY_SEG_INPUT_SIZE", "POLY_SEG_EPOCHS", "POLY_SEG_BATCH_SIZE", "KP_SEG_INPUT_SIZE", "KP_SEG_EPOCHS",
    "KP_SEG_BATCH_SIZE", "ORVANE_BASE_BUNDLE_STRICT",
    // Decoys: knobs whose variable bears another name, and a knob without one.
    "TASK_SUBPROCESS", "PROGRESS_EVENTS", "BASE_BUNDLE_STRICT", "YOLO_LR"};

std::string cwd() { return std::filesystem::current_path().string(); }

// Every test starts from a clean environment and no store.
class Config : public ::testing::Test {
 protected:
  // Clears the variables and drops the store, so the next read builds a new one from whatever the
  // test has set by then. Tests also call this directly in the middle of their body.
  void SetUp() override {
    for (const char* n : kEnvNames) unsetenv(n);
    cfg::reset_for_testing();
  }
  // Repeats the cleaning afterwards, so that tests outside this fixture do not inherit variables
  // or overrides from the last one.
  void TearDown() override {
    for (const char* n : kEnvNames) unsetenv(n);
    cfg::reset_for_testing();
  }
};

// Joins the type name and the printed value, for instance "int 10" against "str '16'". Without the
// type, a value stored in the wrong kind could pass unnoticed.
std::string show(const Value& v) { return std::string(v.type_name()) + " " + orvane::pytext::repr(v); }

TEST_F(Config, NinetyNineKnobsWithTheirDefaults) {
  EXPECT_EQ(cfg::knob_names().size(), 99u);
  // The fixture hands each entry to unsetenv, which needs a real name, so the array must hold no
  // null pointer.
  EXPECT_EQ(std::count(std::begin(kEnvNames), std::end(kEnvNames), nullptr), 0);
  auto listing = cfg::list();
  ASSERT_EQ(listing.size(), 99u);
  // A strict comparison of neighbours proves both that the listing is sorted and that no name
  // occurs twice. The underscore sorts after the capital letters, which is why _BASE_BUNDLE_DIR
  // comes last.
  for (size_t i = 1; i < listing.size(); ++i) EXPECT_LT(listing[i - 1].first, listing[i].first);
  EXPECT_EQ(listing.front().first, "BASE_BUNDLE_STRICT");
  EXPECT_EQ(listing.back().first, "_BASE_BUNDLE_DIR");

  struct Case {
    const char* knob;
    Value expected;
  };
  // The kind of each literal matters: YOLO_MOSAIC is the whole number 1, while
  // POLYGON_SEG_BCE_WEIGHT is the float 1.0, and swapping the two forms would fail the comparison.
  const std::vector<Case> cases = {
      {"CVAT_XML", ""}, {"DATASET_PATH", ""}, {"DATASET_FORMAT", ""}, {"IMG_DIR", ""},
      {"TRAIN_BBOX", true}, {"TRAIN_TAG", true}, {"DEVICE", "cuda"}, {"INPUT_SIZE", 640},
      {"VAL_RATIO", 0.2}, {"RANDOM_SEED", 42}, {"NUM_WORKERS", 4}, {"TASK_SUBPROCESS", false},
      {"PROGRESS_EVENTS", true}, {"YOLO_BBOX_MODEL_SIZE", "yolov8s.pt"},
      {"YOLO_POLYGON_MODEL_SIZE", "yolov8s-seg.pt"}, {"YOLO_EPOCHS", 50}, {"YOLO_BATCH_SIZE", 8},
      {"YOLO_LR", 0.01}, {"YOLO_PATIENCE", 20}, {"YOLO_AMP", true}, {"YOLO_SCORE_THRESH", 0.25},
      {"YOLO_NMS_THRESH", 0.45}, {"YOLO_AUGMENT", true}, {"YOLO_OPTIMIZER", "AdamW"}, {"YOLO_MOSAIC", 1},
      {"YOLO_RETINA_MASKS", true}, {"POLYGON_USE_SEG", "auto"}, {"POLYGON_SEG_BACKBONE", "hrnet_w18"},
      {"POLYGON_SEG_PRETRAINED", true}, {"POLYGON_SEG_INPUT_SIZE", 640}, {"POLYGON_SEG_EPOCHS", 50},
      {"POLYGON_SEG_BATCH_SIZE", 4}, {"POLYGON_SEG_LR", 0.0001}, {"POLYGON_SEG_WEIGHT_DECAY", 0.0001},
      {"POLYGON_SEG_WARMUP_ITERS", 500}, {"POLYGON_SEG_BCE_WEIGHT", 1.0}, {"POLYGON_SEG_DICE_WEIGHT", 1.0},
      {"POLYGON_SEG_THRESH", 0.5}, {"POLYGON_SEG_CHECKPOINT_EVERY", 20}, {"POLYGON_SEG_CLASSES", Value(List{})},
      {"POLYGON_SEG_MIN_AREA", 100}, {"POLYGON_SEG_EPSILON_RATIO", 0.002}, {"POLY_SEG_MASK_THICKNESS", 5},
      {"POLY_SEG_CLASSES", Value(List{})}, {"KP_SEG_DISK_RADIUS", 6}, {"KP_SEG_NMS_MIN_DIST", 8},
      {"KP_SEG_EPOCHS", 50}, {"KP_SEG_BACKBONE", "hrnet_w18"}, {"TAG_BACKBONE", "efficientnet_b0"},
      {"TAG_PRETRAINED", true}, {"TAG_EPOCHS", 40}, {"TAG_BATCH_SIZE", 64}, {"TAG_LR", 0.0001},
      {"TAG_WEIGHT_DECAY", 0.0001}, {"TAG_SCORE_THRESH", 0.5}, {"TAG_CHECKPOINT_EVERY", 10},
      {"TAG_NEG_RATIO", 0.3}, {"TAG_POS_WEIGHT_MAX", 10.0}, {"TAG_PER_CLASS_THRESH", false},
      {"_BASE_BUNDLE_DIR", ""}, {"BASE_BUNDLE_STRICT", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(cfg::get(c.knob)), show(c.expected)) << c.knob;
  }
  EXPECT_EQ(cfg::get_floats("PIXEL_MEAN"), (std::vector<double>{0.485, 0.456, 0.406}));
  EXPECT_EQ(cfg::get_floats("PIXEL_STD"), (std::vector<double>{0.229, 0.224, 0.225}));
  // Each family has its own fresh list.
  cfg::set("POLY_SEG_CLASSES", Value(List{{Value("a")}}));
  EXPECT_TRUE(cfg::get_strs("KP_SEG_CLASSES").empty());

  // The output folders hang off SAVE_DIR, which by default lies below the working directory, so
  // the expected paths are built from it and not written out.
  const std::string save = cwd() + "/mp_output";
  EXPECT_EQ(cfg::get_str("SAVE_DIR"), save);
  EXPECT_EQ(cfg::get_str("DATA_DIR"), save + "/data");
  EXPECT_EQ(cfg::get_str("YOLO_BBOX_DIR"), save + "/data/yolo_bbox");
  EXPECT_EQ(cfg::get_str("YOLO_POLYGON_DIR"), save + "/data/yolo_polygon");
  EXPECT_EQ(cfg::get_str("BBOX_SAVE_DIR"), save + "/orvane_bb");
  EXPECT_EQ(cfg::get_str("POLYGON_SAVE_DIR"), save + "/orvane_polygon");
  EXPECT_EQ(cfg::get_str("KEYPOINT_SAVE_DIR"), save + "/orvane_keypoint");
  EXPECT_EQ(cfg::get_str("POLYLINE_SAVE_DIR"), save + "/orvane_polyline");
  EXPECT_EQ(cfg::get_str("TAG_SAVE_DIR"), save + "/orvane_tag");
  EXPECT_EQ(cfg::get_str("MASTER_LOG"), save + "/master_train_log.txt");
  EXPECT_FALSE(std::filesystem::exists(save));  // nothing is created

  EXPECT_TRUE(cfg::is_knob("_BASE_BUNDLE_DIR"));
  // Lookup by name is exact about letter case here; it is apply_overrides that accepts a key in
  // any case.
  EXPECT_FALSE(cfg::is_knob("yolo_epochs"));
  EXPECT_THROW(cfg::get("NOPE"), orvane::KeyError);
  EXPECT_THROW(cfg::set("NOPE", 1), orvane::KeyError);
  EXPECT_THROW(cfg::get_int("DEVICE"), orvane::TypeError);

  // A name the store lacks gives the fallback, a knob its own value; a knob
  // holding another kind still fails.
  EXPECT_EQ(cfg::get_float_or("NOT_A_KNOB", 0.25), 0.25);
  // A whole number stored in a float setting is widened when it is read, so 2 comes back as 2.0
  // and not as the fallback 0.25.
  cfg::set("TAG_NEG_RATIO", 2);
  EXPECT_EQ(cfg::get_float_or("TAG_NEG_RATIO", 0.25), 2.0);
  EXPECT_THROW(cfg::get_float_or("DEVICE", 0.25), orvane::TypeError);
}

TEST_F(Config, EnvironmentRules) {
  // The variable and the setting are separate fields because some names differ: ORVANE_PROGRESS
  // feeds PROGRESS_EVENTS. Rows that set a variable of the setting's own name in such a pair
  // expect the default to remain.
  struct Case {
    const char* var;
    const char* text;
    const char* knob;
    std::string expected;  // "type repr", or the refusal every read of the knob raises
  };
  const std::string flag = " must be True or False (or true/false, yes/no, on/off, 1/0 in any letter case), got ";
  const std::string epochs = "environment variable YOLO_EPOCHS: YOLO_EPOCHS must be a whole number from 1 to 1000000, got ";
  // A variable is read by its knob's kind, with the words and forms of --set.
  const std::vector<Case> cases = {
      {"TRAIN_TAG", " Yes ", "TRAIN_TAG", "bool True"},
      {"TRAIN_TAG", "no", "TRAIN_TAG", "bool False"},
      {"TRAIN_TAG", "", "TRAIN_TAG", "environment variable TRAIN_TAG: TRAIN_TAG" + flag + "''"},
      {"TRAIN_TAG", "2", "TRAIN_TAG", "environment variable TRAIN_TAG: TRAIN_TAG" + flag + "'2'"},
      {"TRAIN_TAG", "enable", "TRAIN_TAG", "environment variable TRAIN_TAG: TRAIN_TAG" + flag + "'enable'"},
      {"TRAIN_BBOX", "ON", "TRAIN_BBOX", "bool True"},
      {"YOLO_AMP", "0", "YOLO_AMP", "bool False"},
      {"TAG_PER_CLASS_THRESH", "1", "TAG_PER_CLASS_THRESH", "bool True"},
      {"YOLO_EPOCHS", " 12 ", "YOLO_EPOCHS", "int 12"},
      {"YOLO_EPOCHS", "12.0", "YOLO_EPOCHS", "int 12"},
      {"YOLO_EPOCHS", "1e2", "YOLO_EPOCHS", "int 100"},
      {"YOLO_EPOCHS", "12.5", "YOLO_EPOCHS", epochs + "'12.5'"},
      {"YOLO_EPOCHS", "abc", "YOLO_EPOCHS", epochs + "'abc'"},
      {"YOLO_EPOCHS", "", "YOLO_EPOCHS", epochs + "''"},
      {"YOLO_EPOCHS", "-3", "YOLO_EPOCHS", epochs + "'-3'"},
      {"YOLO_EPOCHS", "1_000", "YOLO_EPOCHS", "int 1000"},
      {"KP_SEG_BATCH_SIZE", "2", "KP_SEG_BATCH_SIZE", "int 2"},
      {"POLY_SEG_INPUT_SIZE", "+320", "POLY_SEG_INPUT_SIZE", "int 320"},
      {"POLYGON_SEG_EPOCHS", "7", "POLYGON_SEG_EPOCHS", "int 7"},
      {"TAG_CHECKPOINT_EVERY", "5", "TAG_CHECKPOINT_EVERY", "int 5"},
      {"NUM_WORKERS", "0", "NUM_WORKERS", "int 0"},
      {"NUM_WORKERS", "-1", "NUM_WORKERS",
       "environment variable NUM_WORKERS: NUM_WORKERS must be a whole number from 0 to 1024, got '-1'"},
      {"TAG_NEG_RATIO", " 0.5 ", "TAG_NEG_RATIO", "float 0.5"},
      {"TAG_NEG_RATIO", "1e-1", "TAG_NEG_RATIO", "float 0.1"},
      {"TAG_POS_WEIGHT_MAX", "3", "TAG_POS_WEIGHT_MAX", "float 3.0"},
      {"DEVICE", "", "DEVICE", "str ''"},
      {"DEVICE", " CPU ", "DEVICE", "str ' CPU '"},
      {"POLYGON_USE_SEG", "off", "POLYGON_USE_SEG", "bool False"},
      {"POLYGON_USE_SEG", "AUTO", "POLYGON_USE_SEG", "str 'auto'"},
      {"DATASET_FORMAT", "Coco", "DATASET_FORMAT", "str 'Coco'"},
      {"IMG_DIR", "rel/imgs", "IMG_DIR", "str 'rel/imgs'"},
      {"ORVANE_PROGRESS", "0", "PROGRESS_EVENTS", "bool False"},
      {"PROGRESS_EVENTS", "0", "PROGRESS_EVENTS", "bool True"},
      {"ORVANE_TASK_SUBPROCESS", "true", "TASK_SUBPROCESS", "bool True"},
      {"ORVANE_TASK_SUBPROCESS", "y", "TASK_SUBPROCESS",
       "environment variable ORVANE_TASK_SUBPROCESS: TASK_SUBPROCESS" + flag + "'y'"},
      {"TASK_SUBPROCESS", "true", "TASK_SUBPROCESS", "bool False"},
      {"ORVANE_BASE_BUNDLE_STRICT", "yes", "BASE_BUNDLE_STRICT", "bool True"},
      {"BASE_BUNDLE_STRICT", "yes", "BASE_BUNDLE_STRICT", "bool False"},
      {"YOLO_LR", "0.5", "YOLO_LR", "float 0.01"},
      {"CVAT_XML", "a.xml", "DATASET_PATH", "str 'a.xml'"},
      {"DATASET_PATH", "", "DATASET_PATH", "str ''"},
  };
  for (const Case& c : cases) {
    // Variables are read once, when the store is built, so without this reset a row would see the
    // values read for the row before it.
    SetUp();
    setenv(c.var, c.text, 1);
    std::string got;
    // A bad variable raises its error when the setting is read. Catching it here puts value and
    // error text in the same string, so one column of the table can expect either.
    try {
      got = show(cfg::get(c.knob));
    } catch (const orvane::ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.var << "=" << orvane::pytext::repr_str(c.text);
  }
}

TEST_F(Config, DatasetPathFallsBackToCvatXml) {
  setenv("CVAT_XML", "a.xml", 1);
  // Set but empty counts as missing for the fallback, so the path comes from CVAT_XML. In the
  // second half DATASET_PATH has a text of its own and wins, while CVAT_XML still reads as itself.
  setenv("DATASET_PATH", "", 1);
  EXPECT_EQ(cfg::get_str("DATASET_PATH"), "a.xml");
  SetUp();
  setenv("CVAT_XML", "a.xml", 1);
  setenv("DATASET_PATH", "b", 1);
  EXPECT_EQ(cfg::get_str("DATASET_PATH"), "b");
  EXPECT_EQ(cfg::get_str("CVAT_XML"), "a.xml");
}

TEST_F(Config, AnUnconvertibleFloatVariableRefusesItsKnobOnly) {
  for (const char* text : {"", "abc"}) {
    SetUp();
    setenv("TAG_NEG_RATIO", text, 1);
    EXPECT_EQ(cfg::get_int("YOLO_EPOCHS"), 50);  // the store is made
    // Reads twice to show that the error is remembered: the second read must raise the same
    // message and not fall back to the default.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(test_errors::message_of<orvane::ValueError>([] { cfg::get_float("TAG_NEG_RATIO"); }),
                "environment variable TAG_NEG_RATIO: TAG_NEG_RATIO must be a finite number, got " +
                    orvane::pytext::repr_str(text));
    }
    // Read once: a later change of the variable changes nothing, a write does.
    setenv("TAG_NEG_RATIO", "0.25", 1);
    EXPECT_THROW(cfg::get("TAG_NEG_RATIO"), orvane::ValueError);
    cfg::set("TAG_NEG_RATIO", 0.25);
    EXPECT_EQ(cfg::get_float("TAG_NEG_RATIO"), 0.25);
  }
}

TEST_F(Config, EnvironmentHelpers) {
  // With the variable unset, the fallback comes back untouched. A text is passed even to the whole
  // number helper, to show that the fallback is not converted or checked.
  EXPECT_EQ(show(cfg::env_bool("ORVANE_TEST_UNSET_VAR", Value("x"))), "str 'x'");
  EXPECT_EQ(show(cfg::env_int("ORVANE_TEST_UNSET_VAR", Value("x"))), "str 'x'");
  setenv("ORVANE_TEST_VAR", " ON ", 1);
  EXPECT_EQ(show(cfg::env_bool("ORVANE_TEST_VAR", false)), "bool True");
  EXPECT_EQ(test_errors::message_of<orvane::ValueError>([] { cfg::env_int("ORVANE_TEST_VAR", 5); }),
            "environment variable ORVANE_TEST_VAR: ORVANE_TEST_VAR must be a whole number, got ' ON '");
  setenv("ORVANE_TEST_VAR", "1_0", 1);
  EXPECT_EQ(show(cfg::env_int("ORVANE_TEST_VAR", 5)), "int 10");
  // Unset by hand, since the list the fixture clears does not contain this name.
  unsetenv("ORVANE_TEST_VAR");
}

TEST_F(Config, SaveDirFromTheEnvironment) {
  const std::string here = cwd();
  struct Case {
    const char* text;
    std::string expected;
  };
  // Paths are made absolute and tidied as text: repeated slashes, "." and ".." go away, so
  // "runs//a/./b/../c/" ends as runs/a/c, and ".." at the root stays at the root. A tilde is kept
  // as an ordinary folder name and not expanded.
  const std::vector<Case> cases = {
      {"", here + "/mp_output"},
      {"runs/a", here + "/runs/a"},
      {"runs//a/./b/../c/", here + "/runs/a/c"},
      {"/abs/x/", "/abs/x"},
      {"/../x", "/x"},
      {"~/r", here + "/~/r"},
  };
  for (const Case& c : cases) {
    SetUp();
    setenv("SAVE_DIR", c.text, 1);
    EXPECT_EQ(cfg::get_str("SAVE_DIR"), c.expected) << c.text;
    EXPECT_EQ(cfg::get_str("MASTER_LOG"), c.expected + "/master_train_log.txt");
  }
  // Fixed at initialisation: a later change of directory does not move it.
  SetUp();
  setenv("SAVE_DIR", "rel", 1);
  // This first read fixes the folder, so it has to come before the change of directory.
  const std::string before = cfg::get_str("SAVE_DIR");
  const auto tmp = std::filesystem::temp_directory_path();
  std::filesystem::current_path(tmp);
  EXPECT_EQ(cfg::get_str("SAVE_DIR"), before);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(here);
}

TEST_F(Config, VanishedWorkingDirectory) {
  // Remembered before the folder is removed, because asking for the working directory fails once
  // it no longer exists. The process id in the folder name keeps parallel runs apart.
  const std::string here = cwd();
  const auto gone = std::filesystem::temp_directory_path() / ("orvane_cfg_gone_" + std::to_string(getpid()));
  std::filesystem::create_directories(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  EXPECT_THROW(cfg::get("SAVE_DIR"), orvane::FileNotFoundError);
  // Works without a reset because the failed read above left no store behind, so the next read
  // takes in this variable.
  setenv("SAVE_DIR", "/abs/out", 1);
  EXPECT_EQ(cfg::get_str("SAVE_DIR"), "/abs/out");  // an absolute folder needs no working directory
  EXPECT_THROW(cfg::apply_overrides({}, {}, std::string("rel"), {}), orvane::FileNotFoundError);
  std::filesystem::current_path(here);
}

TEST_F(Config, ApplyOverrides) {
  // The blocks below share one store and build on each other: the second one still expects the
  // data folder that the first derived from its last save folder.
  const std::string here = cwd();
  {
    test_output::Capture cap;
    cfg::apply_overrides({}, {}, std::string("out/run1"), {});
    EXPECT_EQ(cfg::get_str("SAVE_DIR"), here + "/out/run1");
    EXPECT_EQ(cfg::get_str("YOLO_POLYGON_DIR"), here + "/out/run1/data/yolo_polygon");
    EXPECT_EQ(cfg::get_str("TAG_SAVE_DIR"), here + "/out/run1/orvane_tag");
    EXPECT_EQ(cfg::get_str("DATASET_PATH"), "");
    EXPECT_EQ(cfg::get_str("IMG_DIR"), "");
    // An empty save folder passed as an argument means the working directory itself, whereas an
    // empty SAVE_DIR variable gives the default mp_output folder below it.
    cfg::apply_overrides({}, {}, std::string(""), {});
    EXPECT_EQ(cfg::get_str("SAVE_DIR"), here);
    EXPECT_EQ(cfg::get_str("DATA_DIR"), here + "/data");
    EXPECT_EQ(cap.err, "");
  }
  {
    test_output::Capture cap;
    // Keys match in any letter case and their values are stored as given. The null entry brings no
    // warning although its key is unknown, so two warnings are expected and not three. SAVE_DIR
    // inside the mapping changes that one setting, while the save folder argument also moves the
    // derived paths. The key it's is printed in double quotes because it contains a single one.
    cfg::apply_overrides(std::string(""), std::string("imgs"), {},
                         {{"yolo_epochs", 10},
                          {"Yolo_Batch_Size", "16"},
                          {"yolo_epoch", 10},
                          {"nothing_here", Value()},
                          {"SAVE_DIR", "rel/x"},
                          {"IMG_DIR", "b"},
                          {"POLYGON_USE_SEG", 1.0},
                          {"it's", 1}});
    EXPECT_EQ(cfg::get_str("DATASET_PATH"), "");
    EXPECT_EQ(show(cfg::get("YOLO_EPOCHS")), "int 10");
    EXPECT_EQ(show(cfg::get("YOLO_BATCH_SIZE")), "str '16'");  // stored unconverted
    EXPECT_EQ(cfg::get_str("SAVE_DIR"), "rel/x");              // verbatim
    EXPECT_EQ(cfg::get_str("DATA_DIR"), here + "/data");       // derived paths stay
    EXPECT_EQ(cfg::get_str("IMG_DIR"), "b");                   // the mapping wins over the argument
    EXPECT_EQ(show(cfg::get("POLYGON_USE_SEG")), "float 1.0");
    EXPECT_EQ(cap.err,
              "WARNING: unknown config key 'yolo_epoch' (from --set / override) - ignored; it matches no "
              "orvane setting. Check for a typo.\n"
              "WARNING: unknown config key \"it's\" (from --set / override) - ignored; it matches no "
              "orvane setting. Check for a typo.\n");
  }
  {
    // The warm-start folder is the run's own: a mapping naming it (any case)
    // is refused like an unknown key, and the knob keeps its value.
    test_output::Capture cap;
    cfg::set("_BASE_BUNDLE_DIR", "/run/base");
    cfg::apply_overrides(std::string("a"), {}, {},
                         {{"dataset_path", "b"}, {"_base_bundle_dir", "/tmp/u"}, {"_BASE_BUNDLE_DIR", "/x"}});
    EXPECT_EQ(cfg::get_str("DATASET_PATH"), "b");
    EXPECT_EQ(cfg::get_str("_BASE_BUNDLE_DIR"), "/run/base");
    EXPECT_EQ(cap.err,
              "WARNING: unknown config key '_base_bundle_dir' (from --set / override) - ignored; it matches no "
              "orvane setting. Check for a typo.\n"
              "WARNING: unknown config key '_BASE_BUNDLE_DIR' (from --set / override) - ignored; it matches no "
              "orvane setting. Check for a typo.\n");
  }
  // Overrides stay in force; nothing resets them.
  EXPECT_EQ(show(cfg::get("YOLO_EPOCHS")), "int 10");
}

// Truth values, the numbers 1 and 0 and the usual words decide whatever the device is: true holds
// on the cpu and false on cuda. Anything else is treated as undecided, including the float 1.0 and
// "maybe", and those rows use the cpu and expect false.
TEST_F(Config, UsePolygonSeg) {
  struct Case {
    Value setting;
    Value device;
    bool expected;
  };
  // This machine's CUDA answer decides the "auto" rows.
  const std::vector<Case> cases = {
      {true, "cpu", true},   {false, "cuda", false}, {"OFF", "cuda", false}, {" Yes ", "cpu", true},
      {"1", "cpu", true},    {"no", "cuda", false},  {1, "cpu", true},       {0, "cuda", false},
      {"auto", "cpu", false}, {"", "cpu", false},    {1.0, "cpu", false},    {"maybe", "cpu", false},
  };
  for (const Case& c : cases) {
    // Each row overwrites both settings it depends on, so no reset is needed between rows.
    cfg::set("POLYGON_USE_SEG", c.setting);
    cfg::set("DEVICE", c.device);
    EXPECT_EQ(cfg::use_polygon_seg(), c.expected) << show(c.setting) << " " << show(c.device);
  }
}

// The text is typed without knowing which setting it is for, so "1" becomes a whole number and
// "yes" stays text, although a variable of a true or false setting would accept both. Blanks are
// ignored around numbers and truth words but kept in text, and "12.5.1" stays text because it is
// no number.
TEST_F(Config, SetValueTyping) {
  struct Case {
    const char* raw;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"true", true},      {" FALSE ", false}, {"True", true}, {"1", 1},        {"0", 0},
      {" 12 ", 12},        {"1_000", 1000},    {"-3", -3},     {"0.005", 0.005}, {"1e-3", 0.001},
      {" 2.5 ", 2.5},      {"yes", "yes"},     {"on", "on"},   {"", ""},        {" a b ", " a b "},
      {"x=y", "x=y"},      {"12.5.1", "12.5.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(cfg::parse_set_value(c.raw)), show(c.expected)) << c.raw;
  }
  auto inf = cfg::parse_set_value("inf");
  // Asserted so that the value is not read as a double when it holds another kind. Infinity is
  // accepted by this parser, even though a float variable must be finite.
  ASSERT_TRUE(inf.is<double>());
  EXPECT_TRUE(std::isinf(inf.as<double>()));
}

}  // namespace
