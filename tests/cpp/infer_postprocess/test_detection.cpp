/*
 * Checks how detections become host dictionaries and how a class index becomes a label. Each
 * builder's result goes through detection_to_value, and the resulting dictionary is read by
 * position, so the order of its entries is part of what is tested. The key test pins that order
 * for each shape; the value test relies on it when it picks entries by index.
 */
#include <gtest/gtest.h>

#include "helpers.h"

namespace orvane::postprocess {
namespace {

TEST(Detection, KeysComeInTheHostOrderForEveryShape) {
  struct Case {
    Detection d;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {box_detection({1, 2, 3, 4}, 0.9, "car"), {"type", "box", "score", "label"}},
      {seg_polygon_detection({{0, 0}, {1, 0}, {1, 1}}, 0.5, "a", 12.5, 3),
       {"type", "points", "score", "label", "_diag_area_pct", "_diag_n_vertices"}},
      {polygon_detection({{0, 0}, {1, 0}, {1, 1}}, 0.5, "a"), {"type", "points", "score", "label"}},
      {keypoint_detection(3, 4, 0.7, "eye"), {"type", "x", "y", "score", "label"}},
      {polyline_detection({{0, 0}, {5, 0}}, 0.6, "lane"), {"type", "points", "score", "label"}},
      {tag_detection("day", 0.8), {"type", "label", "score"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detection_keys(c.d), c.keys) << c.d.type;
    const Value v = detection_to_value(c.d);
    const Dict& dict = v.as<Dict>();
    // Must stop the test on a mismatch: the loop below indexes items up to the expected key count
    // and would read past the end of a shorter dictionary.
    ASSERT_EQ(dict.items.size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(dict.items[i].first.as<std::string>(), c.keys[i]);
  }
}

TEST(Detection, ValuesHaveTheHostTypes) {
  const Dict poly = detection_to_value(seg_polygon_detection({{0, 0}, {2, 0}, {2, 3}}, 0.5, "a", 12.5, 3))
                        .as<Dict>();
  // Entry 1 follows "type"; for this shape 4 and 5 are the two _diag_ entries, after score and
  // label.
  const List& pts = poly.items[1].second.as<List>();
  ASSERT_EQ(pts.items.size(), 3u);
  const Tuple& p = pts.items[2].as<Tuple>();
  EXPECT_EQ(p.items[0].as<double>(), 2.0);
  EXPECT_EQ(p.items[1].as<double>(), 3.0);
  EXPECT_EQ(poly.items[4].second.as<double>(), 12.5);
  EXPECT_EQ(poly.items[5].second.as<int64_t>(), 3);

  const Dict box = detection_to_value(box_detection({1, 2, 3, 4}, 0.9, "car")).as<Dict>();
  // A box is one flat list of four numbers, unlike the polygon's list of point tuples.
  EXPECT_EQ(box.items[1].second.as<List>().items.size(), 4u);
  EXPECT_EQ(box.items[1].second.as<List>().items[3].as<double>(), 4.0);

  const Dict kp = detection_to_value(keypoint_detection(12, 7, 0.25, "eye")).as<Dict>();
  EXPECT_EQ(kp.items[1].second.as<double>(), 12.0);
  EXPECT_EQ(kp.items[2].second.as<double>(), 7.0);
}

TEST(Detection, DetectorLabelFallsBackToClassId) {
  const std::vector<std::string> five{"a", "b", "c", "d", "e"};
  EXPECT_EQ(detector_label(five, 2), "c");
  // Index 7 is past the five names, so the number itself goes into the label.
  EXPECT_EQ(detector_label(five, 7), "class_7");
  EXPECT_EQ(detector_label({}, 0), "class_0");
}

}  // namespace
}  // namespace orvane::postprocess
