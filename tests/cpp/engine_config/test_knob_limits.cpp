// The one conversion of knob values: what each kind takes from every form a
// channel hands it (ints, floats, texts, lists, tuples, JSON texts), the
// value it becomes, the one line that refuses the rest, and the run's
// up-front check of everything it will apply (overrides, direct writes, the
// environment).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/errors.h"
#include "common/pytext.h"
#include "error_message.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"

namespace {

namespace cfg = orvane::config;
using orvane::Bytes;
using orvane::List;
using orvane::Tuple;
using orvane::Value;
using orvane::ValueError;

const char* const kKnobEnvNames[] = {"INPUT_SIZE", "KP_SEG_INPUT_SIZE", "POLY_SEG_INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE",
                                 "POLYGON_USE_SEG", "TAG_NEG_RATIO", "TRAIN_TAG", "YOLO_EPOCHS"};

class KnobLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kKnobEnvNames) ::unsetenv(n);
    cfg::reset_for_testing();
  }
  void TearDown() override { SetUp(); }
};

const std::string kPass = "<no error>";

std::string typed_text(const Value& v) { return std::string(v.type_name()) + " " + orvane::pytext::repr(v); }

// The converted value as "type repr", or the refusal's message.
std::string convert(const char* knob, const Value& v) {
  try {
    return typed_text(cfg::knob_value(knob, v));
  } catch (const ValueError& e) {
    return e.what();
  }
}

List numbers(std::initializer_list<Value> xs) { return List{std::vector<Value>(xs)}; }

