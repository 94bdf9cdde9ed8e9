// The limits of the image sizes, mask shapes and validation share, and the
// kinds of every other number, flag and choice: which values pass, and the
// one line that refuses the others.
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
using orvane::List;
using orvane::Value;
using orvane::ValueError;

class KnobLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"INPUT_SIZE", "KP_SEG_INPUT_SIZE", "POLY_SEG_INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE", "POLYGON_USE_SEG"}) {
      ::unsetenv(n);
    }
    cfg::reset_for_testing();
  }
  void TearDown() override { cfg::reset_for_testing(); }
};

const std::string kPass = "<no error>";

std::string check(const char* knob, const Value& v, const char* name = "") {
  return test_errors::message_of<ValueError>([&] { cfg::check_knob_value(knob, v, name); });
}

TEST_F(KnobLimits, ValuesAtAndPastEachLimit) {
  const std::string sizes = " must be a whole number of pixels from 1 to 8192, got ";
  struct Case {
    const char* knob;
    Value value;
    std::string expected;  // the message, or kPass
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"INPUT_SIZE", 640, kPass},
      {"INPUT_SIZE", 1, kPass},
      {"INPUT_SIZE", 8192, kPass},
      {"INPUT_SIZE", 8193, "INPUT_SIZE" + sizes + "8193"},
      {"INPUT_SIZE", 0, "INPUT_SIZE" + sizes + "0"},
      {"INPUT_SIZE", -640, "INPUT_SIZE" + sizes + "-640"},
      {"INPUT_SIZE", false, "INPUT_SIZE" + sizes + "False"},
      {"INPUT_SIZE", 1e300, "INPUT_SIZE" + sizes + "1e+300"},
      {"INPUT_SIZE", 640.0, kPass},
      {"INPUT_SIZE", "100000", "INPUT_SIZE" + sizes + "'100000'"},  // int() of a text, as the heads read it
      {"KP_SEG_INPUT_SIZE", 100000, "KP_SEG_INPUT_SIZE" + sizes + "100000"},
      {"POLY_SEG_INPUT_SIZE", 0, "POLY_SEG_INPUT_SIZE" + sizes + "0"},
      {"POLYGON_SEG_INPUT_SIZE", std::numeric_limits<int64_t>::max(),
       "POLYGON_SEG_INPUT_SIZE" + sizes + "9223372036854775807"},
      {"KP_SEG_DISK_RADIUS", 0, kPass},
      {"KP_SEG_DISK_RADIUS", 8192, kPass},
      {"KP_SEG_DISK_RADIUS", -5, "KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"},
      {"KP_SEG_DISK_RADIUS", 1 << 30,
       "KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got 1073741824"},
      {"POLY_SEG_MASK_THICKNESS", 1, kPass},
      {"POLY_SEG_MASK_THICKNESS", -1,
       "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1"},
      {"POLY_SEG_MASK_THICKNESS", 0, "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got 0"},
      {"VAL_RATIO", 0.2, kPass},
      {"VAL_RATIO", 0, kPass},
      {"VAL_RATIO", 0.999, kPass},
      {"VAL_RATIO", 1, "VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
      {"VAL_RATIO", 1.0, "VAL_RATIO must be a number from 0 up to, not including, 1, got 1.0"},
      {"VAL_RATIO", -0.1, "VAL_RATIO must be a number from 0 up to, not including, 1, got -0.1"},
      {"VAL_RATIO", nan, "VAL_RATIO must be a number from 0 up to, not including, 1, got nan"},
      {"VAL_RATIO", "1", "VAL_RATIO must be a number from 0 up to, not including, 1, got '1'"},
      // A text that stands for no number is refused as a number out of range is.
      {"INPUT_SIZE", "big", "INPUT_SIZE" + sizes + "'big'"},
      {"INPUT_SIZE", "64x", "INPUT_SIZE" + sizes + "'64x'"},
      {"INPUT_SIZE", "64", kPass},
      {"INPUT_SIZE", Value(), kPass},
      {"INPUT_SIZE", List{{Value(320), Value(640)}}, kPass},  // the detector's list of sides
      {"INPUT_SIZE", List{{Value(320), Value(100000)}}, "INPUT_SIZE" + sizes + "[320, 100000]"},
      {"VAL_RATIO", "most", "VAL_RATIO must be a number from 0 up to, not including, 1, got 'most'"},
      {"VAL_RATIO", "0.25", kPass},
      // A knob without limits.
      {"YOLO_EPOCHS", -3, kPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.knob, c.value), c.expected) << c.knob << " " << orvane::pytext::repr(c.value);
  }
}

