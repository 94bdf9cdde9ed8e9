// Colour map and annotated images.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "common/errors.h"
#include "orvane_infer/draw/draw.h"
#include "orvane_infer/postprocess/detection.h"

using namespace orvane;
using namespace orvane::draw;
namespace pp = orvane::postprocess;

namespace {

// Every channel is 100, so an untouched pixel is easy to recognise and a blend over it can be
// worked out by hand.
cv::Mat grey(int h = 60, int w = 80) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(100, 100, 100)); }

// Takes x before y, as the drawing coordinates do, while cv::Mat::at wants the row first.
cv::Vec3b px(const cv::Mat& m, int x, int y) { return m.at<cv::Vec3b>(y, x); }

cv::Vec3b vec(const Color& c) { return cv::Vec3b(c[0], c[1], c[2]); }

}  // namespace

// A repeated label keeps its first colour, so four labels give three entries.
TEST(ColorMapTest, FirstSeenOrderAndWrap) {
  ColorMap m = color_map_for({"b", "a", "b", "c"});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.entries()[0].first, "b");
  EXPECT_EQ(m.get("b"), kPalette[0]);
  EXPECT_EQ(m.get("a"), kPalette[1]);
  EXPECT_EQ(m.get("c"), kPalette[2]);
  EXPECT_EQ(m.get("zz"), DEFAULT_COLOR);
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("l" + std::to_string(i));
  // The sixteenth label has index 15 and starts the palette again at entry 0.
  EXPECT_EQ(color_map_for(sixteen).get("l15"), kPalette[0]);
}

// 0.125 gives exactly 12.5, which goes to the even 12, where rounding halves up would give 13.
// 0.135 lands on 14 under either rule.
TEST(Annotate, ScoreTextRoundsHalvesToEven) {
  EXPECT_EQ(score_text("car", 0.873), "car 87%");
  EXPECT_EQ(score_text("x", 0.125), "x 12%");
  EXPECT_EQ(score_text("x", 0.135), "x 14%");
  EXPECT_EQ(score_text("x", 1.0), "x 100%");
}

TEST(Annotate, EmptyListCopiesAndInputIsNeverWritten) {
  cv::Mat img = grey();
  // A clone is needed here: plain assignment of a cv::Mat shares the pixels, so the comparison
  // would pass whatever annotate wrote.
  cv::Mat before = img.clone();
  cv::Mat out = annotate(img, {});
  EXPECT_EQ(cv::norm(out, before, cv::NORM_INF), 0.0);
  // Even with nothing to draw, the result has its own buffer, so a caller can change it without
  // touching the input.
  EXPECT_NE(out.data, img.data);
  std::vector<Value> dets = {pp::detection_to_value(pp::box_detection({5, 5, 40, 40}, 0.9, "car"))};
  annotate(img, dets);
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);
}

TEST(Annotate, OverlapShowsTheLaterPolygonBlendedOnce) {
  cv::Mat img = grey();
  std::vector<Value> dets = {
      pp::detection_to_value(pp::polygon_detection({{10, 10}, {50, 10}, {50, 50}, {10, 50}}, 0.9, "a")),
      pp::detection_to_value(pp::polygon_detection({{30, 30}, {70, 30}, {70, 55}, {30, 55}}, 0.9, "b")),
  };
  ColorMap m = color_map_for({"a", "b"});
  cv::Mat out = annotate(img, dets, &m);
  // A fill counts 0.4 and the background 0.6: a colour channel of 200 over 100 gives 80 + 60 =
  // 140.
  auto blend = [](int c) { return cv::saturate_cast<uchar>(c * 0.4 + 100 * 0.6); };
  const Color b = kPalette[1];
  // This point lies in both polygons but shows only b over the grey. Blending one after the other
  // would leave a trace of a: with channels a = 200 and b = 0 it would be 84 instead of 60.
  EXPECT_EQ(px(out, 40, 40), cv::Vec3b(blend(b[0]), blend(b[1]), blend(b[2])));
  const Color a = kPalette[0];
  EXPECT_EQ(px(out, 15, 15), cv::Vec3b(blend(a[0]), blend(a[1]), blend(a[2])));
  EXPECT_EQ(px(out, 75, 5), cv::Vec3b(100, 100, 100));
  // x = 10 is the left edge of the first polygon, away from the second one.
  EXPECT_EQ(px(out, 10, 20), vec(a));  // the outline at full strength
}

