// The tag trainer refuses an input size or validation share it cannot train
// with, in one line naming the knob, before it writes anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_tag/train_tag.h"
#include "temp_dir.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

TEST(TagLimits, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* knob;
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {"INPUT_SIZE", 100000, "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 100000"},
      {"INPUT_SIZE", 0, "INPUT_SIZE must be a whole number of pixels from 1 to 8192, got 0"},
      {"VAL_RATIO", 1, "VAL_RATIO must be a number from 0 up to, not including, 1, got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    TempDir dir;
    config::reset_for_testing();
    config::apply_overrides(std::nullopt, dir.str("images"), dir.str("run"), {});
    config::set("TAG_PRETRAINED", false);
    config::set(c.knob, c.value);
    // Records of images nobody wrote: the refusal comes before any is read.
    std::vector<data::ImageRecord> records(4);
    for (size_t i = 0; i < records.size(); ++i) {
      records[i].id = records[i].name = "img" + std::to_string(i) + ".png";
      records[i].tags.push_back({i % 2 ? "day" : "night"});
    }
    try {
      orvane_tag::train(records, [](const std::string&) {});
      ADD_FAILURE() << "no refusal";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(config::get_str("TAG_SAVE_DIR")));
  }
  config::reset_for_testing();
}

}  // namespace
