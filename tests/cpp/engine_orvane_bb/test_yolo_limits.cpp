// The YOLO heads refuse an image size or validation share no head can train
// with by the knob's own bound and name, not the detector's wider one.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "error_message.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_bb/yolo_head.h"

namespace {

using orvane::Value;

TEST(YoloLimits, SizeAndShareAreCheckedWhenTheOptionsAreRead) {
  struct Case {
    const char* knob;
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {"INPUT_SIZE", 8192, "<no error>"},
      // Within the detector's own bound, but past what prediction accepts.
      {"INPUT_SIZE", 10000, "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 10000"},
      {"INPUT_SIZE", 100000, "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000"},
      {"INPUT_SIZE", 0, "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 0"},
      {"VAL_RATIO", 1, "VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
  };
  orvane::orvane_bb::YoloHead polygon = orvane::orvane_bb::bbox_head();
  polygon.polygon = true;
  const orvane::orvane_bb::YoloHead* heads[] = {&orvane::orvane_bb::bbox_head(), &polygon};
  for (const orvane::orvane_bb::YoloHead* head : heads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(head->polygon ? "polygon " : "bbox ") + c.knob);
      orvane::config::reset_for_testing();
      orvane::config::set(c.knob, c.value);
      EXPECT_EQ(test_errors::message_of<orvane::ValueError>([&] { orvane::orvane_bb::read_yolo_options(*head); }),
                c.message);
    }
  }
  orvane::config::reset_for_testing();
}

}  // namespace