TEST(Annotate, LabelBoxIsPushedBelowTheTopEdge) {
  cv::Mat img = grey(80, 120);
  ColorMap m;
  m.set("car", {0, 0, 255});
  // The box starts at row 0, which leaves no room for a label above it.
  std::vector<Value> dets = {pp::detection_to_value(pp::box_detection({60, 0, 110, 70}, 0.5, "car"))};
  cv::Mat out = annotate(img, dets, &m);
  int baseline = 0;
  // The text height comes from OpenCV with the same font and scale, so the expected rows follow
  // the font rather than a fixed number.
  const int th = cv::getTextSize("car 50%", cv::FONT_HERSHEY_SIMPLEX, FONT_SCALE, 1, &baseline).height;
  // Box from row 2 to row th + 8, starting at x = 60; column 61 has no text.
  EXPECT_EQ(px(out, 61, 2), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(px(out, 61, th + 8), cv::Vec3b(0, 0, 255));
  // Still inside the detection box, so the grey shows both that the label has ended and that boxes
  // are not filled.
  EXPECT_EQ(px(out, 62, th + 10), cv::Vec3b(100, 100, 100));
}

TEST(Annotate, KeypointsTruncateAndUnknownLabelsAreGrey) {
  cv::Mat img = grey();
  // Passing an empty map differs from passing none: the label is looked up, not found, and drawn
  // in the default colour instead of a palette entry.
  ColorMap empty;
  std::vector<Value> dets = {pp::detection_to_value(pp::keypoint_detection(10.9, 20.9, 0.5, "tree"))};
  cv::Mat out = annotate(img, dets, &empty);
  // The centre is (10, 20), so the dot covers columns 5 to 15. Rounding to 11 would move it to 6
  // to 16 and fail the checks at 5 and 16.
  EXPECT_EQ(px(out, 10, 20), vec(DEFAULT_COLOR));
  EXPECT_EQ(px(out, 15, 20), vec(DEFAULT_COLOR));   // radius 5
  EXPECT_EQ(px(out, 16, 20), cv::Vec3b(0, 0, 0));   // black ring at 6
  EXPECT_EQ(px(out, 5, 20), vec(DEFAULT_COLOR));    // truncated to 10, not rounded to 11
  EXPECT_EQ(px(out, 4, 20), cv::Vec3b(0, 0, 0));
}

TEST(Annotate, EdgeRecords) {
  cv::Mat img = grey();
  Dict weird;
  weird.set("type", "weird");
  weird.set("label", "w");
  // The order fixes the colours: w, empty, one and night take entries 0 to 3, even though the
  // empty polygon draws nothing.
  std::vector<Value> dets = {
      Value(weird),
      pp::detection_to_value(pp::polygon_detection({}, 0.5, "empty")),  // nothing drawn, no failure
      pp::detection_to_value(pp::polyline_detection({{30, 30}}, 0.5, "one")),
      pp::detection_to_value(pp::tag_detection("night", 0.91)),
  };
  cv::Mat out = annotate(img, dets);
  // Without a map the unknown type's label still takes palette entry 0, so
  // the single-vertex polyline is drawn in entry 2 as a dot.
  EXPECT_EQ(px(out, 30, 32), vec(kPalette[2]));
  EXPECT_EQ(px(out, 8, 20), vec(kPalette[3]));  // the tag box
  // From here on the records are malformed, and each kind of fault has its own error: a missing
  // label is a KeyError, a non-mapping a TypeError, a box of the wrong length a ValueError.
  Dict no_label;
  no_label.set("type", "bbox");
  EXPECT_THROW(annotate(img, {Value(no_label)}), KeyError);
  try {
    annotate(img, {Value(List{})});
    ADD_FAILURE() << "a list taken for a record";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "detection records are mappings, not 'list'");
  }
  Dict bad_box;
  bad_box.set("type", "bbox");
  bad_box.set("label", "x");
  bad_box.set("score", 0.5);
  // Two numbers where a box has four.
  bad_box.set("box", List{{Value(1.0), Value(2.0)}});
  EXPECT_THROW(annotate(img, {Value(bad_box)}), ValueError);
}
