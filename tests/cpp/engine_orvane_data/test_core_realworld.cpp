// Datasets as annotation tools export them: a CVAT for images 1.1 job export
// (full meta block, attributes, shape kinds the system does not read) and the
// bundled sample dataset.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace orvane::data {
namespace {

TEST(CoreRealWorld, CvatJobExport) {
  std::string path = (std::filesystem::path(ORVANE_TEST_FIXTURES) / "data/cvat/cvat_export_1_1.xml").string();
  EXPECT_EQ(detect_format(path), "cvat");
  std::vector<std::string> log;
  auto ds = load_dataset(path, "", "", [&](const std::string& line) { log.push_back(line); });
  ASSERT_EQ(ds.images.size(), 3u);
  EXPECT_EQ(ds.images[0].name, "frames/frame_000000.PNG");
  EXPECT_EQ(ds.images[0].width, 1280);
  auto c = count_annotation_types(ds.images);
  TypeCounts want = {{"bbox", 2}, {"polygon", 1}, {"polyline", 1}, {"keypoint", 2}, {"tag", 1}};
  EXPECT_EQ(c.counts, want);
  EXPECT_DOUBLE_EQ(ds.images[0].bboxes[1].xbr, 820.25);
  // Ellipses, masks and skeletons (and the points inside a skeleton) are not
  // read; declared-only labels are not listed.
  EXPECT_EQ(ds.labels, (std::vector<std::string>{"lane", "pedestrian head", "road", "urban", "vehicle"}));
  // ... and each kind is said once, with its count; the rotated box is read
  // by its corners, unrotated.
  EXPECT_EQ(log, (std::vector<std::string>{"  ! skipped 1 'ellipse' shapes (unsupported)",
                                           "  ! skipped 1 'mask' shapes (unsupported)",
                                           "  ! skipped 1 'skeleton' shapes (unsupported)",
                                           "  ! skipped 1 boxes with a rotation (read unrotated)"}));
}

TEST(CoreRealWorld, BundledSample) {
  std::string dir = (std::filesystem::path(ORVANE_SOURCE_DIR) / "samples/tiny").string();
  auto ds = load_dataset(dir + "/annotations.xml", dir + "/images");
  ASSERT_EQ(ds.images.size(), 16u);
  auto c = count_annotation_types(ds.images);
  for (const auto& t : ALL_TYPES) EXPECT_EQ(c.count(t), 16) << t;
  EXPECT_EQ(ds.labels, (std::vector<std::string>{"bolt", "car", "day", "leaf", "night", "wire"}));
  EXPECT_EQ(get_labels_for_type(ds.images, TAG_TYPE), (std::vector<std::string>{"day", "night"}));
  EXPECT_EQ(load_dataset(dir, "", "cvat").images.size(), 16u);  // folder: first CVAT file
}

}  // namespace
}  // namespace orvane::data
