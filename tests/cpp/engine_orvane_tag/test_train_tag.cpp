// The tag trainer end to end on tiny generated images, its files and log,
// the refusals before training, and its small numeric rules.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "detector/one_sample_batch.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_tag/train_tag.h"
#include "orvane_engine/orvane_tag/train_tag_detail.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/models/models.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_values.h"
#include "weights/weights_file.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

using test_files::read_file;
using test_values::keys;

class TrainTagTest : public testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_testing();
    config::apply_overrides(std::nullopt, dir.str("images"), dir.str("run"), {});
    fs::create_directories(dir.str("images"));
    set("TAG_EPOCHS", 1);
    set("TAG_BATCH_SIZE", 2);
    // 64 px leaves the last stage 2 x 2, so a final batch of one image still
    // has more than one value per channel for batch norm.
    set("INPUT_SIZE", 64);
    set("NUM_WORKERS", 2);
    set("TAG_PRETRAINED", false);
    set("DEVICE", "cpu");
  }
  void TearDown() override { config::reset_for_testing(); }

  static void set(const char* knob, Value v) { config::set(knob, std::move(v)); }

  // 64 px images: "red" ones reddish, "blue" ones bluish, untagged grey.
  std::vector<data::ImageRecord> make_images(int red, int blue, int untagged) {
    std::vector<data::ImageRecord> out;
    auto add = [&](const std::string& name, cv::Scalar bgr, std::vector<std::string> tags) {
      cv::Mat img(64, 64, CV_8UC3, bgr);
      cv::randn(img, bgr, cv::Scalar(20, 20, 20));
      cv::imwrite(dir.str("images/" + name), img);
      data::ImageRecord r;
      r.id = name;
      r.name = name;
      r.width = r.height = 64;
      for (auto& t : tags) r.tags.push_back({t});
      out.push_back(r);
    };
    for (int i = 0; i < red; ++i) add("red" + std::to_string(i) + ".png", {40, 40, 200}, {"red"});
    for (int i = 0; i < blue; ++i) add("blue" + std::to_string(i) + ".jpg", {200, 40, 40}, {"blue"});
    for (int i = 0; i < untagged; ++i) add("bg" + std::to_string(i) + ".png", {128, 128, 128}, {});
    return out;
  }

  std::string tag_dir() const { return config::get_str("TAG_SAVE_DIR"); }

  TempDir dir;
  std::vector<std::string> lines;
  LogFn log = [this](const std::string& l) { lines.push_back(l); };
};

TEST_F(TrainTagTest, OneEpochWritesEveryFile) {
  set("TAG_CHECKPOINT_EVERY", 1);
  set("TAG_PER_CLASS_THRESH", true);
  const auto images = make_images(4, 4, 6);
  const std::optional<std::string> best = orvane_tag::train(images, log);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(*best, tag_dir() + "/best.pt");

  // Sidecar: compact JSON, no trailing newline.
  EXPECT_EQ(read_file(tag_dir() + "/tag_names.json"), "[\"blue\", \"red\"]");

  const std::string csv = read_file(tag_dir() + "/train_log.csv");
  EXPECT_TRUE(std::regex_match(csv, std::regex("epoch,train_loss,val_loss,val_f1,epoch_time\r\n"
                                               "1,\\d+\\.\\d{6},\\d+\\.\\d{6},[01]\\.\\d{4},\\d+\\.\\d\r\n")))
      << csv;

  const Value ckpt = weights::load(*best);
  EXPECT_EQ(keys(ckpt), (std::vector<std::string>{"epoch", "model_state_dict", "tag_names", "input_size", "val_loss",
                                                  "val_f1", "thresholds"}));
  const Dict& d = ckpt.as<Dict>();
  EXPECT_EQ(d.find("epoch")->as<int64_t>(), 1);
  EXPECT_EQ(d.find("input_size")->as<int64_t>(), 64);
  EXPECT_EQ(d.find("tag_names")->as<List>().items.size(), 2u);
  EXPECT_EQ(d.find("thresholds")->as<List>().items.size(), 2u);
  const double f1 = d.find("val_f1")->as<double>();
  EXPECT_GE(f1, 0.0);
  EXPECT_LE(f1, 1.0);
  std::vector<std::string> want_keys;
  for (const auto& [k, _] : models::state_dict(*models::TagClassifier(2, false))) want_keys.push_back(k);
  EXPECT_EQ(keys(*d.find("model_state_dict")), want_keys);
  EXPECT_TRUE(d.find("model_state_dict")->as<Dict>().ordered_dict);

  const Value periodic = weights::load(tag_dir() + "/checkpoint_ep1.pt");
  EXPECT_EQ(keys(periodic), (std::vector<std::string>{"epoch", "model_state_dict", "tag_names", "input_size"}));

  // 8 tagged, 0.3 x 8 = 2.4 -> 2 negatives.
  ASSERT_GE(lines.size(), 12u);
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "\u2500";
  EXPECT_EQ(lines[0], "\n" + rule);
  EXPECT_EQ(lines[1], "  TAG MODEL \u2014 EfficientNet-B0 Multi-label");
  EXPECT_EQ(lines[2], rule);
  EXPECT_EQ(lines[3], "  Tags found  : ['blue', 'red']");
  EXPECT_EQ(lines[4], "  Samples       : 8 tagged + 2 background (negatives)");
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("  Train samples : \\d+ \\| Val samples: \\d+"))) << lines[5];
  EXPECT_EQ(lines[6], "  Num tags      : 2");
  EXPECT_TRUE(std::regex_match(lines[7], std::regex("  Parameters    : \\d+\\.\\dM"))) << lines[7];
  const size_t n = lines.size();
  EXPECT_TRUE(std::regex_match(
      lines[n - 4], std::regex("  Epoch    1/1 \\| train \\d+\\.\\d{4} \\| val \\d+\\.\\d{4} \\| F1 \\d+\\.\\d% \\| \\d+\\.\\ds")))
      << lines[n - 4];
  EXPECT_TRUE(std::regex_match(lines[n - 3], std::regex("\n  Tag training complete \\| Time: \\d+:\\d\\d:\\d\\d"))) << lines[n - 3];
  EXPECT_EQ(lines[n - 2], "  Best model \u2192 " + *best);
  EXPECT_EQ(lines[n - 1], "  Tag names  \u2192 " + tag_dir() + "/tag_names.json");

  // The run folder serves the inference model as it is.
  model::OrvaneModel model(config::get_str("SAVE_DIR"));
  EXPECT_EQ(model.tasks(), (std::vector<std::string>{"tag"}));
}

