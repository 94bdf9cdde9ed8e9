// The YOLO head trainers end to end on tiny images: a first run trains the
// bbox and polygon heads from stock names, its bundle becomes the base of a
// second run with one class renamed and one added.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "common/errors.h"
#include "detector/one_sample_batch.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_bb/train_bbox.h"
#include "orvane_engine/orvane_bb/yolo_head.h"
#include "orvane_engine/orvane_polygon/train_polygon.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_infer/bundle/bundle.h"
#include "temp_dir.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = orvane::config;
using orvane::Value;
using orvane::data::ImageRecord;

// Matches whole lines only; a line that merely contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Six 48-pixel images, each with one square of `labels[i % n]` as a box and
// as a polygon.
std::vector<ImageRecord> make_images(const std::string& img_dir, const std::vector<std::string>& labels) {
  // File names are fixed, so a second call on the same folder overwrites img0.png to img5.png. The
  // tests use this to give the images new labels and to put a spoiled img2.png back.
  fs::create_directories(img_dir);
  std::vector<ImageRecord> out;
  for (int i = 0; i < 6; ++i) {
    // The square moves right and up but stays inside the image: from x 6 to 24 and y 20 to 38 for
    // i = 0, to x 26 to 44 and y 10 to 28 for i = 5.
    const int x = 6 + 4 * i, y = 20 - 2 * i, s = 18;
    cv::Mat img(48, 48, CV_8UC3, cv::Scalar(120, 120, 120));
    cv::rectangle(img, cv::Rect(x, y, s, s), cv::Scalar(30 + 40 * (i % 3), 200, 60), cv::FILLED);
    const std::string name = "img" + std::to_string(i) + ".png";
    cv::imwrite(img_dir + "/" + name, img);
    ImageRecord r;
    r.id = std::to_string(i);
    r.name = name;
    r.width = 48;
    r.height = 48;
    // Labels go round in turn: two labels get three images each, three labels get two each, and a
    // single one gets all six.
    const std::string& label = labels[static_cast<size_t>(i) % labels.size()];
    // The right and bottom edges are x + s and y + s, one past the last filled pixel, since
    // cv::Rect leaves those edges out.
    r.bboxes.push_back({label, double(x), double(y), double(x + s), double(y + s)});
    r.polygons.push_back({label, {{double(x), double(y)}, {double(x + s), double(y)}, {double(x + s), double(y + s)},
                                  {double(x), double(y + s)}}});
    out.push_back(std::move(r));
  }
  return out;
}

class YoloTrainers : public ::testing::Test {
 protected:
  // The environment and the config store belong to the process, so a value from the shell or an
  // earlier test would otherwise reach this one.
  void SetUp() override {
    unsetenv("ORVANE_BASE_BUNDLE_STRICT");
    cfg::reset_for_testing();
  }
  void TearDown() override { cfg::reset_for_testing(); }

  // Sets up the smallest useful run: one epoch on the CPU with no worker processes. Runs share the
  // images folder but write under their own `run` folder. A test that needs another value sets it
  // after this call, or the value given here would replace it.
  void configure(const std::string& run) {
    cfg::apply_overrides(std::nullopt, tmp.str("images"), tmp.str(run),
                         {{"YOLO_EPOCHS", Value(1)},
                          {"INPUT_SIZE", Value(64)},
                          {"YOLO_BATCH_SIZE", Value(2)},
                          {"NUM_WORKERS", Value(0)},
                          {"DEVICE", Value("cpu")},
                          {"YOLO_BBOX_MODEL_SIZE", Value("yolov8n.pt")},
                          {"YOLO_POLYGON_MODEL_SIZE", Value("yolov8n-seg.pt")}});
  }

