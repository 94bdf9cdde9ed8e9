// The tester's settings, loaders, tag runner and drawing on small cases.
#include <ATen/core/grad_mode.h>

#include "common/errors.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_infer/postprocess/detection.h"
#include "tester_env.h"
#include "weights/weights_file.h"

using namespace orvane;
using namespace tester_env;
namespace fs = std::filesystem;

namespace {

class SettingsTest : public TesterTest {};

// The settings are built on the first settings() call and then held, so the order here matters:
// variables and knob first, then the reset that drops what an earlier use fixed, then the read
// that builds them again.
TEST_F(SettingsTest, EnvironmentAndKnobsAtFirstUse) {
  ::setenv("TEST_IMG_DIR", " imgs ", 1);
  ::setenv("TEST_OUTPUT_DIR", "", 1);
  config::set("YOLO_SCORE_THRESH", Value(0.4));
  master_test::detail::reset_for_testing();
  const master_test::Settings& s = master_test::settings();
  EXPECT_EQ(s.IMAGES_DIR, " imgs ");  // verbatim, blanks kept
  EXPECT_EQ(s.OUTPUT_DIR, dir.str("run") + "/test_output");  // an empty variable falls through
  EXPECT_EQ(s.BBOX_MODEL_PATH, dir.str("run") + "/orvane_bb/train/weights/best.pt");
  EXPECT_EQ(s.POLYGON_SEG_PATH, dir.str("run") + "/orvane_polygon/best_polygon_seg.pt");
  EXPECT_EQ(s.TAG_NAMES_PATH, dir.str("run") + "/orvane_tag/tag_names.json");
  EXPECT_EQ(s.BBOX_SCORE_THRESH, 0.4);
  EXPECT_EQ(s.POLY_SCORE_THRESH, 0.4);
  // Fixed once: later knob changes do not reach the copies.
  config::set("YOLO_SCORE_THRESH", Value(0.9));
  EXPECT_EQ(master_test::settings().BBOX_SCORE_THRESH, 0.4);
}

// ---- loaders ----

Dict sd_value(const torch::nn::Module& m) { return training_utils::state_dict_value(m); }

class LoaderTest : public TesterTest {};

// A two-class network is saved once as a good checkpoint, and each refusal then comes from a
// variant that lacks or alters one part of it: no weights, no config, a config of the wrong type,
// a config without a size, or a class list of another length.
TEST_F(LoaderTest, SegmentationCheckpointsAndTheirRefusals) {
  models::HRNetSegModel net("hrnet_w18", 2, false);
  Dict cfg;
  cfg.set("backbone", "hrnet_w18");
  cfg.set("classes", Value(Tuple{{Value("a"), Value("b")}}));
  // The size is stored as a float on purpose: the loader has to hand back the whole number 512, as
  // checked below.
  cfg.set("input_size", Value(512.0));
  Dict good;
  good.set("config", Value(cfg));
  good.set("state_dict", Value(sd_value(*net)));
  training_utils::save_checkpoint(Value(good), dir.str("good.pt"));
  const auto head = master_test::load_polygon_seg(dir.str("good.pt"), c10::Device(c10::kCPU));
  EXPECT_EQ(head.classes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(head.input_size, 512);
  // A torch module starts in training mode, so the loader has to switch it over; otherwise batch
  // normalisation would use the statistics of the image at hand instead of the stored ones.
  EXPECT_FALSE(head.model->is_training());

  Dict no_sd;
  no_sd.set("config", Value(cfg));
  training_utils::save_checkpoint(Value(no_sd), dir.str("no_sd.pt"));
  // Here the weight names sit at the top level, so both 'config' and 'state_dict' are absent.
  training_utils::save_checkpoint(Value(sd_value(*net)), dir.str("bare.pt"));
  Dict three = good;
  Dict cfg3 = cfg;
  cfg3.set("classes", Value(List{{Value("a"), Value("b"), Value("c")}}));
  three.set("config", Value(cfg3));
  training_utils::save_checkpoint(Value(three), dir.str("three.pt"));

  // The refusal names the kind of head and its trainer, so the two checks below go through
  // different loaders to show that each fills in its own words.
  const auto msg = [&](const char* kind, const std::string& path, const char* trainer) {
    return std::string(kind) + "-seg checkpoint at " + path +
           " is missing 'config' or 'state_dict' \u2014 was it saved by " + trainer + "?";
  };
  try {
    master_test::load_keypoint_seg(dir.str("no_sd.pt"), c10::kCPU);
    // Reached when the load returns normally; without it a loader that accepted the file would
    // pass this test unnoticed.
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.what(), msg("Keypoint", dir.str("no_sd.pt"), "train_keypoint_seg"));
  }
  try {
    master_test::load_polygon_seg(dir.str("bare.pt"), c10::kCPU);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.what(), msg("Polygon", dir.str("bare.pt"), "train_polygon_seg"));
  }
  // A config that is no mapping, or lacks a key, fails as indexing it would.
  Dict list_cfg = good;
  list_cfg.set("config", Value(List{}));
  training_utils::save_checkpoint(Value(list_cfg), dir.str("list_cfg.pt"));
  Dict no_size = good;
  Dict cfg_no_size;
  cfg_no_size.set("backbone", "hrnet_w18");
  cfg_no_size.set("classes", Value(Tuple{{Value("a"), Value("b")}}));
  no_size.set("config", Value(cfg_no_size));
  training_utils::save_checkpoint(Value(no_size), dir.str("no_size.pt"));
  // Catches the base error type and puts its kind before the message, so one comparison covers
  // both which error was raised and what it says.
  const auto failure = [&](const char* name) -> std::string {
    try {
      master_test::load_polygon_seg(dir.str(name), c10::kCPU);
    } catch (const orvane::Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "no error";
  };
  EXPECT_EQ(failure("list_cfg.pt"), "TypeError: 'list' object is not subscriptable");
  EXPECT_EQ(failure("no_size.pt"), "KeyError: input_size");
  // Weights of two classes under a list of three fail the strict load.
  EXPECT_THROW(master_test::load_polyline_seg(dir.str("three.pt"), c10::kCPU), RuntimeError);
  EXPECT_FALSE(master_test::model_exists(std::nullopt));
  // The path given is the test's folder, not a checkpoint: the check asks whether something is
  // there, not whether it can be loaded.
  EXPECT_TRUE(master_test::model_exists(dir.str()));
}

// The loader takes weights either bare or under 'model_state_dict', and passes stored thresholds
// on as they are, even a single number; what to do with their form is left to run_tags, as the
// threshold test shows.
TEST_F(LoaderTest, TagCheckpointsBareOrWithThresholds) {
  models::TagClassifier net(2, false);
  training_utils::save_checkpoint(Value(sd_value(*net)), dir.str("bare.pt"));
  auto bare = master_test::load_tag_model(dir.str("bare.pt"), 2, c10::kCPU);
  EXPECT_TRUE(bare.thresholds.is_none());
  Dict ck;
  ck.set("model_state_dict", Value(sd_value(*net)));
  ck.set("thresholds", Value(0.1));
  training_utils::save_checkpoint(Value(ck), dir.str("one.pt"));
  EXPECT_EQ(master_test::load_tag_model(dir.str("one.pt"), 2, c10::kCPU).thresholds.as<double>(), 0.1);
  // The same file loads for 2 tags, so it is the count asked for that is refused: 3 tags do not
  // fit 2 stored rows.
  EXPECT_THROW(master_test::load_tag_model(dir.str("one.pt"), 3, c10::kCPU), RuntimeError);
}

// ---- tag runner: thresholds ----

TEST_F(LoaderTest, TagThresholdRules) {
  // Fixed logits 0.4055 and -0.8473: probabilities 0.6 and 0.3.
  infer_fixture::RunSpec spec = fixed_spec();
  spec.polygon_seg = spec.keypoint = false;
  spec.tag_logits = {0.4054651f, -0.8472979f};
  infer_fixture::write_run_folder(dir.str("run"), spec);
  const auto head = master_test::load_tag_model(dir.str("run/orvane_tag/best.pt"), 2, c10::kCPU);
  cv::imwrite(dir.str("x.png"), cv::Mat(10, 12, CV_8UC3, cv::Scalar(5, 6, 7)));
  const std::vector<std::string> names{"night", "rain"};
  // Joins the labels in the order returned, so a missing, extra or reordered tag changes the text.
  auto labels = [&](const Value& th) {
    std::string out;
    for (const auto& d : master_test::run_tags(head.model, dir.str("x.png"), names, c10::kCPU, th)) out += d.label + ";";
    return out;
  };
  // Each tag is held to the threshold at its own position: night has 0.6 against 0.7 and drops
  // out, rain has 0.3 against 0.2 and stays.
  EXPECT_EQ(labels(Value(List{{Value(0.7), Value(0.2)}})), "rain;");
  // Were 0.1 applied to both tags, the result would be "night;rain;"; at 0.5 rain's 0.3 falls
  // short.
  EXPECT_EQ(labels(Value(0.1)), "night;");  // a single number is not used: TAG_THRESH 0.5
  EXPECT_EQ(labels(Value()), "night;");
  // A list shorter than the tags is an error and is not filled up with the default: the second tag
  // has no entry to read.
  EXPECT_THROW(labels(Value(List{{Value(0.1)}})), IndexError);
  // An image that cannot be read gives no tags rather than an error, in line with the empty result
  // of preprocess for the same path.
  EXPECT_TRUE(master_test::run_tags(head.model, dir.str("missing.png"), names, c10::kCPU).empty());
  EXPECT_FALSE(master_test::preprocess(dir.str("missing.png"), 32).has_value());
  const auto in = master_test::preprocess(dir.str("x.png"), 32);
  ASSERT_TRUE(in.has_value());
  // One image, three channels, then the square network size; the height and width beside it keep
  // the size of the source, 10 rows by 12 columns.
  EXPECT_EQ(in->tensor.sizes(), (std::vector<int64_t>{1, 3, 32, 32}));
  EXPECT_EQ(in->height, 10);
  EXPECT_EQ(in->width, 12);
}

// ---- drawing ----

Value det(const postprocess::Detection& d) { return postprocess::detection_to_value(d); }

// Size and type are compared first because cv::norm throws on images that differ in either. The
// infinity norm is the largest difference in any channel, so zero means identical pixels.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

class DrawTest : public TesterTest {};

TEST_F(DrawTest, ColourMapByPositionWithGreyForStrangers) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("c" + std::to_string(i));
  EXPECT_EQ(master_test::get_color("c0"), (draw::Color{200, 200, 200}));  // before any run
  // Builds the map anew from the list; a name's position picks its colour, so c0 to c15 cover
  // positions 0 to 15.
  master_test::build_color_map(names);
  EXPECT_EQ(master_test::get_color("c15"), (draw::Color{0, 229, 160}));
  EXPECT_EQ(master_test::get_color("c1"), (draw::Color{0, 153, 255}));
  EXPECT_EQ(master_test::get_color("class_7"), (draw::Color{200, 200, 200}));
  master_test::build_color_map({"x", "y", "x"});  // a repeated name keeps its last position
  EXPECT_EQ(master_test::get_color("x"), (draw::Color{255, 107, 53}));
  EXPECT_EQ(master_test::get_color("c1"), (draw::Color{200, 200, 200}));  // the old map is dropped
}

