// Annotation types, counting, class lists and the record builders.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace orvane::data {
namespace {

// Builds a record from counts alone; id, name and size keep their defaults, since the counting and
// filtering tests look only at the entry lists.
ImageRecord rec(int boxes, int polylines = 0) {
  ImageRecord r;
  for (int i = 0; i < boxes; ++i) r.bboxes.push_back({"car", 0, 0, 1, 1});
  // Five points in one entry, so counting points instead of entries would give 5 where
  // CountsEntriesNotImages expects 1.
  for (int i = 0; i < polylines; ++i) r.polylines.push_back({"lane", {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}});
  return r;
}

TEST(CoreTypes, AllTypesOrder) {
  EXPECT_EQ(ALL_TYPES, (std::vector<std::string>{"bbox", "polygon", "keypoint", "polyline", "tag"}));
}

TEST(CoreTypes, CountEmptyListHasNoCounts) {
  // No records gives no counts at all, whereas a single empty record gives a zero for each type.
  auto c = count_annotation_types({});
  EXPECT_TRUE(c.present.empty());
  EXPECT_TRUE(c.counts.empty());
}

TEST(CoreTypes, CountOneEmptyRecordListsAllTypesInRecordOrder) {
  auto c = count_annotation_types({ImageRecord{}});
  EXPECT_TRUE(c.present.empty());
  // Polyline stands before keypoint here, the reverse of ALL_TYPES.
  TypeCounts want = {{"bbox", 0}, {"polygon", 0}, {"polyline", 0}, {"keypoint", 0}, {"tag", 0}};
  EXPECT_EQ(c.counts, want);
}

TEST(CoreTypes, CountsEntriesNotImages) {
  ImageRecord kp;
  kp.keypoints = {{"a", 1, 2}, {"a", 3, 4}, {"b", 5, 6}};
  // Boxes add up as 2 + 1 + 0 + 0 = 3; the keypoint label "a" appears twice and both entries
  // count.
  auto c = count_annotation_types({rec(2), rec(1), rec(0, 1), kp});
  EXPECT_EQ(c.count("bbox"), 3);
  EXPECT_EQ(c.count("polyline"), 1);
  EXPECT_EQ(c.count("keypoint"), 3);
  EXPECT_EQ(c.count("polygon"), 0);
  EXPECT_EQ(c.present, (std::set<std::string>{"bbox", "polyline", "keypoint"}));
}

TEST(CoreTypes, LabelsForTypeSortedDistinctAndPerType) {
  ImageRecord r;
  for (const char* l : {"b", "B", "a", "b"}) r.bboxes.push_back({l});
  r.keypoints.push_back({"kp", 0, 0});
  // Order is by byte value, so "B" (0x42) precedes "a" (0x61), and the repeated "b" is listed
  // once.
  EXPECT_EQ(get_labels_for_type({r}, "bbox"), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(get_labels_for_type({r}, "keypoint"), (std::vector<std::string>{"kp"}));
  EXPECT_TRUE(get_labels_for_type({r}, "tag").empty());
  // An empty label is kept as a label and sorts first.
  r.bboxes.push_back({""});
  EXPECT_EQ(get_labels_for_type({r}, "bbox").front(), "");
}

TEST(CoreTypes, UnknownTypeIsKeyErrorEvenForNoImages) {
  // With no images to visit, the throw has to come from checking the type name itself.
  EXPECT_THROW(get_labels_for_type({}, "mask"), KeyError);
  EXPECT_THROW(filter_images_by_type({}, "mask"), KeyError);
  try {
    get_labels_for_type({}, "mask");
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "mask");
  }
}

TEST(CoreTypes, FilterKeepsInputOrder) {
  // The result holds positions in the input, not records; position 1 has no boxes.
  EXPECT_EQ(filter_images_by_type({rec(1), rec(0), rec(2)}, "bbox"), (std::vector<size_t>{0, 2}));
}

TEST(CoreTypes, EmptyImageConvertsLikeHostInt) {
  auto r = _empty_image(Value(int64_t(7)), "sub/a.jpg", Value(640.9), Value("480"));
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.name, "sub/a.jpg");
  EXPECT_EQ(r.width, 640);
  EXPECT_EQ(r.height, 480);
  EXPECT_TRUE(r.bboxes.empty() && r.polygons.empty() && r.polylines.empty() && r.keypoints.empty() && r.tags.empty());
  // Text may carry spaces and a sign, and negative sizes pass through.
  EXPECT_EQ(_empty_image(Value("x"), "n", Value(" -3 "), Value(-2.7)).width, -3);
  // Fractions are cut toward zero: -2.7 gives -2, where rounding down would give -3.
  EXPECT_EQ(_empty_image(Value("x"), "n", Value(1), Value(-2.7)).height, -2);
}

TEST(CoreTypes, EmptyImageRefusesBadSizes) {
  // A fraction is refused in text, though the number 640.9 converts to 640.
  EXPECT_THROW(_empty_image(Value(1), "n", Value("640.5"), Value(1)), ValueError);
  EXPECT_THROW(_empty_image(Value(1), "n", Value(), Value(1)), TypeError);
  // Beyond the 64-bit range: refused (the shared conversion's OverflowError), not wrapped.
  for (double big : {1e300, -1e19, 9223372036854775808.0}) {
    EXPECT_THROW(_empty_image(Value(1), "n", Value(big), Value(1)), OverflowError) << big;
  }
  // -2^63 is exactly INT64_MIN and fits, while +2^63 in the loop above is one past the maximum.
  EXPECT_EQ(_empty_image(Value(1), "n", Value(-9223372036854775808.0), Value(1)).width, INT64_MIN);
  try {
    _empty_image(Value(1), "n", Value("640.5"), Value(1));
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '640.5'");
  }
}

TEST(CoreTypes, CollectLabelsAcrossAllLists) {
  ImageRecord r;
  r.bboxes.push_back({"x"});
  r.tags.push_back({"x"});
  r.polygons.push_back({"p", {{0, 0}, {1, 0}, {0, 1}}});
  r.keypoints.push_back({"k", 0, 0});
  // "x" is both a box and a tag label but appears once.
  EXPECT_EQ(_collect_labels({r}), (std::vector<std::string>{"k", "p", "x"}));
}

TEST(CoreTypes, WindingSortsByAngleAroundMean) {
  // Square given out of order; ascending angle starts from negative x.
  std::vector<Point> pts = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  // Around the mean (0.5, 0.5) the wanted corners lie at -135, -45, 45 and 135 degrees.
  auto got = _fix_polygon_winding(pts);
  std::vector<Point> want = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_EQ(got, want);
  // No points means no mean to take; the result is simply empty.
  EXPECT_TRUE(_fix_polygon_winding({}).empty());
}

}  // namespace
}  // namespace orvane::data