TEST_F(KnobLimits, EveryKnobOfAKindRefusesValuesOfAnother) {
  struct Case {
    const char* knob;
    Value value;
    std::string expected;  // the message, or kPass
  };
  const std::string optimizers = " must be one of ['auto', 'SGD', 'AdamW', 'Adam'], got ";
  const std::string polygon_seg =
      "POLYGON_USE_SEG must be one of ['auto', 'true', 'false', '1', '0', 'yes', 'no', 'on', 'off'], got ";
  const Case cases[] = {
      // Whole numbers: int() of the value, as the trainers read them.
      {"YOLO_EPOCHS", 3, kPass},
      {"YOLO_EPOCHS", "3", kPass},
      {"YOLO_EPOCHS", 3.0, kPass},
      {"YOLO_EPOCHS", 2.5, "YOLO_EPOCHS must be a whole number, got 2.5"},  // int() would cut it to 2
      {"RANDOM_SEED", std::numeric_limits<double>::infinity(), "RANDOM_SEED must be a whole number, got inf"},
      {"YOLO_EPOCHS", "3.5", "YOLO_EPOCHS must be a whole number, got '3.5'"},
      {"YOLO_EPOCHS", "three", "YOLO_EPOCHS must be a whole number, got 'three'"},
      {"TAG_BATCH_SIZE", "", "TAG_BATCH_SIZE must be a whole number, got ''"},
      {"RANDOM_SEED", std::nan(""), "RANDOM_SEED must be a whole number, got nan"},
      {"KP_SEG_CHECKPOINT_EVERY", List{{Value("x")}}, "KP_SEG_CHECKPOINT_EVERY must be a whole number, got ['x']"},
      // Numbers: float() of the value.
      {"YOLO_LR", "0.005", kPass},
      {"YOLO_LR", 1, kPass},
      {"YOLO_LR", "1e-3x", "YOLO_LR must be a number, got '1e-3x'"},
      {"TAG_NEG_RATIO", "many", "TAG_NEG_RATIO must be a number, got 'many'"},
      {"YOLO_MOSAIC", 0.5, kPass},  // a share, though its default is whole
      {"POLYGON_SEG_MIN_AREA", 12.5, kPass},
      {"KP_SEG_THRESH", orvane::Dict{}, "KP_SEG_THRESH must be a number, got {}"},
      // Flags: a text would be true whatever it says.
      {"TRAIN_TAG", false, kPass},
      {"TRAIN_TAG", 0, kPass},
      {"TRAIN_TAG", "no", "TRAIN_TAG must be True or False, got 'no'"},
      {"TRAIN_TAG", "false", "TRAIN_TAG must be True or False, got 'false'"},
      {"YOLO_AMP", 2, "YOLO_AMP must be True or False, got 2"},
      {"TAG_PRETRAINED", 0.0, "TAG_PRETRAINED must be True or False, got 0.0"},
      // Choices.
      {"YOLO_OPTIMIZER", "SGD", kPass},
      {"YOLO_OPTIMIZER", "sgd", "YOLO_OPTIMIZER" + optimizers + "'sgd'"},
      {"YOLO_OPTIMIZER", 1, "YOLO_OPTIMIZER" + optimizers + "1"},
      {"POLYGON_USE_SEG", " Auto ", kPass},  // read stripped, in lower case
      {"POLYGON_USE_SEG", true, kPass},
      {"POLYGON_USE_SEG", "ture", polygon_seg + "'ture'"},
      // Texts and lists of any kind are their readers' to refuse.
      {"DEVICE", "cpu", kPass},
      {"PIXEL_MEAN", "x", kPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.knob, c.value), c.expected) << c.knob << " " << orvane::pytext::repr(c.value);
  }
}

TEST_F(KnobLimits, EveryDefaultPasses) {
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::check_knob_values({}); }), kPass);
  for (const std::string& knob : cfg::knob_names()) {
    EXPECT_EQ(check(knob.c_str(), cfg::get(knob)), kPass) << knob;
  }
}

TEST_F(KnobLimits, AnOptionIsNamedAsGiven) {
  EXPECT_EQ(check("INPUT_SIZE", 0, "--imgsz"), "--imgsz must be a whole number of pixels from 1 to 8192, got 0");
  EXPECT_EQ(check("INPUT_SIZE", Value(), "--imgsz"), kPass);  // not given
}

TEST_F(KnobLimits, PendingOverridesAreCheckedAsTheyWillApply) {
  struct Case {
    const char* what;
    cfg::Overrides pending;
    std::string expected;
  };
  const Case cases[] = {
      {"defaults", {}, kPass},
      {"any case", {{"kp_seg_input_size", Value(100000)}},
       "KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000"},
      {"the later entry wins", {{"INPUT_SIZE", Value(0)}, {"input_size", Value(640)}}, kPass},
      {"None leaves the knob", {{"VAL_RATIO", Value()}}, kPass},
      {"the earlier value stands under None",
       {{"VAL_RATIO", Value(1)}, {"VAL_RATIO", Value()}},
       "VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
      {"unknown keys pass", {{"INPUT_SIZES", Value(0)}}, kPass},
      {"a wrong kind", {{"train_bbox", Value("yes")}}, "TRAIN_BBOX must be True or False, got 'yes'"},
      {"the later entry wins over a wrong kind", {{"YOLO_LR", Value("fast")}, {"YOLO_LR", Value(0.1)}}, kPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { cfg::check_knob_values(c.pending); }), c.expected)
        << c.what;
  }
  // The store's own value counts where no entry names the knob.
  cfg::set("POLY_SEG_MASK_THICKNESS", Value(-1));
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::check_knob_values({}); }),
            "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1");
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::get_checked("POLY_SEG_MASK_THICKNESS"); }),
            "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1");
  EXPECT_EQ(orvane::pytext::repr(cfg::get_checked("KP_SEG_DISK_RADIUS")), "6");
}

TEST_F(KnobLimits, AnEnvironmentChoiceIsChecked) {
  ::setenv("POLYGON_USE_SEG", "sometimes", 1);
  cfg::reset_for_testing();
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::check_knob_values({}); }),
            "POLYGON_USE_SEG must be one of ['auto', 'true', 'false', '1', '0', 'yes', 'no', 'on', 'off'], got "
            "'sometimes'");
  ::unsetenv("POLYGON_USE_SEG");
}

TEST_F(KnobLimits, AnEnvironmentSizeIsChecked) {
  ::setenv("KP_SEG_INPUT_SIZE", "100000", 1);
  cfg::reset_for_testing();
  EXPECT_EQ(test_errors::message_of<ValueError>([] { cfg::check_knob_values({}); }),
            "KP_SEG_INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000");
  ::unsetenv("KP_SEG_INPUT_SIZE");
}

}  // namespace