TEST_F(DrawTest, EmptyDetectionsGiveTheSamePixelsInANewImage) {
  cv::Mat img(20, 30, CV_8UC3);
  cv::randu(img, 0, 255);
  const cv::Mat out = master_test::draw_predictions(img, {});
  EXPECT_TRUE(same(out, img));
  // Equal pixels are not enough: the result needs a buffer of its own, so that a caller who draws
  // on it leaves the input untouched.
  EXPECT_NE(out.data, img.data);
}

// The percent is judged by comparing drawings instead of reading text. 0.875 and 0.125 are exact
// in binary, so 87.5 and 12.5 are true ties: half to even gives 88 and 12, while half up would
// give 88 and 13. The unequal pairs prove that the number does show in the pixels.
TEST_F(DrawTest, TagPercentRoundsHalfToEven) {
  master_test::build_color_map({"night"});
  const cv::Mat img(60, 120, CV_8UC3, cv::Scalar(30, 30, 30));
  auto tag = [&](double score) { return master_test::draw_predictions(img, {det(postprocess::tag_detection("night", score))}); };
  EXPECT_TRUE(same(tag(0.875), tag(0.88)));   // reads 88
  EXPECT_FALSE(same(tag(0.875), tag(0.87)));
  EXPECT_TRUE(same(tag(0.125), tag(0.12)));   // reads 12
  EXPECT_FALSE(same(tag(0.125), tag(0.13)));
}