TEST_F(TrainTagTest, PeriodicAndThresholdsFollowTheirKnobs) {
  set("TAG_EPOCHS", 2);
  set("TAG_CHECKPOINT_EVERY", 2);
  set("NUM_WORKERS", 0);
  const auto images = make_images(2, 2, 0);
  ASSERT_TRUE(orvane_tag::train(images, log).has_value());
  EXPECT_FALSE(fs::exists(tag_dir() + "/checkpoint_ep1.pt"));
  EXPECT_TRUE(fs::exists(tag_dir() + "/checkpoint_ep2.pt"));
  EXPECT_FALSE(weights::load(tag_dir() + "/best.pt").as<Dict>().contains("thresholds"));
  const std::string csv = read_file(tag_dir() + "/train_log.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
  // Epoch lines for epoch 1 and every tenth only.
  int epoch_lines = 0;
  for (const auto& l : lines) epoch_lines += l.rfind("  Epoch ", 0) == 0;
  EXPECT_EQ(epoch_lines, 1);
}

TEST_F(TrainTagTest, LastBatchOfOneSampleIsLeftOutAt32Pixels) {
  // At 32 px the last stage is 1 x 1: batch norm refuses a batch of one
  // image, which three training samples in batches of two leave over.
  set("INPUT_SIZE", 32);
  set("TAG_EPOCHS", 2);
  set("NUM_WORKERS", 0);
  const auto images = make_images(2, 2, 0);
  const std::optional<std::string> best = orvane_tag::train(images, log);
  ASSERT_TRUE(best.has_value());
  EXPECT_TRUE(fs::exists(*best));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "  Train samples : 3 | Val samples: 1") != lines.end());
  // Said once for the head, though both epochs leave the batch out.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), detector::kOneSampleBatchSkipped), 1);
  const std::string csv = read_file(tag_dir() + "/train_log.csv");
  EXPECT_TRUE(std::regex_search(csv, std::regex("\r\n2,\\d+\\.\\d{6},"))) << csv;
}

TEST_F(TrainTagTest, KnobsAreReadOnceWhenTrainingStarts) {
  // Knobs changed while the network is being built (after the start) leave
  // this training as it was: no periodic checkpoint, no thresholds.
  set("TAG_CHECKPOINT_EVERY", 10);
  set("TAG_PER_CLASS_THRESH", false);
  set("NUM_WORKERS", 0);
  const auto images = make_images(2, 2, 0);
  const auto best = orvane_tag::detail::train_with(
      images, log, [](const std::vector<std::string>& names, bool pretrained, const std::string&, const LogFn&) {
        config::set("TAG_CHECKPOINT_EVERY", 1);
        config::set("TAG_PER_CLASS_THRESH", true);
        return models::TagClassifier(static_cast<int64_t>(names.size()), pretrained);
      });
  ASSERT_TRUE(best.has_value());
  EXPECT_FALSE(fs::exists(tag_dir() + "/checkpoint_ep1.pt"));
  EXPECT_FALSE(weights::load(*best).as<Dict>().contains("thresholds"));
}

TEST_F(TrainTagTest, NoTagsSkipsTheHead) {
  const auto images = make_images(0, 0, 3);
  EXPECT_EQ(orvane_tag::train(images, log), std::nullopt);
  EXPECT_EQ(lines.back(), "  No tags found \u2014 skipping tag model.");
  EXPECT_EQ(lines[lines.size() - 2], "  Tags found  : []");
  EXPECT_TRUE(fs::is_directory(tag_dir()));
  EXPECT_TRUE(fs::is_empty(tag_dir()));
}

