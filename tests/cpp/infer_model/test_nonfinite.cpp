// A damaged model (NaN in its weights): what its networks give that is not a
// number never becomes a detection, each head that gave such values says so
// once on standard error, and the results still draw and save.
#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "capture_output.h"
#include "common/pytext.h"
#include "fixture.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/postprocess/detection.h"
#include "orvane_infer/postprocess/postprocess.h"
#include "temp_dir.h"
#include "test_images.h"

using namespace orvane;
using namespace orvane::model;
namespace fs = std::filesystem;

namespace {

// Feeds NaN and infinity in at three depths: weights and fixed logits of a whole model, a logit
// tensor given straight to the tag decoder, and detection records given straight to the drawing
// code. The model cases write a run folder, load it, predict one noise image, then compare the
// types left and the warnings captured, and pass the same detections on to drawing and saving. The
// constant below exists for its initialiser: the comma expression sets ATen to one thread during
// static initialisation, before the tests run.
[[maybe_unused]] const int kNonFiniteThreads = (at::set_num_threads(1), 1);

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The three output biases of the box branch of a detector's head.
const std::vector<std::string> kBoxBiases{"model.22.cv2.0.2.bias", "model.22.cv2.1.2.bias", "model.22.cv2.2.2.bias"};

ModelOptions cpu_only() {
  ModelOptions o;
  o.device = "cpu";
  return o;
}

// Every number anywhere in a value is finite.
bool all_finite(const Value& v) {
  // Containers are walked recursively, so one NaN deep inside a polygon's points makes the whole
  // record fail. Whatever is neither a double nor a container, such as a label string, counts as
  // finite, and so does an empty container.
  if (const auto* d = v.get_if<double>()) return std::isfinite(*d);
  if (const auto* l = v.get_if<List>()) {
    for (const Value& x : l->items)
      if (!all_finite(x)) return false;
  }
  if (const auto* t = v.get_if<Tuple>()) {
    for (const Value& x : t->items)
      if (!all_finite(x)) return false;
  }
  if (const auto* d = v.get_if<Dict>()) {
    for (const auto& [k, x] : d->items)
      if (!all_finite(x)) return false;
  }
  return true;
}

// Keeps the order of the detections, so comparing the result checks order and count too. Each
// value must be a Dict with a string under "type".
std::vector<std::string> types_of(const std::vector<Value>& dets) {
  std::vector<std::string> out;
  for (const Value& d : dets) out.push_back(d.as<Dict>().find("type")->as<std::string>());
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last match, so overlapping matches would count as
  // well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Stops after "gave ", so a count does not depend on how the message goes on.
std::string warning(const char* head) { return std::string("WARNING: the ") + head + " head's network gave "; }

TEST(NonFinitePredictions, DroppedWithOneWarningPerHead) {
  struct Case {
    const char* name;
    infer_fixture::RunSpec spec;
    std::vector<std::string> warned;     // heads whose warning is printed, once each
    std::vector<std::string> types;      // the detections left, in order
  };
  // Builds a run with a single detector head, giving either boxes or polygons, so a warning from
  // another head would be a false one.
  auto detectors = [](bool polygon, std::vector<std::string> nan) {
    infer_fixture::RunSpec s;
    s.seed = 7;
    s.bbox = !polygon;
    s.polygon_seg = s.keypoint = s.polyline = s.tag = false;
    s.polygon_yolo = polygon;
    s.detector_nan = std::move(nan);
    return s;
  };
  // Polygons and tags each get one NaN and one finite logit, and the finite one must survive.
  // Keypoints and polylines get only NaN, so nothing of theirs is left.
  infer_fixture::RunSpec seg;
  seg.fixed = true;
  seg.bbox = false;
  seg.polygon_logits = {kNaNf, 5.0f};
  seg.keypoint_logits = {kNaNf};
  seg.polyline_logits = {kNaNf};
  seg.tag_logits = {kNaNf, 2.0f};
  const Case cases[] = {
      {"box branch biases NaN", detectors(false, kBoxBiases), {"bbox"}, {}},
      {"every detector weight NaN", detectors(false, {""}), {"bbox"}, {}},
      {"detector polygons, box branch biases NaN", detectors(true, kBoxBiases), {"polygon"}, {}},
      {"segmentation and tag logits NaN", seg, {"polygon", "keypoint", "polyline", "tag"}, {"polygon", "tag"}},
  };
  const cv::Mat img = test_images::noise_image(48, 64, 3);
  for (const Case& c : cases) {
    TempDir d;
    infer_fixture::write_run_folder(d.str("run"), c.spec);
    OrvaneModel m(d.str("run"), cpu_only());
    // Capturing starts after the model is loaded, so the counts cover prediction alone.
    test_output::Capture cap;
    // With the threshold at 0.0 a low score is no reason to drop a box, so an empty result has to
    // come from the non-finite check.
    const Results r = m.predict(Source::from_image(img), {{"yolo_conf", 0.0}});
    const std::vector<Value>& dets = r.at(0);
    EXPECT_EQ(types_of(dets), c.types) << c.name;
    for (const Value& det : dets) EXPECT_TRUE(all_finite(det)) << c.name << ": " << pytext::repr(det);
    for (const char* head : {"bbox", "polygon", "keypoint", "polyline", "tag"}) {
      // Heads not listed must stay silent: they are checked for a count of zero, not passed over.
      const bool want = std::find(c.warned.begin(), c.warned.end(), head) != c.warned.end();
      EXPECT_EQ(count_of(cap.err, warning(head)), want ? 1u : 0u) << c.name << ", " << head << ":\n" << cap.err;
    }
    // What is left draws and saves.
    EXPECT_NO_THROW(draw::annotate(img, dets)) << c.name;
    EXPECT_NO_THROW(r.save(d.str("out"))) << c.name;
  }
}

TEST(NonFinitePredictions, TagLogitThatIsNotFiniteIsNoTag) {
  const float inf = std::numeric_limits<float>::infinity();
  // One image with four classes. Infinity is the telling entry: a sigmoid maps it to 1, which
  // would pass the 0.5 threshold if nothing else were checked. The finite 3.0 maps to about 0.95
  // and stays.
  const at::Tensor logits = at::tensor({kNaNf, inf, -inf, 3.0f}).view({1, 4});
  std::string tags;
  for (const auto& t : postprocess::decode_tags(logits, {"a", "b", "c", "d"}, 0.5)) tags += t.label;
  EXPECT_EQ(tags, "d");
}

TEST(NonFiniteDrawing, RecordsWithNonFiniteCoordinatesAreSkipped) {
  namespace pp = postprocess;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const cv::Mat img(40, 40, CV_8UC3, cv::Scalar(90, 90, 90));
  // Most records mix finite and non-finite numbers, so looking at the first coordinate alone would
  // not be enough: the second box starts with 2, 2 and the second polygon with a finite point.
  const std::vector<Value> bad = {
      pp::detection_to_value(pp::box_detection({nan, nan, nan, nan}, 0.5, "b")),
      pp::detection_to_value(pp::box_detection({2, 2, inf, 10}, 0.5, "b")),
      pp::detection_to_value(pp::polygon_detection({{nan, 1}, {10, 1}, {10, 10}}, 0.5, "p")),
      pp::detection_to_value(pp::polygon_detection({{1, 1}, {-inf, 1}, {10, 10}}, 0.5, "p")),
      pp::detection_to_value(pp::polyline_detection({{1, 1}, {inf, 20}}, 0.5, "l")),
      pp::detection_to_value(pp::keypoint_detection(nan, 5, 0.5, "k")),
  };
  for (const Value& d : bad) {
    // Each record is drawn alone, with the mask layer on and off, so both settings must skip it.
    for (bool masks : {true, false}) {
      draw::Layers layers;
      layers.masks = masks;
      cv::Mat out;
      ASSERT_NO_THROW(out = draw::annotate_layers(img, {d}, nullptr, layers)) << pytext::repr(d);
      // NORM_INF is the largest difference in any channel of any pixel, so 0.0 means the image
      // came back unchanged.
      EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0) << "drew " << pytext::repr(d);
    }
  }
  // A finite record beside them is drawn as usual, and a score that is not
  // finite still gives its label box.
  std::vector<Value> mixed = bad;
  // Added after the bad records, so drawing has to go on past them to reach it.
  mixed.push_back(pp::detection_to_value(pp::keypoint_detection(20, 20, nan, "k")));
  const cv::Mat out = draw::annotate(img, mixed);
  // The keypoint has equal x and y, so the row and column order of at() does not matter here.
  EXPECT_NE(out.at<cv::Vec3b>(20, 20), img.at<cv::Vec3b>(20, 20));
}

}  // namespace