TEST_F(DrawTest, SwitchesLeaveTheirLayersOutButNeverThePolygonLabels) {
  master_test::build_color_map({"a", "b"});
  const cv::Mat img(128, 128, CV_8UC3, cv::Scalar(60, 60, 60));
  const std::vector<Value> dets = {
      det(postprocess::box_detection({5, 90, 40, 120}, 0.9, "a")),
      det(postprocess::polygon_detection({{10, 60}, {90, 60}, {90, 120}}, 0.5, "b")),  // label at (63, 80)
      det(postprocess::tag_detection("a", 0.5)),
  };
  // One sample pixel for each layer, as x then y. The first lies on the box's left edge, x = 5.
  // The second is inside the triangle, whose slanted side is at y = 116.25 where x = 85, and well
  // away from the label. The third is on the tag.
  const cv::Point box_edge(5, 100), fill(85, 110), tag(10, 15);
  const cv::Mat on = master_test::draw_predictions(img, dets);
  for (const cv::Point& p : {box_edge, fill, tag}) EXPECT_NE(on.at<cv::Vec3b>(p), img.at<cv::Vec3b>(p)) << p;

  // A reference to the switches that later draw_predictions calls read, so they must be put back;
  // the copy on the next line holds the state to restore.
  draw::Layers& switches = master_test::draw_switches();
  const draw::Layers saved = switches;
  switches.masks = switches.boxes = switches.tags = false;
  const cv::Mat off = master_test::draw_predictions(img, dets);
  switches = saved;
  for (const cv::Point& p : {box_edge, fill, tag}) EXPECT_EQ(off.at<cv::Vec3b>(p), img.at<cv::Vec3b>(p)) << p;
  EXPECT_FALSE(same(off, img));  // the polygon's label is still drawn
  // Drawing again gives the first picture, so the switches are restored and the earlier calls left
  // nothing behind in the image or the map.
  EXPECT_TRUE(same(master_test::draw_predictions(img, dets), on));
}

