// One training run of every head with the real trainers on a generated CVAT
// dataset (tiny scenes, tiny networks, one epoch), in this process and with
// each head in a child process: both give the same plan, progress events and
// summary, and a bundle that the inference model loads and predicts with.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "../run_test_env.h"
#include "../scene_gen.h"
#include "../temp_dir.h"
#include "common/value.h"
#include "orvane_engine/_task_runner/trainers.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_infer/model/model.h"

namespace mt = orvane::master_train;
namespace cfg = orvane::config;
using orvane::Value;

namespace {

// Small sizes: n-scale detectors, 64 px detector and tag inputs, 32 px
// segmentation inputs, batches of two, one epoch, no pretrained weights, no
// loader workers.
cfg::Overrides tiny_knobs() {
  return {{"DEVICE", Value("cpu")},
          {"NUM_WORKERS", Value(0)},
          {"INPUT_SIZE", Value(64)},
          {"POLYGON_USE_SEG", Value(false)},
          {"YOLO_BBOX_MODEL_SIZE", Value("yolov8n.pt")},
          {"YOLO_POLYGON_MODEL_SIZE", Value("yolov8n-seg.pt")},
          {"YOLO_EPOCHS", Value(1)},
          {"YOLO_BATCH_SIZE", Value(2)},
          {"YOLO_AMP", Value(false)},
          {"KP_SEG_EPOCHS", Value(1)},
          {"KP_SEG_INPUT_SIZE", Value(32)},
          {"KP_SEG_BATCH_SIZE", Value(2)},
          {"KP_SEG_PRETRAINED", Value(false)},
          {"POLY_SEG_EPOCHS", Value(1)},
          {"POLY_SEG_INPUT_SIZE", Value(32)},
          {"POLY_SEG_BATCH_SIZE", Value(2)},
          {"POLY_SEG_PRETRAINED", Value(false)},
          {"TAG_EPOCHS", Value(1)},
          {"TAG_BATCH_SIZE", Value(2)},
          {"TAG_PRETRAINED", Value(false)}};
}

struct RunOutcome {
  std::optional<std::string> bundle;
  std::vector<std::string> lines;
  nlohmann::ordered_json summary;

  std::vector<std::string> events() const { return progress_events(lines); }
  std::string line_starting(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "";
  }
};

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

struct RunE2E : ::testing::Test {
  TempDir tmp;
  // The run's own temporary files (the child's config snapshot) land in
  // tmp/tmp, so the test sees that none is left behind.
  RunTestEnv env{tmp};

  // As a program does where it starts.
  void SetUp() override { orvane::task_runner::install_trainers(); }

