// Each reader on a dataset laid out the way a common annotation tool exports
// it (CVAT's COCO 1.0, Ultralytics YOLO, Pascal VOC 2012 and labelImg,
// labelme 5), checked by counts.
#include "orvane_engine/orvane_data/readers.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// ORVANE_TEST_FIXTURES is a macro the build has to define as a string. The trailing slash lets the
// tests append a folder name directly.
const std::string kDir = std::string(ORVANE_TEST_FIXTURES) + "/data/readers/";

// Folds a load into one string, so that a single comparison covers ids, totals, labels and skip
// messages. Ids keep the order of the records, labels are bracketed so that one with a space, such
// as traffic light, reads as one label, and each log line follows on its own line without a final
// line end.
std::string counts(const CanonicalDataset& ds, const std::vector<std::string>& log) {
  size_t b = 0, p = 0, l = 0, k = 0, t = 0;
  std::string ids;
  for (const auto& r : ds.images) {
    b += r.bboxes.size();
    p += r.polygons.size();
    l += r.polylines.size();
    k += r.keypoints.size();
    t += r.tags.size();
    ids += " " + r.id;
  }
  std::string out = "images" + ids + " | boxes " + std::to_string(b) + " polygons " + std::to_string(p) +
                    " polylines " + std::to_string(l) + " keypoints " + std::to_string(k) + " tags " +
                    std::to_string(t) + "\nlabels:";
  for (const auto& s : ds.labels) out += " [" + s + "]";
  for (const auto& s : log) out += "\n" + s;
  return out;
}

TEST(ReaderExports, CocoFromAnAnnotationTool) {
  LogCapture log;
  auto ds = _load_coco(kDir + "coco_export", "", log.fn());
  EXPECT_EQ(counts(ds, log.lines),
            "images 1 2 3 | boxes 4 polygons 3 polylines 0 keypoints 4 tags 0\n"
            "labels: [car] [left_eye] [nose] [pedestrian] [person] [right_ear] [right_eye]\n"
            "  ! skipped 1 iscrowd (RLE) annotations");
  // Stops the test before front() is called on a polygon that may not exist.
  ASSERT_EQ(ds.images[0].polygons.size(), 1u);
  EXPECT_EQ(ds.images[0].polygons[0].points.front(), (Point{400.5, 300.0}));
  EXPECT_EQ(ds.images[0].width, 1280);
}

TEST(ReaderExports, UltralyticsYolo) {
  LogCapture log;
  std::string root = kDir + "yolo_export";
  auto ds = _load_yolo(root + "/data.yaml", root + "/images", log.fn());
  EXPECT_EQ(counts(ds, log.lines),
            "images 0 1 2 3 | boxes 4 polygons 1 polylines 0 keypoints 0 tags 0\n"
            "labels: [bicycle] [car] [person] [traffic light]\n"
            "  ! skipped 1 label lines with out-of-range (non-normalized?) coordinates\n"
            "  ! skipped 1 label lines with unknown class id\n"
            "  ! skipped 1 unreadable images");
  // The name is relative to the images folder passed in, so the train subfolder stays part of it.
  EXPECT_EQ(ds.images[0].name, "train/000001.png");
  EXPECT_EQ(ds.images[0].width, 64);
  ASSERT_EQ(ds.images[0].bboxes.size(), 2u);
  EXPECT_EQ(ds.images[0].bboxes[1].label, "car");
  // Label files hold fractions of the image size, so these pixel values also depend on the width
  // and height having been read from the image.
  EXPECT_DOUBLE_EQ(ds.images[0].bboxes[1].xtl, 12.0);
  EXPECT_DOUBLE_EQ(ds.images[0].bboxes[1].ybr, 42.0);
}

TEST(ReaderExports, PascalVoc) {
  LogCapture log;
  std::string root = kDir + "voc_export/VOC2012";
  auto ds = _load_voc(root, root + "/JPEGImages", log.fn());
  EXPECT_EQ(counts(ds, log.lines),
            "images 0 1 2 | boxes 6 polygons 0 polylines 0 keypoints 0 tags 0\n"
            "labels: [aeroplane] [person] [stop sign]\n"
            "  ! skipped 2 object parts (unsupported)");
  EXPECT_EQ(ds.images[0].width, 486);
  EXPECT_EQ(ds.images[0].height, 500);
  EXPECT_EQ(ds.images[2].name, "road_0001.png");
  EXPECT_EQ(ds.images[2].width, 40);  // labelImg wrote 0: read from the image
  EXPECT_EQ(ds.images[2].height, 30);
  // The fraction survives: box corners are kept as floating-point values, not rounded to whole
  // pixels.
  EXPECT_DOUBLE_EQ(ds.images[2].bboxes[0].ybr, 27.25);
}

TEST(ReaderExports, Labelme) {
  LogCapture log;
  auto ds = _load_labelme(kDir + "labelme_export", "", log.fn());
  // The ids start at 1 because a file that is skipped still uses up its number; here the JSON file
  // that is not LabelMe came first. The labels daytime and rain come from flags, which become
  // tags.
  EXPECT_EQ(counts(ds, log.lines),
            "images 1 2 | boxes 2 polygons 2 polylines 2 keypoints 1 tags 2\n"
            "labels: [car] [curb] [daytime] [lane] [light] [rain] [road]\n"
            "  ! skipped 1 'circle' shapes (unsupported)\n"
            "  ! skipped 1 'mask' shapes (unsupported)\n"
            "  ! skipped 1 non-LabelMe JSON files");
  EXPECT_EQ(ds.images[1].name, "street_02.jpg");
  EXPECT_EQ(ds.images[0].width, 640);
}

}  // namespace
}  // namespace orvane::data
