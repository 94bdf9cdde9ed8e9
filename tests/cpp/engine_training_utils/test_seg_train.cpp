/*
 * Trains the three segmentation heads for an epoch or two on small generated images and checks the
 * files, checkpoints, log lines and errors that come out. The fixture writes the images and sets
 * the knobs, a test then changes knobs, records or image files, and only after that calls a head's
 * train function. Log lines collect in one shared vector, which tests that train several heads
 * clear between runs when they inspect it. One test calls the shared training loop directly with
 * its own arguments, and the last one checks the checkpoint reader without any training.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "detector/one_sample_batch.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_engine/training_utils/seg_train.h"
#include "temp_dir.h"
#include "test_files.h"
#include "test_values.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;
namespace cfg = orvane::config;
using data::ImageRecord;

using test_values::keys;

// Six 64 x 64 images with a bright square, a dot and a stroke, each record
// carrying a polygon, a keypoint and a polyline of class "car" or "person".
class SegTraining : public ::testing::Test {
 protected:
  // The reset comes first so that the overrides and knobs start from the defaults. The image
  // folder must exist before the loop below, because cv::imwrite does not create folders.
  void SetUp() override {
    cfg::reset_for_testing();
    fs::create_directories(dir.str("images"));
    cfg::apply_overrides(std::nullopt, dir.str("images"), dir.str("run"), {});
    const std::vector<std::pair<std::string, Value>> knobs = {
        {"NUM_WORKERS", 2}, {"PROGRESS_EVENTS", true},
    };
    for (const auto& [k, v] : knobs) cfg::set(k, v);
    // Small sizes keep a run short. A checkpoint interval of 1 makes even a single epoch write its
    // periodic file.
    for (const std::string p : {"KP_SEG", "POLYGON_SEG", "POLY_SEG"}) {
      cfg::set(p + "_INPUT_SIZE", 32);
      cfg::set(p + "_BATCH_SIZE", 2);
      cfg::set(p + "_EPOCHS", 1);
      cfg::set(p + "_PRETRAINED", false);
      cfg::set(p + "_CHECKPOINT_EVERY", 1);
    }
    for (int i = 0; i < 6; ++i) {
      cv::Mat img(64, 64, CV_8UC3, cv::Scalar(20, 20, 20));
      // The square moves one pixel to the right with each image, so no two images are equal.
      cv::rectangle(img, cv::Rect(8 + i, 8, 20, 20), cv::Scalar(200, 180, 160), cv::FILLED);
      const std::string name = "img" + std::to_string(i) + ".png";
      cv::imwrite(dir.str("images/" + name), img);
      ImageRecord r;
      r.id = std::to_string(i);
      r.name = name;
      // Even records are "car" and odd ones "person", which gives three of each, and still two of
      // each when a test keeps only the first four.
      const std::string label = i % 2 ? "person" : "car";
      // The polygon follows the edges of the drawn square: for i = 2 it spans x from 10 to 30 and
      // y from 8 to 28.
      r.polygons.push_back({label, {{8.0 + i, 8}, {28.0 + i, 8}, {28.0 + i, 28}, {8.0 + i, 28}}});
      r.keypoints.push_back({label, 40, 40});
      r.polylines.push_back({label, {{5, 50}, {60, 50}}});
      images.push_back(r);
    }
  }
  void TearDown() override { cfg::reset_for_testing(); }

  TempDir dir;
  std::vector<ImageRecord> images;
  std::vector<std::string> lines;
  LogFn log = [this](const std::string& s) { lines.push_back(s); };
};

// What differs between the heads, so one test body can check them all. An empty extra_key means
// that the head's checkpoint config has no entry beyond the common four.
struct Head {
  std::string prefix, folder, best, sidecar, csv, periodic, extra_key;
  int64_t extra_value;
  std::function<std::string(const std::vector<ImageRecord>&, const LogFn&,
                            const std::optional<std::vector<std::string>>&)>
      train;
};

// Built once, on the first call. The extra values 6 and 5 are not set by the fixture, so they have
// to follow the heads' defaults if those change.
const std::vector<Head>& heads() {
  static const std::vector<Head> h = {
      {"KP_SEG", "orvane_keypoint", "best_seg.pt", "kp_classes.json", "train_log_kp_seg.csv", "kp_seg_ep0001.pt",
       "disk_radius", 6, orvane_keypoint::train},
      {"POLYGON_SEG", "orvane_polygon", "best_polygon_seg.pt", "polygon_classes.json", "train_log_polygon_seg.csv",
       "polygon_seg_ep0001.pt", "", 0, orvane_polygon_seg::train},
      {"POLY_SEG", "orvane_polyline", "best_seg.pt", "polyline_classes.json", "train_log_seg.csv", "seg_ep0001.pt",
       "mask_thickness", 5, orvane_polyline::train},
  };
  return h;
}

// Follows each head through one epoch: the returned path, the class list, the CSV log, both
// checkpoints and the order of the log lines.
TEST_F(SegTraining, EachHeadTrainsOneEpochAndWritesItsFiles) {
  for (const Head& h : heads()) {
    lines.clear();
    const std::string folder = dir.str("run/" + h.folder);
    const std::string best = h.train(images, log, std::vector<std::string>{"car", "person"});
    EXPECT_EQ(best, folder + "/" + h.best);
    ASSERT_TRUE(fs::exists(best)) << h.prefix;

    // Compared byte for byte, so the indent of two spaces and the absence of a final line break
    // are part of the format.
    EXPECT_EQ(test_files::read_file(folder + "/" + h.sidecar), "[\n  \"car\",\n  \"person\"\n]");
    const std::string csv = test_files::read_file(folder + "/" + h.csv);
    // The pattern must match the whole file, so there is exactly one header and one row, both
    // ending in CRLF. A class column may hold nan, since a small validation split can lack a class
    // altogether, but the mean IoU must be a number.
    EXPECT_TRUE(std::regex_match(
        csv, std::regex("epoch,train_loss,train_bce,train_dice,val_loss,val_mIoU,val_iou_car,val_iou_person,lr,"
                        "elapsed_s\r\n1,\\d+\\.\\d{4},\\d+\\.\\d{4},\\d+\\.\\d{4},\\d+\\.\\d{4},\\d\\.\\d{4},"
                        "(\\d\\.\\d{4}|nan),(\\d\\.\\d{4}|nan),\\d\\.\\d\\de[-+]\\d\\d,\\d+\\.\\d\r\n")))
        << csv;
    ASSERT_TRUE(fs::exists(folder + "/" + h.periodic)) << h.prefix;

    const Value ckpt = training_utils::read_checkpoint(best);
    // The keys are compared as a list, so their order counts as well as their names.
    EXPECT_EQ(keys(ckpt), (std::vector<std::string>{"state_dict", "config", "best_miou", "epoch"}));
    const Dict& d = ckpt.as<Dict>();
    EXPECT_EQ(d.find("epoch")->as<int64_t>(), 1);
    // The score must be stored as a floating-point value even when it is a round number such as 0.
    EXPECT_TRUE(d.find("best_miou")->is<double>());
    const Value& config = *d.find("config");
    std::vector<std::string> want{"backbone", "num_classes", "classes", "input_size"};
    if (!h.extra_key.empty()) want.push_back(h.extra_key);
    EXPECT_EQ(keys(config), want);
    EXPECT_EQ(config.as<Dict>().find("backbone")->as<std::string>(), "hrnet_w18");
    EXPECT_EQ(config.as<Dict>().find("num_classes")->as<int64_t>(), 2);
    EXPECT_EQ(config.as<Dict>().find("input_size")->as<int64_t>(), 32);
    if (!h.extra_key.empty()) {
      EXPECT_EQ(config.as<Dict>().find(h.extra_key)->as<int64_t>(), h.extra_value);
    }
    // Stored weight names must begin with one of the network's three parts. An added outer prefix
    // such as "module." would fail here.
    for (const std::string& k : keys(*d.find("state_dict"))) {
      EXPECT_TRUE(k.rfind("encoder.", 0) == 0 || k.rfind("fuse.", 0) == 0 || k.rfind("classifier.", 0) == 0) << k;
    }
    // The periodic file holds no config, so unlike the best checkpoint it does not say which
    // classes or input size its weights belong to.
    EXPECT_EQ(keys(training_utils::read_checkpoint(folder + "/" + h.periodic)),
              (std::vector<std::string>{"state_dict", "epoch", "mIoU"}));

    // The epoch line, then the progress event, then the improvement.
    size_t ep = 0;
    while (ep < lines.size() && lines[ep].rfind("  Epoch   1/1 | train ", 0) != 0) ++ep;
    // If no epoch line was found, ep equals the number of lines and the test stops here, before
    // the accesses below run past the end.
    ASSERT_LT(ep + 2, lines.size()) << h.prefix;
    // Dropping the 7 characters of "orvane_" leaves the head's name in the event, as in "keypoint"
    // from "orvane_keypoint".
    EXPECT_EQ(lines[ep + 1], "ORVANE_EPOCH head=" + std::string(h.folder.substr(7)) + " epoch=1 total=1");
    // The first epoch counts as an improvement whatever its score, so this line is expected even
    // at a mean IoU of 0.
    EXPECT_EQ(lines[ep + 2].rfind("    + best mIoU ", 0), 0u);
    EXPECT_NE(lines[ep + 2].find(" -> " + best), std::string::npos);
  }
}

TEST_F(SegTraining, LastBatchOfOneSampleIsLeftOutAt32Pixels) {
  // Three training images in batches of two leave a last batch of one; at
  // 32 px the network's coarsest branch is 1 x 1, where batch norm refuses a
  // single sample. Each head leaves it out and says so once.
  images.resize(4);
  for (const Head& h : heads()) {
    SCOPED_TRACE(h.prefix);
    lines.clear();
    // Two epochs meet the short batch twice, so a count of one below shows that the notice is
    // given per training and not per epoch.
    cfg::set(h.prefix + "_EPOCHS", 2);
    const std::string best = h.train(images, log, std::vector<std::string>{"car", "person"});
    EXPECT_TRUE(fs::exists(best));
    // Confirms the premise: four records split into three for training and one for validation, and
    // 3 = 2 + 1 leaves the single sample.
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "  Train images : 3") != lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), detector::kOneSampleBatchSkipped), 1);
    const std::string csv = test_files::read_file(dir.str("run/" + h.folder + "/" + h.csv));
    // The row of epoch 2 must hold a numeric training loss, which shows that training went on
    // after the skipped batch. A nan would not match.
    EXPECT_TRUE(std::regex_search(csv, std::regex("\r\n2,\\d+\\.\\d{4},"))) << csv;
  }
}

TEST_F(SegTraining, KnobsAreReadOnceWhenAHeadStarts) {
  // The image folder moved once the head has started (here by the log
  // callable, when the split is logged): this training keeps reading the
  // folder it started with.
  cfg::set("NUM_WORKERS", 0);
  const LogFn moving = [this](const std::string& s) {
    lines.push_back(s);
    // Nothing creates the folder "elsewhere", so a head that looked up IMG_DIR again after this
    // point would find no image and fail.
    if (s.rfind("  Train images : ", 0) == 0) cfg::set("IMG_DIR", Value(dir.str("elsewhere")));
  };
  const std::string best = orvane_polygon_seg::train(images, moving, std::vector<std::string>{"car", "person"});
  EXPECT_TRUE(fs::exists(best));
  // Proves that the callback did change the knob. If the log line were reworded, the test would
  // otherwise pass without testing anything.
  EXPECT_EQ(cfg::get_str("IMG_DIR"), dir.str("elsewhere"));
}

// Pins the wording and order of the log. The opening lines are compared exactly, while lines with
// measured values are matched by pattern.
TEST_F(SegTraining, LogLinesOfASection) {
  cfg::set("POLYGON_SEG_LR", 1e-05);
  orvane_polygon_seg::train(images, log, std::vector<std::string>{"car", "person"});
  // Parentheses are needed here: with braces the string would hold two characters instead of 50
  // dashes.
  const std::string rule(50, '-');
  // Stops the test when lines are missing, because the checks below index the vector directly.
  ASSERT_GE(lines.size(), 14u);
  const std::vector<std::string> head = {
      "\n" + rule,
      "  POLYGON MODEL - HRNet-W18 per-class segmentation",
      rule,
      "  Classes      : ['car', 'person']",
      "  Input size   : 32",
      "  Batch        : 2",
      "  Epochs       : 1",
      "  LR / WD      : 1e-05 / 0.0001",
      "  Save dir     : " + dir.str("run/orvane_polygon"),
  };
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9), head);
  EXPECT_TRUE(std::regex_match(lines[9], std::regex("  Train images : \\d")));
  EXPECT_TRUE(std::regex_match(lines[10], std::regex("  Val images   : \\d")));
  EXPECT_EQ(lines[11], "  Device       : cpu");
  // Returns the first line with the prefix, or an empty string. A missing line then shows up as a
  // failed match instead of a bad access.
  const auto find = [&](const std::string& prefix) {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return std::string();
  };
  EXPECT_TRUE(std::regex_match(find("  Params       : "), std::regex("  Params       : \\d+\\.\\dM")));
  EXPECT_TRUE(std::regex_match(find("  Epoch "),
                               std::regex("  Epoch   1/1 \\| train \\d+\\.\\d{4} \\(bce \\d+\\.\\d{4} dice "
                                          "\\d+\\.\\d{4}\\) \\| val \\d+\\.\\d{4} \\| mIoU \\d\\.\\d{4} \\| per-class "
                                          "car=(\\d\\.\\d{3}|nan) person=(\\d\\.\\d{3}|nan) \\| lr \\d\\.\\d\\de[-+]\\d\\d")))
      << find("  Epoch ");
  // The line break at the start belongs to the logged string, so the search prefix has to include
  // it.
  EXPECT_TRUE(std::regex_match(find("\n  Polygon-seg training complete"),
                               std::regex("\n  Polygon-seg training complete \\| Time: \\d+:\\d\\d:\\d\\d")));
  EXPECT_EQ(find("  Best ckpt    : "), "  Best ckpt    : " + dir.str("run/orvane_polygon/best_polygon_seg.pt"));
  EXPECT_EQ(find("  Classes JSON : "), "  Classes JSON : " + dir.str("run/orvane_polygon/polygon_classes.json"));
}

TEST_F(SegTraining, ClassListComesFromTheArgumentThenTheKnob) {
  // The order is the reverse of the one used in the other tests, so the file below shows that the
  // knob's list was taken, and in its own order.
  cfg::set("POLY_SEG_CLASSES", List{{Value("person"), Value("car")}});
  // An empty list as argument counts as no list, and the head turns to the knob.
  orvane_polyline::train(images, log, std::vector<std::string>{});
  EXPECT_EQ(test_files::read_file(dir.str("run/orvane_polyline/polyline_classes.json")), "[\n  \"person\",\n  \"car\"\n]");

  cfg::set("KP_SEG_CLASSES", List{});
  try {
    orvane_keypoint::train(images, log, std::nullopt);
    FAIL();
  } catch (const RuntimeError& e) {
    // The three escaped bytes are one long dash in UTF-8. The space after them also ends the last
    // escape, which would otherwise swallow a following hex digit.
    EXPECT_STREQ(e.what(), "No keypoint classes \xE2\x80\x94 pass classes=... or set cfg.KP_SEG_CLASSES.");
  }
  // The missing class list is noticed before the head creates its output folder.
  EXPECT_FALSE(fs::exists(dir.str("run/orvane_keypoint")));
}

// Covers refusals at two stages: a bad knob stops a head before it logs or creates anything, while
// too few matching records stop it only after its folder exists.
TEST_F(SegTraining, RefusalsBeforeTraining) {
  // Zero epochs would return the path of a checkpoint never written.
  cfg::set("POLYGON_SEG_EPOCHS", 0);
  lines.clear();
  try {
    orvane_polygon_seg::train(images, log, std::vector<std::string>{"car"});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "POLYGON_SEG_EPOCHS must be a whole number from 1 to 1000000, got 0");
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_FALSE(fs::exists(dir.str("run/orvane_polygon")));

  // One record carries the class: too few, after the settings lines.
  images[0].polylines[0].label = "bike";
  try {
    orvane_polyline::train(images, log, std::vector<std::string>{"bike"});
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Not enough images with target polylines classes (1). Need >= 2.");
  }
  // The folder is there but empty: neither the class list nor the CSV log is written before the
  // records are counted.
  EXPECT_TRUE(fs::is_directory(dir.str("run/orvane_polyline")));
  EXPECT_TRUE(fs::is_empty(dir.str("run/orvane_polyline")));

  // Text where a number belongs is refused as a ValueError too, the same type as a number out of
  // range.
  cfg::set("KP_SEG_INPUT_SIZE", "abc");
  EXPECT_THROW(orvane_keypoint::train(images, log, std::vector<std::string>{"car"}), ValueError);
}

// Calls the shared loop without a head in front of it, leaving out optional settings to see what
// the loop then omits.
TEST_F(SegTraining, LoopWithoutHeadKeyNanClassesAndQuotedHeader) {
  // Class "x,y" has no target and (almost surely) no prediction: nan in its
  // CSV column, quoted header field, no EPOCH event without a head key.
  training_utils::SegTrainArgs a;
  a.ann_key = "polygons";
  a.classes = {"car", "x,y"};
  // The loop calls this factory itself and passes pointers to records, so the images vector must
  // outlive the training. The dataset gets the same class list as the loop, which keeps its mask
  // channels in line with the CSV columns.
  a.make_dataset = [this](const std::vector<const ImageRecord*>& imgs, bool augment) {
    return std::make_unique<orvane_polygon_seg::PolygonSegDataset>(imgs, dir.str("images"), 32,
                                                                   std::vector<std::string>{"car", "x,y"}, augment);
  };
  a.save_dir = dir.str("loop");
  a.log_fn = log;
  a.title = "T";
  a.name = "N";
  a.device_pref = "cpu";
  a.pretrained = false;
  a.input_size = 32;
  a.epochs = 2;
  a.batch_size = 2;
  // An interval of 0 turns periodic checkpoints off, so the prefix set below never names a file.
  a.save_every = 0;
  // A sigmoid cannot exceed 1 and the comparison is strict. "car" therefore has targets but no
  // hits and scores 0, while "x,y" has an empty union and gives nan.
  a.val_thresh = 1.0;  // nothing is predicted
  a.num_workers = 0;
  a.best_name = "b.pt";
  a.csv_name = "log.csv";
  a.periodic_prefix = "p";
  const std::string best = training_utils::train_seg_model(images, a);
  EXPECT_EQ(best, dir.str("loop/b.pt"));
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.str("loop"))) files.push_back(e.path().filename().string());
  // A directory iterator returns entries in no fixed order, so the names are sorted before the
  // comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"b.pt", "log.csv"}));  // no sidecar, no periodic files
  const std::string csv = test_files::read_file(dir.str("loop/log.csv"));
  // The class name contains a comma, so its header field must be quoted or the header would have
  // one column more than the rows.
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "epoch,train_loss,train_bce,train_dice,val_loss,val_mIoU,val_iou_car,\"val_iou_x,y\",lr,elapsed_s");
  // The three fields are the mean, "car" and "x,y". The mean is 0.0000 and not nan, so classes
  // without a score are left out of it.
  EXPECT_TRUE(std::regex_search(csv, std::regex("\r\n1,[^\r]*,0\\.0000,0\\.0000,nan,")));
  for (const auto& l : lines) EXPECT_EQ(l.rfind("ORVANE_", 0), std::string::npos) << l;
  // Equal mIoU (0.0) in epoch 2 does not replace epoch 1's best.
  EXPECT_EQ(training_utils::read_checkpoint(best).as<Dict>().find("epoch")->as<int64_t>(), 1);

  // A dataset factory that serves nothing leaves the loop without a batch.
  a.make_dataset = [this](const std::vector<const ImageRecord*>& imgs, bool augment) {
    return std::make_unique<orvane_polygon_seg::PolygonSegDataset>(imgs, dir.str("images"), 32,
                                                                   std::vector<std::string>{}, augment);
  };
  try {
    training_utils::train_seg_model(images, a);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(),
                 "Training would run ZERO iterations: 0 train image(s) with batch_size=2. Add images or lower the "
                 "head's batch size (e.g. --set POLYGON_SEG_BATCH_SIZE=2).");
  }
}

TEST_F(SegTraining, AnImageDecodedInOneChannelTrains) {
  // OpenCV's PFM reader gives a grey image one channel even for a colour
  // read; here under the name of a PNG.
  test_files::write_file(dir.str("images/img0.png"), test_files::read_file(ORVANE_TEST_FIXTURES "/image_headers/decoded/cv_grey.pfm"));
  cfg::set("NUM_WORKERS", 0);
  for (const Head& h : heads()) {
    SCOPED_TRACE(h.prefix);
    // Reaching the end is the whole check: a head that assumed three channels would throw on this
    // image.
    EXPECT_TRUE(fs::exists(h.train(images, log, std::vector<std::string>{"car", "person"})));
  }
}

TEST_F(SegTraining, UnreadableImageEndsTheHead) {
  // The files go only after the fixture has written them, so the records still name images that no
  // longer exist.
  for (int i = 0; i < 6; ++i) fs::remove(dir.str("images/img" + std::to_string(i) + ".png"));
  cfg::set("NUM_WORKERS", 0);
  try {
    orvane_polygon_seg::train(images, log, std::vector<std::string>{"car", "person"});
    FAIL();
  } catch (const FileNotFoundError& e) {
    // Only the start of the message is compared, because which image is read first depends on the
    // split and the order of the batches.
    EXPECT_EQ(std::string(e.what()).rfind("unreadable image: " + dir.str("images/img"), 0), 0u) << e.what();
  }
}

TEST_F(SegTraining, AnImageThatDoesNotDecodeIsNamedWithTheReason) {
  // Their headers whole, their pixel data cut short: whichever the first
  // batch reads first ends the head.
  for (int i = 0; i < 6; ++i) {
    const std::string path = dir.str("images/img" + std::to_string(i) + ".png");
    const std::string png = test_files::read_file(path);
    // The first half keeps the PNG header, so the file still looks like an image and fails only
    // when its pixels are decoded.
    test_files::write_file(path, png.substr(0, png.size() / 2));
  }
  cfg::set("NUM_WORKERS", 0);
  try {
    orvane_polygon_seg::train(images, log, std::vector<std::string>{"car", "person"});
    FAIL();
  } catch (const FileNotFoundError& e) {
    // The digit class accepts whichever of the six images comes first, while the reason after it
    // must match to the end.
    const std::regex want("unreadable image: " + dir.str("images/img") +
                          "[0-5]\\.png: its image data cannot be decoded");
    EXPECT_TRUE(std::regex_match(std::string(e.what()), want)) << e.what();
  }
}

// The writer accepts values of any shape, so these files are made with it, and it is the reader
// that has to tell them apart.
TEST(SegCheckpoint, ReaderRefusesDetectorCheckpointsAndNonMappings) {
  TempDir dir;
  // The smallest value the reader takes for a detector: a "model" entry that is itself a mapping
  // with class, yaml and state_dict.
  Dict det;
  Dict model;
  model.set("class", "DetectionModel");
  model.set("yaml", Dict{});
  model.set("state_dict", Dict{});
  det.set("model", model);
  training_utils::save_checkpoint(Value(det), dir.str("det.pt"));
  try {
    training_utils::read_checkpoint(dir.str("det.pt"));
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), dir.str("det.pt") + " is a detector checkpoint, not a segmentation or tag checkpoint");
  }
  training_utils::save_checkpoint(Value(List{}), dir.str("list.pt"));
  EXPECT_THROW(training_utils::read_checkpoint(dir.str("list.pt")), RuntimeError);
  // A missing file has its own error type, so callers can tell it from a file with the wrong
  // content.
  EXPECT_THROW(training_utils::read_checkpoint(dir.str("missing.pt")), FileNotFoundError);
  // Written atomically: no temporary file stays beside the checkpoint.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"det.pt", "list.pt"}));
}

}  // namespace