  RunOutcome train(const std::string& out, bool in_child) {
    RunOutcome o;
    mt::RunArgs a;
    a.dataset = tmp.str("train.xml");
    a.images = tmp.str("images");
    a.save_dir = tmp.str(out);
    a.log_fn = [&o](const std::string& s) { o.lines.push_back(s); };
    a.overrides = tiny_knobs();
    a.overrides.emplace_back("TASK_SUBPROCESS", Value(in_child));
    o.bundle = mt::run(a);
    o.summary = training_summary(tmp.str(out));
    return o;
  }
};

std::string all_lines(const RunOutcome& o) {
  std::string s;
  for (const auto& l : o.lines) s += l + "\n";
  return s;
}

// The detection types a bundle's model finds on one image, with thresholds
// low enough that a network trained for one epoch still reports something
// of every kind it can.
std::set<std::string> predicted_types(const std::string& bundle, const std::string& image) {
  orvane::model::ModelOptions opt;
  opt.device = "cpu";
  orvane::model::OrvaneModel model(bundle, opt);
  EXPECT_EQ(model.tasks(), (std::vector<std::string>{"bbox", "keypoint_seg", "polygon", "polyline_seg", "tag"}));
  const orvane::model::Overrides low = {{"yolo_conf", 0.0},      {"poly_thresh", 0.0},     {"poly_min_area", 0.0},
                                        {"kp_thresh", 0.0},      {"polyline_thresh", 0.0}, {"tag_thresh", 0.0}};
  orvane::model::Results r = model.predict(orvane::model::Source::from_path(image), low);
  EXPECT_EQ(r.size(), 1u);
  std::set<std::string> types;
  if (r.size() != 1) return types;
  for (const Value& d : r.at(0)) types.insert(d.as<orvane::Dict>().find("type")->as<std::string>());
  return types;
}

TEST_F(RunE2E, InProcessAndChildRunsAgreeAndTheBundlePredicts) {
  const auto scenes = scene_gen::write_dataset(tmp.str("images"), tmp.str("train.xml"), 6, 64, 100);
  // The fixture holds every kind.
  std::set<std::string> kinds;
  for (const auto& s : scenes) {
    for (const Value& d : scene_gen::records(s)) kinds.insert(d.as<orvane::Dict>().find("type")->as<std::string>());
  }
  ASSERT_EQ(kinds.size(), 5u);

  const RunOutcome here = train("in_process", false);
  const RunOutcome child = train("in_child", true);

  for (const RunOutcome* o : {&here, &child}) {
    SCOPED_TRACE(all_lines(*o));
    ASSERT_TRUE(o->bundle.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(*o->bundle));
    EXPECT_EQ(o->line_starting("  Will train  : "), "  Will train  : ['bbox', 'polygon', 'keypoint', 'polyline', 'tag']");
    EXPECT_EQ(o->summary["heads"], nlohmann::ordered_json::array({"bbox", "polygon", "keypoint", "polyline", "tag"}));
    EXPECT_EQ(o->summary["failures"], nlohmann::ordered_json::object());
    EXPECT_EQ(o->summary["partial"], false);
    EXPECT_EQ(o->summary["bundle"], *o->bundle);
    EXPECT_TRUE(o->summary["bundle_error"].is_null());
    EXPECT_EQ(keys_of(o->summary["results"]), (std::vector<std::string>{"bbox", "polygon", "keypoint", "polyline", "tag"}));
    const auto ev = o->events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front(), "ORVANE_PLAN heads=bbox,polygon,keypoint,polyline,tag");
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.find(" status=ok") != std::string::npos; }), 5);
  }
  // The same plan, events (epochs included) and summary shape either way.
  EXPECT_EQ(here.line_starting("  Will train  : "), child.line_starting("  Will train  : "));
  EXPECT_EQ(here.line_starting("  Will skip   : "), child.line_starting("  Will skip   : "));
  EXPECT_EQ(here.events(), child.events());
  EXPECT_EQ(keys_of(here.summary), keys_of(child.summary));
  EXPECT_EQ(keys_of(here.summary["metrics"]), keys_of(child.summary["metrics"]));
  EXPECT_EQ(here.summary["present_types"], child.summary["present_types"]);
  // Only the child mode isolates the heads, one child each, and it leaves
  // no config snapshot behind.
  auto isolated = [](const RunOutcome& o) {
    return std::count_if(o.lines.begin(), o.lines.end(),
                         [](const std::string& l) { return l.rfind("  (isolating ", 0) == 0; });
  };
  EXPECT_EQ(isolated(child), 5);
  EXPECT_EQ(isolated(here), 0);
  EXPECT_EQ(env.tmp_entries(), 0u);

  // Every head is loaded (predicted_types checks the tasks) and, at zero
  // thresholds, the detectors, the keypoint head and the tag head answer.
  // The polyline head may not: after one epoch its map holds no stroke, and
  // a map above the threshold everywhere thins to no line (not to a bar
  // along the image edge).
  const std::string image = tmp.str("images/") + scenes[0].name;
  const std::set<std::string> answering{"bbox", "keypoint", "polygon", "tag"};
  for (const auto* bundle : {&*here.bundle, &*child.bundle}) {
    std::set<std::string> types = predicted_types(*bundle, image);
    types.erase("polyline");
    EXPECT_EQ(types, answering) << *bundle;
  }
}

// A decompression bomb among the training images (a 629-byte JPEG whose
// header asks for 20000 x 20000 pixels): every head that needs it fails,
// naming it and the limit, without decoding it; the run still ends with its
// summary and a bundle of the heads that did not need it, if any.
TEST_F(RunE2E, AnImageAboveThePixelLimitFailsTheHeadsThatNeedItNamingIt) {
  const auto scenes = scene_gen::write_dataset(tmp.str("images"), tmp.str("train.xml"), 6, 64, 100);
  std::filesystem::copy_file(std::string(ORVANE_TEST_FIXTURES) + "/images/bomb_20000x20000.jpg",
                             tmp.str("images/") + scenes[0].name,
                             std::filesystem::copy_options::overwrite_existing);
  const RunOutcome o = train("out", false);
  SCOPED_TRACE(all_lines(o));
  // Every scene holds boxes, outlines, points and lines: those heads read it.
  // The box and polygon heads read their dataset folder's copy of it, and
  // name the user's image beside the copy.
  const std::string user_image = "'" + tmp.str("images/") + scenes[0].name + "'";
  const std::string reason =
      ": 20000 x 20000 pixels, above the limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)";
  std::set<std::string> failed;
  for (auto it = o.summary["failures"].begin(); it != o.summary["failures"].end(); ++it) {
    failed.insert(it.key());
    const std::string message = it.value().get<std::string>();
    const bool copy = it.key() == "bbox" || it.key() == "polygon";
    const std::string named = copy ? " (the copy of " + user_image + ")" : "image " + user_image;
    EXPECT_NE(message.find(named + reason), std::string::npos) << it.key() << ": " << message;
  }
  for (const char* head : {"bbox", "polygon", "keypoint", "polyline"}) EXPECT_TRUE(failed.count(head)) << head;
  EXPECT_EQ(o.summary["partial"], true);
}

}  // namespace