TEST_F(DrawTest, SceneOfEdgeCasesMatchesTheGolden) {
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) names.push_back("c" + std::to_string(i));
  master_test::build_color_map(names);
  const cv::Mat img(96, 128, CV_8UC3, cv::Scalar(60, 60, 60));
  // The keypoint tells truncation from other roundings: (-0.7, 12.9) becomes (0, 12), where
  // rounding down gives (-1, 12) and rounding to nearest gives (-1, 13). The small triangle's
  // anchor is the mean of its corners, (1, 1.33), cut to (1, 1).
  const std::vector<Value> dets = {
      det(postprocess::box_detection({10, 3, 60, 40}, 0.9, "c15")),          // label pushed down, 16th colour
      det(postprocess::polygon_detection({{0, 0}, {3, 0}, {0, 4}}, 0.5, "c1")),  // label anchor (1, 1)
      det(postprocess::seg_polygon_detection({{70, 50}, {120, 50}, {120, 90}}, 0.7, "c2", 10.0, 3)),
      det(postprocess::polyline_detection({{40, 70}}, 0.6, "c3")),            // one vertex: dot and label only
      det(postprocess::keypoint_detection(-0.7, 12.9, 0.8, "c4")),           // centre (0, 12)
      det(postprocess::box_detection({80, 10, 100, 30}, 0.5, "class_7")),     // grey
      det(postprocess::tag_detection("c5", 0.875)),
  };
  const cv::Mat out = master_test::draw_predictions(img, dets);
  const std::string path = std::string(ORVANE_TEST_FIXTURES) + "/harness/master_test/draw_scene.png";
  // In update mode the golden is written first and then read back below, so the comparison holds
  // by construction; PNG is lossless, which is what lets the check ask for exact pixels.
  if (golden::updating()) cv::imwrite(path, out);
  const cv::Mat want = cv::imread(path, cv::IMREAD_COLOR);
  // imread reports a missing or unreadable file with an empty image, so the test stops here with a
  // clear cause.
  ASSERT_FALSE(want.empty());
  EXPECT_TRUE(same(out, want));
  // The keypoint's disc is centred on the truncated (0, 12).
  EXPECT_EQ(out.at<cv::Vec3b>(12, 0), cv::Vec3b(255, 215, 0));
}

}  // namespace