TEST_F(KnobLimits, EachKindFromEveryForm) {
  struct Case {
    const char* knob;
    Value value;
    std::string expected;  // "type repr" of the converted value, or the refusal
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::string size = " must be a whole number of pixels from 1 to 8192, got ";
  const std::string epochs = "YOLO_EPOCHS must be a whole number from 1 to 1000000, got ";
  const std::string flag = "TRAIN_TAG must be True or False (or true/false, yes/no, on/off, 1/0 in any letter case), got ";
  const std::string mean = "PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got ";
  const std::string device =
      "DEVICE must be a device: 'cpu', 'cuda', 'cuda:<index>' or CUDA indices such as '0' or '0,1', got ";
  const Case cases[] = {
      // Whole numbers: an int, a float of a whole value, a text of one.
      {"INPUT_SIZE", 64, "int 64"},
      {"INPUT_SIZE", 64.0, "int 64"},
      {"INPUT_SIZE", "64", "int 64"},
      {"INPUT_SIZE", " 64 ", "int 64"},
      {"INPUT_SIZE", "64.0", "int 64"},
      {"INPUT_SIZE", "1e2", "int 100"},
      {"INPUT_SIZE", "1_000", "int 1000"},
      {"INPUT_SIZE", 64.5, "INPUT_SIZE" + size + "64.5"},  // int() would cut it to 64
      {"INPUT_SIZE", "64.5", "INPUT_SIZE" + size + "'64.5'"},
      {"INPUT_SIZE", "64x", "INPUT_SIZE" + size + "'64x'"},
      {"INPUT_SIZE", "", "INPUT_SIZE" + size + "''"},
      {"INPUT_SIZE", true, "INPUT_SIZE" + size + "True"},  // a flag is no size
      {"INPUT_SIZE", nan, "INPUT_SIZE" + size + "nan"},
      {"INPUT_SIZE", 1e300, "INPUT_SIZE" + size + "1e+300"},
      {"INPUT_SIZE", numbers({320, 640}), "INPUT_SIZE" + size + "[320, 640]"},  // one size for every head
      {"INPUT_SIZE", 1, "int 1"},
      {"INPUT_SIZE", 8192, "int 8192"},
      {"INPUT_SIZE", 8193, "INPUT_SIZE" + size + "8193"},
      {"INPUT_SIZE", 0, "INPUT_SIZE" + size + "0"},
      {"KP_SEG_INPUT_SIZE", "100000", "KP_SEG_INPUT_SIZE" + size + "'100000'"},
      {"POLYGON_SEG_INPUT_SIZE", std::numeric_limits<int64_t>::max(),
       "POLYGON_SEG_INPUT_SIZE" + size + "9223372036854775807"},
      {"KP_SEG_DISK_RADIUS", 0, "int 0"},
      {"KP_SEG_DISK_RADIUS", -5, "KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"},
      {"POLY_SEG_MASK_THICKNESS", 0, "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got 0"},
      {"YOLO_EPOCHS", 1, "int 1"},
      {"YOLO_EPOCHS", 1000000, "int 1000000"},
      {"YOLO_EPOCHS", 0, epochs + "0"},
      {"YOLO_EPOCHS", 1000001, epochs + "1000001"},
      {"KP_SEG_EPOCHS", 1e300, "KP_SEG_EPOCHS must be a whole number from 1 to 1000000, got 1e+300"},
      {"TAG_BATCH_SIZE", 0, "TAG_BATCH_SIZE must be a whole number of at least 1, got 0"},
      {"TAG_CHECKPOINT_EVERY", 0, "TAG_CHECKPOINT_EVERY must be a whole number of at least 1, got 0"},
      {"KP_SEG_CHECKPOINT_EVERY", 0, "int 0"},  // no periodic checkpoint
      {"NUM_WORKERS", 0, "int 0"},
      {"NUM_WORKERS", -1, "NUM_WORKERS must be a whole number from 0 to 1024, got -1"},
      {"NUM_WORKERS", 1025, "NUM_WORKERS must be a whole number from 0 to 1024, got 1025"},
      {"RANDOM_SEED", -7, "int -7"},
      {"RANDOM_SEED", inf, "RANDOM_SEED must be a whole number, got inf"},
      // Numbers: an int stays one, a text becomes a float; finite only.
      {"YOLO_LR", "1e-3", "float 0.001"},
      {"YOLO_LR", 1, "int 1"},
      {"YOLO_LR", 0, "YOLO_LR must be a finite number above 0, got 0"},
      {"TAG_LR", -1, "TAG_LR must be a finite number above 0, got -1"},
      {"TAG_LR", nan, "TAG_LR must be a finite number above 0, got nan"},
      {"TAG_LR", "nan", "TAG_LR must be a finite number above 0, got 'nan'"},
      {"YOLO_LR", "0,01", "YOLO_LR must be a finite number above 0, got '0,01'"},
      {"TAG_WEIGHT_DECAY", 0, "int 0"},
      {"TAG_WEIGHT_DECAY", -1e-4, "TAG_WEIGHT_DECAY must be a finite number of at least 0, got -0.0001"},
      {"TAG_NEG_RATIO", nan, "TAG_NEG_RATIO must be a finite number, got nan"},
      {"TAG_NEG_RATIO", "abc", "TAG_NEG_RATIO must be a finite number, got 'abc'"},
      {"YOLO_MOSAIC", 0.5, "float 0.5"},
      // A bound that only caps takes +inf: no cap (the tag head clamps to it).
      {"TAG_POS_WEIGHT_MAX", inf, "float inf"},
      {"TAG_POS_WEIGHT_MAX", "inf", "float inf"},
      {"TAG_POS_WEIGHT_MAX", " Infinity ", "float inf"},
      {"TAG_POS_WEIGHT_MAX", 0.5, "float 0.5"},
      {"TAG_POS_WEIGHT_MAX", -inf, "TAG_POS_WEIGHT_MAX must be a finite number, or inf for no cap, got -inf"},
      {"TAG_POS_WEIGHT_MAX", "nan", "TAG_POS_WEIGHT_MAX must be a finite number, or inf for no cap, got 'nan'"},
      {"TAG_NEG_RATIO", inf, "TAG_NEG_RATIO must be a finite number, got inf"},  // a ratio is no cap
      {"POLYGON_SEG_MIN_AREA", -inf, "POLYGON_SEG_MIN_AREA must be a finite number, got -inf"},
      {"KP_SEG_THRESH", orvane::Dict{}, "KP_SEG_THRESH must be a finite number, got {}"},
      {"YOLO_SCORE_THRESH", false, "YOLO_SCORE_THRESH must be a finite number, got False"},
      {"VAL_RATIO", 0, "int 0"},
      {"VAL_RATIO", "0.25", "float 0.25"},
      {"VAL_RATIO", 1, "VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
      {"VAL_RATIO", -0.1, "VAL_RATIO must be a number from 0 up to, not including, 1, got -0.1"},
      // Flags: the same words as --set and the environment.
      {"TRAIN_TAG", false, "bool False"},
      {"TRAIN_TAG", 1, "bool True"},
      {"TRAIN_TAG", "no", "bool False"},
      {"TRAIN_TAG", " Yes ", "bool True"},
      {"TRAIN_TAG", "OFF", "bool False"},
      {"TRAIN_TAG", "0", "bool False"},
      {"TRAIN_TAG", 2, flag + "2"},
      {"TRAIN_TAG", "enable", flag + "'enable'"},
      {"TRAIN_TAG", "", flag + "''"},
      {"TRAIN_TAG", 1.0, flag + "1.0"},
      // Choices.
      {"YOLO_OPTIMIZER", "SGD", "str 'SGD'"},
      {"YOLO_OPTIMIZER", "sgd", "YOLO_OPTIMIZER must be one of ['auto', 'SGD', 'AdamW', 'Adam'], got 'sgd'"},
      {"POLYGON_USE_SEG", " Auto ", "str 'auto'"},
      {"POLYGON_USE_SEG", "off", "bool False"},
      {"POLYGON_USE_SEG", 1, "bool True"},
      {"POLYGON_USE_SEG", "ture",
       "POLYGON_USE_SEG must be one of ['auto', 'true', 'false', '1', '0', 'yes', 'no', 'on', 'off'], got 'ture'"},
      // Texts: as they are.
      {"SAVE_DIR", Bytes{"out"}, "SAVE_DIR must be a text, got b'out'"},
      // A device: kept as typed once it names one the detector takes.
      {"DEVICE", "cpu", "str 'cpu'"},
      {"DEVICE", "", "str ''"},
      {"DEVICE", " CUDA:1 ", "str ' CUDA:1 '"},
      {"DEVICE", "0,1", "str '0,1'"},
      {"DEVICE", "cpuu", device + "'cpuu'"},
      {"DEVICE", "cuda:x", device + "'cuda:x'"},
      {"DEVICE", "cuda:01", device + "'cuda:01'"},
      {"DEVICE", "gpu", device + "'gpu'"},
      {"DEVICE", 0, device + "0"},
      // Lists: a list, a tuple, or a JSON array in a text (the --set form).
      {"PIXEL_MEAN", numbers({0.5, 0.5, 0.5}), "list [0.5, 0.5, 0.5]"},
      {"PIXEL_MEAN", Tuple{{Value(0), Value(1), Value(0.5)}}, "list [0.0, 1.0, 0.5]"},
      {"PIXEL_MEAN", "[0.5,0.5,0.5]", "list [0.5, 0.5, 0.5]"},
      {"PIXEL_MEAN", " [0.5, 0.5, 0.5] ", "list [0.5, 0.5, 0.5]"},
      {"PIXEL_MEAN", numbers({0.5, 0.5}), mean + "[0.5, 0.5]"},
      {"PIXEL_MEAN", "0.5,0.5,0.5", mean + "'0.5,0.5,0.5'"},
      {"PIXEL_MEAN", "[0.5,0.5,NaN]", mean + "'[0.5,0.5,NaN]'"},
      {"PIXEL_MEAN", numbers({0.5, true, 0.5}), mean + "[0.5, True, 0.5]"},
      {"PIXEL_MEAN", 0.5, mean + "0.5"},
      {"PIXEL_STD", numbers({0.2, 0, 0.2}),
       "PIXEL_STD must be a list of 3 numbers above 0, such as [0.5,0.5,0.5], got [0.2, 0, 0.2]"},
      {"KP_SEG_CLASSES", List{{Value("nose"), Value("eye")}}, "list ['nose', 'eye']"},
      {"KP_SEG_CLASSES", "[\"nose\",\"eye\"]", "list ['nose', 'eye']"},
      {"KP_SEG_CLASSES", Tuple{}, "list []"},
      {"KP_SEG_CLASSES", "nose", "KP_SEG_CLASSES must be a list of texts, such as [\"a\",\"b\"], got 'nose'"},
      {"KP_SEG_CLASSES", numbers({1}), "KP_SEG_CLASSES must be a list of texts, such as [\"a\",\"b\"], got [1]"},
      // None is "not given"; a name that is no knob is not converted.
      {"INPUT_SIZE", Value(), "NoneType None"},
      {"NO_SUCH_KNOB", "64x", "str '64x'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert(c.knob, c.value), c.expected) << c.knob << " " << orvane::pytext::repr(c.value);
  }
}

TEST_F(KnobLimits, EveryDefaultIsInItsKind) {
  for (const std::string& knob : cfg::knob_names()) {
    EXPECT_EQ(convert(knob.c_str(), cfg::get(knob)), typed_text(cfg::get(knob))) << knob;
  }
  EXPECT_EQ(cfg::checked_overrides({}).size(), 0u);  // nothing to convert
}

TEST_F(KnobLimits, ARefusalNamesWhereTheValueCameFrom) {
  const std::string size = "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got ";
  auto set = [](const char* key, const char* raw) {
    try {
      return typed_text(cfg::set_value(key, raw));
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(set("input_size ", "64x"), "--set input_size: " + size + "'64x'");
  EXPECT_EQ(set("INPUT_SIZE", "64.5"), "--set INPUT_SIZE: " + size + "64.5");
  EXPECT_EQ(set("INPUT_SIZE", "64.0"), "int 64");
  EXPECT_EQ(set("TRAIN_TAG", "off"), "bool False");
  EXPECT_EQ(set("PIXEL_MEAN", "[1,1,1]"), "list [1.0, 1.0, 1.0]");
  // A text knob keeps the text as typed, whatever it looks like.
  EXPECT_EQ(set("DEVICE", "0"), "str '0'");
  EXPECT_EQ(set("save_dir", "1e3"), "str '1e3'");
  EXPECT_EQ(set("YOLO_BBOX_MODEL_SIZE", " true "), "str ' true '");
  // A key that is no knob (reported later) keeps the --set typing.
  EXPECT_EQ(set("NO_SUCH_KNOB", "1e3"), "float 1000.0");
  EXPECT_EQ(set("_BASE_BUNDLE_DIR", "1"), "int 1");
  // An option that fills knobs is named as given.
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::knob_value("INPUT_SIZE", 0, {}, "--imgsz"); }),
            "--imgsz must be a whole number of pixels from 1 to 8192, got 0");
  EXPECT_EQ(test_errors::message_of<ValueError>(
                [] { cfg::knob_value("TAG_LR", Value("x"), "environment variable TAG_LR"); }),
            "environment variable TAG_LR: TAG_LR must be a finite number above 0, got 'x'");
}

TEST_F(KnobLimits, TheRunChecksWhatItWillApply) {
  struct Case {
    const char* what;
    cfg::Overrides pending;
    std::string expected;  // the applied entries, or the refusal
  };
  auto applied = [](const cfg::Overrides& o) {
    std::string out;
    for (const auto& [k, v] : o) out += (out.empty() ? "" : ", ") + k + "=" + typed_text(v);
    return out;
  };
  const Case cases[] = {
      {"converted as given", {{"input_size", Value("64")}, {"TRAIN_TAG", Value("no")}},
       "input_size=int 64, TRAIN_TAG=bool False"},
      {"refused, named by its key", {{"kp_seg_input_size", Value(100000)}},
       "keyword kp_seg_input_size: KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000"},
      {"the later entry wins", {{"INPUT_SIZE", Value(0)}, {"input_size", Value(640)}}, "input_size=int 640"},
      {"the earlier value stands under None", {{"VAL_RATIO", Value(1)}, {"VAL_RATIO", Value()}},
       "keyword VAL_RATIO: VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
      {"None alone leaves the knob", {{"VAL_RATIO", Value()}}, "VAL_RATIO=NoneType None"},
      {"unknown keys pass for the warning", {{"INPUT_SIZES", Value("x")}, {"_base_bundle_dir", Value(1)}},
       "INPUT_SIZES=str 'x', _base_bundle_dir=int 1"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(applied(cfg::checked_overrides(c.pending)), c.expected) << c.what;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.expected) << c.what;
    }
  }
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::checked_overrides({{"YOLO_LR", Value()}}, "--set"); }),
            kPass);
  // A direct write is checked where no entry sets the knob, and converted.
  cfg::set("TAG_EPOCHS", Value("3"));
  cfg::set("POLY_SEG_MASK_THICKNESS", Value(-1));
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::checked_overrides({}); }),
            "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1");
  EXPECT_EQ(applied(cfg::checked_overrides({{"POLY_SEG_MASK_THICKNESS", Value(3)}})),
            "POLY_SEG_MASK_THICKNESS=int 3, TAG_EPOCHS=int 3");
  // The typed reads take the same road.
  EXPECT_EQ(cfg::get_int("TAG_EPOCHS"), 3);
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::get_int("POLY_SEG_MASK_THICKNESS"); }),
            "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1");
  EXPECT_THROW(cfg::get_int("DEVICE"), orvane::TypeError);  // a text is no int
  // None held by the store is a value no knob takes (in an entry it means "not given").
  cfg::set("POLY_SEG_MASK_THICKNESS", Value(3));
  cfg::set("YOLO_LR", Value());
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::checked_overrides({}); }),
            "YOLO_LR must be a finite number above 0, got None");
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::get_float("YOLO_LR"); }),
            "YOLO_LR must be a finite number above 0, got None");
}

