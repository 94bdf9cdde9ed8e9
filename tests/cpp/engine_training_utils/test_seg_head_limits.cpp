// Each segmentation head refuses an input size, mask shape or validation
// share it cannot train with, in one line naming the knob, before it writes
// anything or builds a network.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "temp_dir.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

using SegTrain = std::function<std::string(const std::vector<data::ImageRecord>&, const LogFn&,
                                           const std::optional<std::vector<std::string>>&)>;

// The configuration is state shared by the whole process, so it is reset before and after each
// test. Otherwise a knob set here would leak into other tests. The image and run folders point
// into a temporary directory.
class SegHeadLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_testing();
    config::apply_overrides(std::nullopt, dir.str("images"), dir.str("run"), {});
    for (const std::string p : {"KP_SEG", "POLYGON_SEG", "POLY_SEG"}) config::set(p + "_PRETRAINED", false);
    // Two records that name images nobody wrote: a refused knob must stop
    // the head before any image is read.
    for (int i = 0; i < 2; ++i) {
      data::ImageRecord r;
      r.id = std::to_string(i);
      r.name = "img" + std::to_string(i) + ".png";
      // Each record carries all three kinds of annotation under "car", so the same two records
      // suit each head and a refusal cannot come from missing targets.
      r.keypoints.push_back({"car", 4, 4});
      r.polygons.push_back({"car", {{1, 1}, {6, 1}, {6, 6}}});
      r.polylines.push_back({"car", {{1, 1}, {6, 6}}});
      records.push_back(r);
    }
  }
  void TearDown() override { config::reset_for_testing(); }

  TempDir dir;
  std::vector<data::ImageRecord> records;
  std::vector<std::string> lines;
  LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

// Runs each head with one bad knob and expects a ValueError with the exact message, no output
// folder and no log line.
TEST_F(SegHeadLimits, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* head;
    SegTrain train;
    const char* folder;
    const char* knob;
    Value value;
    std::string message;
  };
  // Shared by the three input sizes, which have the same range. The disk radius also accepts 0 and
  // so spells out its own message.
  const std::string sizes = " must be a whole number of pixels from 1 to 8192, got ";
  // The values lie outside the range on either side. For VAL_RATIO the upper end is excluded, so
  // 1.0 itself is refused.
  const Case cases[] = {
      {"keypoint", orvane_keypoint::train, "orvane_keypoint", "KP_SEG_DISK_RADIUS", -5,
       "KP_SEG_DISK_RADIUS must be a whole number of pixels from 0 to 8192, got -5"},
      {"keypoint", orvane_keypoint::train, "orvane_keypoint", "KP_SEG_INPUT_SIZE", 100000,
       "KP_SEG_INPUT_SIZE" + sizes + "100000"},
      {"polyline", orvane_polyline::train, "orvane_polyline", "POLY_SEG_MASK_THICKNESS", -1,
       "POLY_SEG_MASK_THICKNESS must be a whole number of pixels from 1 to 8192, got -1"},
      {"polyline", orvane_polyline::train, "orvane_polyline", "POLY_SEG_INPUT_SIZE", 0,
       "POLY_SEG_INPUT_SIZE" + sizes + "0"},
      {"polygon", orvane_polygon_seg::train, "orvane_polygon", "POLYGON_SEG_INPUT_SIZE", 100000,
       "POLYGON_SEG_INPUT_SIZE" + sizes + "100000"},
      {"polygon", orvane_polygon_seg::train, "orvane_polygon", "VAL_RATIO", 1.0,
       "VAL_RATIO must be a number from 0 up to, not including, 1, got 1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head) + " " + c.knob);
    // The old value goes back at the end of the round. If KP_SEG_DISK_RADIUS stayed at -5, the
    // next keypoint case could be refused for the radius instead of its input size.
    const Value before = config::get(c.knob);
    config::set(c.knob, c.value);
    lines.clear();
    try {
      c.train(records, log, std::vector<std::string>{"car"});
      ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(dir.str("run/") + c.folder));
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    config::set(c.knob, before);
  }
}

}  // namespace