TEST_F(TrainTagTest, AnImageDecodedInOneChannelTrains) {
  // OpenCV's PFM reader gives a grey image one channel even for a colour
  // read; here under the name of a PNG.
  set("NUM_WORKERS", 0);
  const auto images = make_images(2, 2, 0);
  test_files::write_file(dir.str("images/red1.png"), read_file(ORVANE_TEST_FIXTURES "/image_headers/decoded/cv_grey.pfm"));
  const std::optional<std::string> best = orvane_tag::train(images, log);
  ASSERT_TRUE(best.has_value());
  EXPECT_TRUE(fs::exists(*best));
}

TEST_F(TrainTagTest, AnImageThatDoesNotDecodeIsNamedWithTheReason) {
  set("NUM_WORKERS", 0);
  const auto images = make_images(2, 2, 0);
  // Its header is whole, its pixel data cut short.
  const std::string path = dir.str("images/red1.png");
  const std::string png = read_file(path);
  test_files::write_file(path, png.substr(0, png.size() / 2));
  try {
    orvane_tag::train(images, log);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot identify image file '" + path + "': its image data cannot be decoded");
  }
}

TEST_F(TrainTagTest, RefusesBeforeTraining) {
  struct Case {
    const char* knob;
    Value value;
    int red;
    std::string message;
  };
  const Case cases[] = {
      // The knobs' own limits, as the run's check states them.
      {"TAG_EPOCHS", Value(0), 3, "TAG_EPOCHS must be a whole number from 1 to 1000000, got 0"},
      {"TAG_CHECKPOINT_EVERY", Value(0), 3, "TAG_CHECKPOINT_EVERY must be a whole number of at least 1, got 0"},
      {"TAG_BATCH_SIZE", Value(0), 3, "TAG_BATCH_SIZE must be a whole number of at least 1, got 0"},
      {"TAG_LR", Value("fast"), 3, "TAG_LR must be a finite number above 0, got 'fast'"},
      {"PIXEL_MEAN", Value(orvane::List{{Value(0.5), Value(0.5)}}), 3,
       "PIXEL_MEAN must be a list of 3 finite numbers, such as [0.5,0.5,0.5], got [0.5, 0.5]"},
      // One tagged image and no background: the split leaves training empty.
      {"TAG_NEG_RATIO", Value(0.3), 1,
       "Tag training needs at least one training and one validation sample; the split gave 0 training and 1 "
       "validation sample(s). Add tagged or background images."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.knob);
    SetUp();
    set(c.knob, c.value);
    const auto images = make_images(c.red, 0, 0);
    try {
      orvane_tag::train(images, log);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(tag_dir() + "/best.pt"));
    EXPECT_FALSE(fs::exists(tag_dir() + "/train_log.csv"));
    EXPECT_FALSE(fs::exists(tag_dir() + "/tag_names.json"));
  }
}

TEST(TagRules, PositiveWeights) {
  auto rows = [](int n, int with_tag) {
    std::vector<std::vector<float>> out(static_cast<size_t>(n), std::vector<float>{0.0f});
    for (int i = 0; i < with_tag; ++i) out[static_cast<size_t>(i)][0] = 1.0f;
    return out;
  };
  struct Case {
    int n, with_tag;
    double max;
    float want;
  };
  const Case cases[] = {
      {100, 5, 10.0, 10.0f},  // 19 clamped down
      {100, 50, 10.0, 1.0f},
      {100, 80, 10.0, 1.0f},  // 0.25 raised to 1
      {100, 0, 10.0, 10.0f},  // 100 clamped down
      {4, 0, 10.0, 4.0f},
      {100, 20, 10.0, 4.0f},
      {100, 5, 0.5, 0.5f},  // a maximum below 1 wins, as the clamp orders its bounds
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(orvane_tag::detail::positive_weights(rows(c.n, c.with_tag), 1, c.max)[0], c.want)
        << c.n << " samples, " << c.with_tag << " tagged";
  }
}

TEST(TagRules, ImprovementAndMicroF1) {
  using orvane_tag::detail::improves;
  EXPECT_TRUE(improves(0.0, 5.0, -1.0, INFINITY));  // the first epoch always
  EXPECT_TRUE(improves(0.0, NAN, -1.0, INFINITY));
  EXPECT_TRUE(improves(0.6, 0.4, 0.6, 0.5));         // equal F1, lower loss
  EXPECT_FALSE(improves(0.6, 0.5, 0.6, 0.5));        // equal F1, equal loss
  EXPECT_FALSE(improves(0.6, 0.7, 0.6, 0.5));
  EXPECT_FALSE(improves(0.5, 0.01, 0.6, 0.5));       // lower F1, whatever the loss

  using orvane_tag::detail::micro_f1;
  EXPECT_EQ(micro_f1({0, 0, 0, 0}, {1, 0, 1, 0}), 0.0);
  EXPECT_EQ(micro_f1({1, 0, 1, 0}, {1, 0, 1, 0}), 1.0);
  EXPECT_DOUBLE_EQ(micro_f1({1, 1, 0, 0}, {1, 0, 1, 0}), 0.5);
  EXPECT_EQ(micro_f1({}, {}), 0.0);
}

}  // namespace