  TempDir tmp;
  std::vector<std::string> lines;
  // Captures `this`, so every trainer call in a test appends to the same `lines`. Clear `lines`
  // between calls wherever lines are then checked by index.
  orvane::LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

// The stages build on each other: the weights of run1 are bundled and unpacked as the base of
// run2, and the strict stage trains into run2 again. Moving or dropping a stage breaks those after
// it.
TEST_F(YoloTrainers, TrainThenWarmStartFromTheBundle) {
  // ---- first run: stock names, no base bundle ----
  configure("run1");
  const auto images = make_images(tmp.str("images"), {"person", "car"});
  const std::string bb = orvane::orvane_bb::train(images, log);
  EXPECT_EQ(bb, tmp.str("run1/orvane_bb/train/weights/best.pt"));
  ASSERT_TRUE(fs::exists(bb));
  // The rule's character takes several bytes in UTF-8, so the string is built by appending it 50
  // times; the count-and-char constructor takes a single byte.
  const std::string rule = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\u2500";
    return s;
  }();
  // Stops the test here if the log is too short, because the checks below index `lines` directly.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "\n" + rule);
  EXPECT_EQ(lines[1], "  BBOX MODEL \u2014 yolov8n.pt");
  EXPECT_EQ(lines[2], rule);
  // The class list is sorted by name, not kept in the order of first use: the images start with
  // "person", yet "car" comes first.
  EXPECT_EQ(lines[3], "  Classes (2): ['car', 'person']");
  EXPECT_EQ(lines[4], "\n  Preparing YOLO bbox dataset...");
  EXPECT_EQ(lines[5], "\n  Loading yolov8n.pt...");
  EXPECT_EQ(lines[6], "  Starting training \u2014 1 epochs...");
  EXPECT_TRUE(has_line(lines, "ORVANE_EPOCH head=bbox epoch=1 total=1"));
  // rfind with position 0 tests for a prefix. The elapsed time differs from run to run, so only
  // its leading "0:0" is compared.
  EXPECT_EQ(lines[lines.size() - 2].rfind("\n  Bbox training complete | Time: 0:0", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "  Best model \u2192 " + bb);
  // Without a base bundle no warm-start record is written; the second run checks for its presence.
  EXPECT_FALSE(fs::exists(tmp.str("run1/orvane_bb/warm_start.json")));
  EXPECT_TRUE(fs::exists(tmp.str("run1/data/yolo_bbox/dataset.yaml")));

  lines.clear();
  const std::string poly = orvane::orvane_polygon::train(images, log);
  EXPECT_EQ(poly, tmp.str("run1/orvane_polygon/train/weights/best.pt"));
  ASSERT_TRUE(fs::exists(poly));
  EXPECT_EQ(lines.at(1), "  POLYGON MODEL \u2014 yolov8n-seg.pt");
  EXPECT_TRUE(has_line(lines, "ORVANE_EPOCH head=polygon epoch=1 total=1"));

  orvane::bundle::WriteOptions wo;
  wo.log_fn = [](const std::string&) {};
  const auto bundle = orvane::bundle::write_bundle(tmp.str("run1"), {{"bbox", bb}, {"polygon", poly}}, wo);
  // Must hold before the next line dereferences the result.
  ASSERT_TRUE(bundle);
  const std::string base = orvane::bundle::unpack_bundle(*bundle, tmp.str("base"));
  EXPECT_EQ(orvane::warm_start::heads_in(base), (std::vector<std::string>{"bbox", "polygon"}));

  // ---- second run: "person" renamed "pedestrian", "truck" added ----
  configure("run2");
  // The base is the unpacked folder, not the bundle file itself.
  cfg::set("_BASE_BUNDLE_DIR", Value(base));
  // Same files, new labels: two images each of "pedestrian", "car" and "truck".
  const auto images2 = make_images(tmp.str("images"), {"pedestrian", "car", "truck"});
  lines.clear();
  const std::string bb2 = orvane::orvane_bb::train(images2, log);
  ASSERT_TRUE(fs::exists(bb2));
  EXPECT_EQ(lines.at(5), "  Warm start   : bbox <- base bundle orvane_bb/train/weights/best.pt (yolov8n)");
  // Classes are matched by name alone, so a rename counts as one class dropped and one added. From
  // {car, person} to {car, pedestrian, truck} only "car" is kept.
  EXPECT_EQ(lines.at(6), "    classes    : kept 1, added ['pedestrian', 'truck'] (fresh class weights), dropped "
                         "['person'] - matched by name");
  // The weights loaded are bbox_init.pt under the base folder, not the stock file. The warm-start
  // messages move this line from index 5 in the first run to 8.
  EXPECT_EQ(lines.at(8), "\n  Loading " + base + "/_warm_start/bbox_init.pt...");
  const std::string rec = test_files::read_file(tmp.str("run2/orvane_bb/warm_start.json"));
  // Compares the serialized text, so indentation, line breaks and key order are part of what is
  // checked, not just the values.
  EXPECT_NE(rec.find("\"kept\": [\n      \"car\"\n    ],\n    \"added\": [\n      \"pedestrian\",\n      \"truck\"\n"
                     "    ],\n    \"removed\": [\n      \"person\"\n    ]"),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find("\"class_weights_carried\": true"), std::string::npos);
  EXPECT_NE(rec.find("\"class_remapped\": 6,\n    \"reset\": 0,\n    \"class_reset\": 0"), std::string::npos) << rec;

  lines.clear();
  orvane::orvane_polygon::train(images2, log);
  EXPECT_EQ(lines.at(5),
            "  Warm start   : polygon <- base bundle orvane_polygon/train/weights/best.pt (yolov8n-seg)");
  // Takes each head's save folder, so it has to follow both trainings of run2.
  const Value summary = Value(orvane::warm_start::summarize(
      {"bbox", "polygon"}, {{"bbox", tmp.str("run2/orvane_bb")}, {"polygon", tmp.str("run2/orvane_polygon")}}, true));
  EXPECT_EQ(summary.as<orvane::Dict>().find("polygon")->as<orvane::Dict>().find("init")->as<std::string>(),
            "base_bundle");

  // ---- strict: an incompatible configured size fails the head ----
  cfg::set("BASE_BUNDLE_STRICT", Value(true));
  // The base holds yolov8n, so asking for yolov8s makes the sizes disagree, which strict mode
  // turns into an error.
  cfg::set("YOLO_BBOX_MODEL_SIZE", Value("yolov8s.pt"));
  // The successful second run left a record in this folder. Unless it is removed first, the check
  // after the failure would find that old file and could not tell whether the failed run wrote
  // one.
  orvane::warm_start::clear_record(tmp.str("run2/orvane_bb"));
  try {
    orvane::orvane_bb::train(images2, log);
    FAIL() << "no error";
  } catch (const orvane::RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "bbox: can't warm-start from the base bundle \u2014 the base bundle's bbox model is yolov8n but this "
                 "run is configured for yolov8s.pt (YOLO_BBOX_MODEL_SIZE) - set YOLO_BBOX_MODEL_SIZE=yolov8n.pt to "
                 "warm-start it (BASE_BUNDLE_STRICT is on)");
  }
  EXPECT_FALSE(fs::exists(tmp.str("run2/orvane_bb/warm_start.json")));
}