TEST_F(KnobLimits, AVariableOfTheWrongKindIsRefusedUnlessTheRunSetsItsKnob) {
  struct Case {
    const char* var;
    const char* text;
    const char* key;  // an entry of a run that sets the knob
    Value value;
    std::string refusal;
  };
  const Case cases[] = {
      {"KP_SEG_INPUT_SIZE", "64x", "kp_seg_input_size", 64,
       "environment variable KP_SEG_INPUT_SIZE: KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, "
       "got '64x'"},
      {"YOLO_EPOCHS", "", "YOLO_EPOCHS", 1,
       "environment variable YOLO_EPOCHS: YOLO_EPOCHS must be a whole number from 1 to 1000000, got ''"},
      {"TRAIN_TAG", "enable", "train_tag", false,
       "environment variable TRAIN_TAG: TRAIN_TAG must be True or False (or true/false, yes/no, on/off, 1/0 in any "
       "letter case), got 'enable'"},
      {"TAG_NEG_RATIO", "abc", "TAG_NEG_RATIO", "0.5",
       "environment variable TAG_NEG_RATIO: TAG_NEG_RATIO must be a finite number, got 'abc'"},
      {"POLYGON_USE_SEG", "sometimes", "POLYGON_USE_SEG", "auto",
       "environment variable POLYGON_USE_SEG: POLYGON_USE_SEG must be one of ['auto', 'true', 'false', '1', '0', "
       "'yes', 'no', 'on', 'off'], got 'sometimes'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    SetUp();
    ::setenv(c.var, c.text, 1);
    // The store is made; that knob cannot be read, the others can.
    EXPECT_EQ(cfg::get_int("RANDOM_SEED"), 42);
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { cfg::get(c.var); }), c.refusal);
    EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::list(); }), c.refusal);
    EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::checked_overrides({}); }), c.refusal);
    // A run that sets the knob never reads the variable; a write replaces it.
    const cfg::Overrides sets_it = {{c.key, c.value}};
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { cfg::checked_overrides(sets_it); }), kPass);
    cfg::apply_overrides(std::nullopt, std::nullopt, std::nullopt, cfg::checked_overrides(sets_it));
    EXPECT_EQ(typed_text(cfg::get(c.var)), typed_text(cfg::knob_value(c.var, c.value)));
    EXPECT_EQ(cfg::list().size(), 99u);
  }
}

}  // namespace