TEST_F(YoloTrainers, LastBatchOfOneSampleIsLeftOutAndLoggedOnce) {
  // Five training images in batches of two leave a last batch of one, which
  // batch norm refuses at 32 px (the deepest maps are 1 x 1).
  configure("run");
  // Set after configure(), which would put the size back to 64.
  cfg::set("INPUT_SIZE", Value(32));
  const auto images = make_images(tmp.str("images"), {"car"});
  const std::string bb = orvane::orvane_bb::train(images, log);
  EXPECT_TRUE(fs::exists(bb));
  // Counts lines equal to the whole message; a second copy fails the test as surely as none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), orvane::detector::kOneSampleBatchSkipped), 1);
  EXPECT_EQ(lines.back(), "  Best model \u2192 " + bb);
}

TEST_F(YoloTrainers, AnImageThatIsNotReadIsNamedWithTheUsersFileAndTheReason) {
  // img2.png replaced by what the detector cannot read from the dataset
  // folder's copy.
  make_images(tmp.str("images"), {"car"});
  // Read while the file is still intact, since the loop overwrites it. The first half keeps the
  // PNG header with the image's size and loses pixel data.
  const std::string png = test_files::read_file(tmp.str("images/img2.png"));
  std::vector<uchar> larger;
  // 60 x 60 is 3600 pixels, above the limit of 3000, while the other images have 48 x 48 = 2304
  // and pass. Only img2.png can trigger the refusal.
  cv::imencode(".png", cv::Mat(60, 60, CV_8UC3, cv::Scalar(120, 120, 120)), larger);
  struct Case {
    const char* what;
    std::string bytes;
    const char* limit;  // ORVANE_MAX_IMAGE_PIXELS, or nullptr
    // `kind` also names the run folder, so it must differ between cases; otherwise copies left by
    // one case could be found by the next.
    std::string kind, lead, reason;
  };
  const Case cases[] = {
      {"pixel data cut short", png.substr(0, png.size() / 2), nullptr, "RuntimeError", "image not readable: ",
       "its image data cannot be decoded"},
      {"above the pixel limit", std::string(larger.begin(), larger.end()), "3000", "ValueError", "image ",
       "60 x 60 pixels, above the limit of 3000 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string run = std::string("run_") + c.kind;
    configure(run);
    // Rewrites all six images, undoing the damage of the previous case, so it must come before
    // img2.png is replaced.
    const auto images = make_images(tmp.str("images"), {"car"});
    const std::string original = tmp.str("images/img2.png");
    test_files::write_file(original, c.bytes);
    if (c.limit) setenv("ORVANE_MAX_IMAGE_PIXELS", c.limit, 1);
    try {
      orvane::orvane_bb::train(images, log);
      // ADD_FAILURE lets the loop go on, so the pixel limit is still unset below. FAIL would
      // return and leave it set for later tests.
      ADD_FAILURE() << "no error";
    } catch (const orvane::Error& e) {
      // The copy in the training or the validation part.
      std::string copy;
      // The split decides which part img2.png lands in, so both are searched for the path the
      // message should name.
      for (const char* part : {"train", "val"}) {
        const std::string p = tmp.str(run + "/data/yolo_bbox/" + part + "/images/img2.png");
        if (fs::exists(p)) copy = p;
      }
      // The two messages write the path differently: in quotes for the ValueError, bare for the
      // RuntimeError.
      const std::string named = c.kind == "ValueError" ? "'" + copy + "'" : copy;
      EXPECT_EQ(std::string(e.kind()), c.kind);
      EXPECT_EQ(std::string(e.what()), c.lead + named + " (the copy of '" + original + "'): " + c.reason);
    }
    unsetenv("ORVANE_MAX_IMAGE_PIXELS");
  }
}

TEST_F(YoloTrainers, AnImageWithTheLongestNameTrainsWithItsLabel) {
  // 255 bytes with a two-letter extension: the label's name, its stem and
  // ".txt", would pass the longest name; the copy's stem is cut so that both
  // fit, and the label is found by the copy's stem.
  configure("run");
  auto images = make_images(tmp.str("images"), {"car"});
  // 252 + 3 = 255 bytes, whereas the uncut stem with ".txt" would need 256.
  const std::string long_name = std::string(252, 'l') + ".sr";
  ASSERT_TRUE(cv::imwrite(tmp.str("images/" + long_name), cv::imread(tmp.str("images/img0.png"))));
  // The first record now names the long file. img0.png stays on disk, but no record refers to it.
  images[0].name = long_name;
  const std::string bb = orvane::orvane_bb::train(images, log);
  EXPECT_TRUE(fs::exists(bb));
  std::vector<std::string> found;
  for (const char* part : {"train", "val"}) {
    const std::string folder = tmp.str("run/data/yolo_bbox/") + part;
    for (const auto& e : fs::directory_iterator(folder + "/images")) {
      const fs::path copy = e.path().filename();
      // Skips the copies of the ordinary images, leaving only the one whose name was cut.
      if (copy.string().rfind("img", 0) == 0) continue;
      found.push_back(copy.string());
      const std::string label = test_files::read_file(folder + "/labels/" + copy.stem().string() + ".txt");
      // "car" is the only class, so its label line starts with index 0.
      EXPECT_EQ(label.rfind("0 ", 0), 0u) << label;
    }
  }
  ASSERT_EQ(found.size(), 1u);
  // The label sets the cut: 251 + 4 for ".txt" is exactly 255. Of the 251, 242 kept bytes and "~"
  // leave 8 for the hash.
  EXPECT_EQ(found[0].size(), 254u);  // 251 bytes of stem (242 kept, "~" and a hash) and ".sr"
  EXPECT_EQ(found[0].substr(0, 242), std::string(242, 'l'));
}

TEST(YoloOptions, ReadFromTheStoreAsTheDetectorTakesKeywordValues) {
  cfg::reset_for_testing();
  cfg::set("YOLO_EPOCHS", Value("3"));  // read in the knob's kind, as the run converts it
  cfg::set("INPUT_SIZE", Value(640.0));
  cfg::set("DEVICE", Value("0"));  // a device number
  cfg::set("YOLO_AMP", Value(false));
  cfg::set("YOLO_MOSAIC", Value(0.5));
  cfg::set("YOLO_OPTIMIZER", Value("SGD"));
  cfg::set("RANDOM_SEED", Value(7));
  // A copy of the bbox head with only the flag changed, so everything else it holds, such as its
  // save folder, is still the bbox one.
  orvane::orvane_bb::YoloHead polygon = orvane::orvane_bb::bbox_head();
  polygon.polygon = true;
  struct Case {
    // A reference, so `polygon` has to outlive the table.
    const orvane::orvane_bb::YoloHead& head;
    bool overlap_mask;
    int mask_ratio;
    std::string optimizer;
    double mosaic;
  };
  // The optimizer and mosaic values set above reach the polygon head only; the bbox head keeps
  // "auto" and 1.0 despite them. The mask values are not set in this test, yet still differ by
  // head.
  const Case cases[] = {
      {orvane::orvane_bb::bbox_head(), false, 4, "auto", 1.0},  // the instance-mask settings keep their defaults
      {polygon, true, 2, "SGD", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.polygon ? "polygon" : "bbox");
    const auto o = orvane::orvane_bb::read_yolo_options(c.head);
    // The epoch count is kept twice: as text here and as the number 3 in the train settings.
    EXPECT_EQ(o.epochs_text, "3");
    EXPECT_EQ(o.seed, 7);
    const orvane::detector::TrainSettings& s = o.train;
    EXPECT_EQ(s.epochs, 3);
    EXPECT_EQ(s.imgsz, 640);
    EXPECT_EQ(s.device, "0");
    EXPECT_FALSE(s.amp);
    EXPECT_EQ(s.seed, 7);
    // Holds for both cases because `polygon` was copied from the bbox head.
    EXPECT_EQ(s.project, cfg::get_str("BBOX_SAVE_DIR"));
    EXPECT_EQ(s.name, "train");
    EXPECT_TRUE(s.exist_ok);
    EXPECT_EQ(s.save_period, 10);
    EXPECT_EQ(s.overlap_mask, c.overlap_mask);
    EXPECT_EQ(s.mask_ratio, c.mask_ratio);
    EXPECT_EQ(s.optimizer, c.optimizer);
    EXPECT_EQ(s.mosaic, c.mosaic);
  }
  // A knob no head can take fails with the knob's own refusal, as the run's
  // check would have refused it.
  cfg::set("YOLO_EPOCHS", Value("many"));
  try {
    orvane::orvane_bb::read_yolo_options(orvane::orvane_bb::bbox_head());
    FAIL() << "no error";
  } catch (const orvane::ValueError& e) {
    EXPECT_STREQ(e.what(), "YOLO_EPOCHS must be a whole number from 1 to 1000000, got 'many'");
  }
  // These tests have no fixture to clean up after them, so the store is reset by hand.
  cfg::reset_for_testing();
}

TEST(EpochReporter, SendsEachEpochOnceOneBasedAndCapped) {
  struct Call {
    int64_t epoch, epochs;
  };
  struct Case {
    std::vector<Call> calls;
    std::vector<std::string> sent;
  };
  // Epochs arrive counted from 0. In the first case 0 is sent as 1 and its repeat dropped; 49 is
  // sent as 50; 50 would be 51, is capped to 50 and so dropped as already sent. With a total of 0
  // there is no cap: 4 and 5 go out as 5 and 6.
  const std::vector<Case> cases = {
      {{{0, 50}, {0, 50}, {49, 50}, {50, 50}},
       {"ORVANE_EPOCH head=bbox epoch=1 total=50", "ORVANE_EPOCH head=bbox epoch=50 total=50"}},
      {{{4, 0}, {5, 0}}, {"ORVANE_EPOCH head=bbox epoch=5 total=0", "ORVANE_EPOCH head=bbox epoch=6 total=0"}},
  };
  cfg::reset_for_testing();
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // Each case needs a new reporter, as it remembers what it has sent. The empty last member
    // means nothing has been sent yet.
    orvane::orvane_bb::detail::EpochReporter r{"bbox", [&](const std::string& s) { sent.push_back(s); }, std::nullopt};
    for (const auto& call : c.calls) r.report(call.epoch, call.epochs);
    EXPECT_EQ(sent, c.sent);
  }
  // Progress off, or a failing sink: nothing sent, nothing thrown.
  cfg::set("PROGRESS_EVENTS", Value(false));
  std::vector<std::string> sent;
  orvane::orvane_bb::detail::EpochReporter off{"bbox", [&](const std::string& s) { sent.push_back(s); }, std::nullopt};
  off.report(0, 1);
  EXPECT_TRUE(sent.empty());
  // Must be on again before the failing sink is tried; with progress off the sink would not be
  // called and the check would prove nothing.
  cfg::set("PROGRESS_EVENTS", Value(true));
  orvane::orvane_bb::detail::EpochReporter failing{"bbox", [](const std::string&) { throw std::runtime_error("x"); },
                                                   std::nullopt};
  // An exception from the sink stays inside report(), so a broken progress listener cannot end a
  // training run.
  EXPECT_NO_THROW(failing.report(0, 1));
  cfg::reset_for_testing();
}

}  // namespace
