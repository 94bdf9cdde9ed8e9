// Coordinates that are not numbers (NaN, an infinity, a number past the float
// range) in every dataset format: the annotation is dropped and counted with
// the reader's other unusable geometry, finite values outside the image stay
// as they are, and the annotation types counted are those of what was kept.
#include "common/errors.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

const std::string kNonFiniteFixtures = std::string(ORVANE_TEST_FIXTURES) + "/data/nonfinite/";

// One format's document together with the exact text expected from loading it, skip messages
// included.
struct NonFiniteCase {
  const char* name;
  // The readers share one signature: source path, image folder and log function. That is what lets
  // a single loop run them.
  CanonicalDataset (*reader)(const std::string&, const std::string&, const LogFn&);
  const char* file;
  const char* text;
  const char* want;
};

// In the COCO case the first eight annotations make up the count of eight. The third has finite
// numbers, but 1e308 + 1e308 overflows to infinity when the right edge is formed. The sixth is
// dropped for its infinite box although its polygon is finite. Of the keypoints NaN, NaN, 0, 3, 4,
// 2 the second point survives; it has no name in the category's list and takes the category's
// label p. A tag ignores its box, and the segmentation with five values gives way to its box.
const NonFiniteCase kNonFiniteCases[] = {
    {"COCO: boxes, polygons, polylines and keypoints", _load_coco, "ann.json",
     R"({"categories": [{"id": 1, "name": "c"}, {"id": 2, "name": "p", "keypoints": ["nose"]}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 100}],
        "annotations": [
          {"image_id": 1, "category_id": 1, "bbox": [NaN, NaN, 10, 10]},
          {"image_id": 1, "category_id": 1, "bbox": [0, 0, Infinity, 10]},
          {"image_id": 1, "category_id": 1, "bbox": [1e308, 0, 1e308, 10]},
          {"image_id": 1, "category_id": 1, "bbox": [0, 0, 5, 1e999]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 10, 0, NaN, 10]]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 10, 0, 10, 10]], "bbox": [-Infinity, 0, 1, 1]},
          {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[0, 0, NaN, 5]]},
          {"image_id": 1, "category_id": 2, "keypoints": [NaN, 5, 2]},
          {"image_id": 1, "category_id": 2, "keypoints": [NaN, NaN, 0, 3, 4, 2]},
          {"image_id": 1, "category_id": 1, "bbox": [-50, 200, 10, 10]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 4, 0, NaN]], "bbox": [1, 1, 1, 1]},
          {"image_id": 1, "category_id": 1, "shape_type": "tag", "bbox": [NaN, 0, 1, 1]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, NaN, 0, 4, 4]], "bbox": ["abc", 0, 1, 1]}]})",
     "img 1 a.jpg 100x100\n  tag c\n"
     "  box c -50.0 200.0 -40.0 210.0\n  box c 1.0 1.0 2.0 2.0\n"
     "  kp p 3.0 4.0\n"
     "labels: [c] [p]\n"
     "  ! skipped 1 annotations with non-numeric values\n"
     "  ! skipped 8 annotations with unusable geometry\n"},

    {"LabelMe: every shape type", _load_labelme, "doc.json",
     R"({"imagePath": "a.jpg", "shapes": [
          {"label": "a", "points": [[NaN, NaN], [Infinity, 0], [0, -Infinity]]},
          {"label": "l", "points": [[NaN, 10], [Infinity, 20]], "shape_type": "line"},
          {"label": "r", "points": [[0, 0], [1e999, 5]], "shape_type": "rectangle"},
          {"label": "k", "points": [[1, 2], [NaN, 3]], "shape_type": "point"},
          {"label": "s", "points": [[1, 2], [3, "-inf"], [4, 4]], "shape_type": "linestrip"},
          {"label": "c", "points": [[NaN, 0], [1, 1]], "shape_type": "circle"},
          {"label": "p", "points": [[0, 0], [NaN, 1]]},
          {"label": "ok", "points": [[-5, -5], [500, 0], [0, 500]]}]})",
     "img 0 a.jpg 0x0\n  polygon ok (-5.0,-5.0) (500.0,0.0) (0.0,500.0)\n"
     "labels: [ok]\n"
     "  ! skipped 1 'circle' shapes (unsupported)\n"
     "  ! skipped 1 'polygon' shapes (unsupported)\n"
     "  ! skipped 5 shapes with non-finite coordinates\n"},

    {"Pascal VOC: any corner", _load_voc, "a.xml",
     "<annotation><filename>a.jpg</filename><size><width>64</width><height>48</height></size>"
     "<object><name>n</name><bndbox><xmin>nan</xmin><ymin>1</ymin><xmax>2</xmax><ymax>3</ymax></bndbox></object>"
     "<object><name>n</name><bndbox><xmin>0</xmin><ymin>1</ymin><xmax>Infinity</xmax><ymax>3</ymax></bndbox></object>"
     "<object><name>n</name><bndbox><xmin>0</xmin><ymin>-inf</ymin><xmax>2</xmax><ymax>1e999</ymax></bndbox></object>"
     "<object><name>ok</name><bndbox><xmin>-10</xmin><ymin>-10</ymin><xmax>1000</xmax><ymax>2000</ymax></bndbox>"
     "</object></annotation>",
     "img 0 a.jpg 64x48\n  box ok -10.0 -10.0 1000.0 2000.0\n"
     "labels: [ok]\n"
     "  ! skipped 3 objects with non-numeric bndbox\n"},

    {"CVAT: every shape element; labels of dropped shapes stay listed", _load_cvat, "ann.xml",
     R"(<annotations><version>1.1</version><image id="0" name="a.jpg" width="10" height="10">
          <box label="b" xtl="nan" ytl="0" xbr="1" ybr="1"/>
          <box label="b" xtl="0" ytl="0" xbr="1e999" ybr="1"/>
          <box label="ok" xtl="-5" ytl="0" xbr="50" ybr="1"/>
          <polygon label="p" points="0,0;inf,0;5,5"/>
          <polyline label="l" points="0,0;1,-inf"/>
          <points label="k" points="1,1;nan,2"/>
          <tag label="t"/>
        </image></annotations>)",
     "img 0 a.jpg 10x10\n  tag t\n  box ok -5.0 0.0 50.0 1.0\n  kp k 1.0 1.0\n"
     "labels: [b] [k] [l] [ok] [p] [t]\n"
     "  ! skipped 5 shapes with non-finite coordinates\n"},
};

// The formats differ in how much one bad value removes. A LabelMe point shape with one NaN point
// loses its good point too, while CVAT keeps 1,1 and drops just nan,2. LabelMe checks the type and
// the number of points first, so a circle or a two-point polygon with NaN is reported as
// unsupported. Labels of dropped shapes remain listed for CVAT but not for LabelMe.
TEST(NonFiniteCoordinates, DroppedAndCountedByEveryReader) {
  for (const auto& c : kNonFiniteCases) {
    // A new folder for each case keeps one format's file out of the next load.
    ScratchDir d;
    write_file(d / c.file, c.text);
    const DescribedLoad load{c.reader};
    EXPECT_EQ(load(d / c.file), c.want) << c.name;
  }
}

TEST(NonFiniteCoordinates, YoloLabelLines) {
  ScratchDir d;
  write_file(d / "data.yaml", "names: [cat]\n");
  // The image must really exist with this size, as the label file holds fractions and the pixel
  // values are worked out from it.
  write_image(d / "images/a.png", 100, 50);
  write_file(d / "labels/a.txt",
             "0 nan 0.5 0.2 0.2\n"
             "0 0.5 inf 0.2 0.2\n"
             "0 0.5 0.5 1e999 0.2\n"
             "0 0.1 0.1 0.9 -Infinity 0.5 0.9\n"
             "0 0.5 0.5 0.2 0.2\n");
  const DescribedLoad load{_load_yolo};
  // The last line has its centre at (50,25) and a size of 20x10 on the 100x50 image, which gives
  // 40 20 60 30. The four bad lines are split three and one between the two messages, so none
  // disappears uncounted. The source here is the folder, in which the reader finds data.yaml by
  // itself.
  EXPECT_EQ(load(d.path, d / "images"),
            "img 0 a.png 100x50\n  box cat 40.0 20.0 60.0 30.0\n"
            "labels: [cat]\n"
            "  ! skipped 3 label lines with out-of-range (non-normalized?) coordinates\n"
            "  ! skipped 1 unparseable label lines\n");
}

// What the training plan counts: the annotation types of what was kept.
TEST(NonFiniteCoordinates, TypesCountedAreThoseKept) {
  struct Fixture {
    const char* file;
    std::string format;
    // Lists just the types with a count above zero; an empty map means that nothing was kept.
    std::map<std::string, int64_t> counts;
    const char* log;
  };
  const Fixture fixtures[] = {
      {"coco_nan_boxes.json", FORMAT_COCO, {}, "  ! skipped 8 annotations with unusable geometry\n"},
      {"labelme_nan_shapes.json", FORMAT_LABELME, {{POLYLINE_TYPE, 1}}, "  ! skipped 2 shapes with non-finite coordinates\n"},
  };
  for (const auto& f : fixtures) {
    LogCapture log;
    // Goes through load_dataset, which picks the reader by format, so the path from format name to
    // type count is tested as a whole. The image folder is left empty.
    const CanonicalDataset ds = load_dataset(kNonFiniteFixtures + f.file, "", f.format, log.fn());
    std::string lines;
    for (const auto& l : log.lines) lines += l + "\n";
    EXPECT_EQ(lines, f.log) << f.file;
    const TypeCount tc = count_annotation_types(ds.images);
    // The counts may hold types with zero annotations. They are filtered out so that the
    // comparison does not depend on whether such entries exist.
    std::map<std::string, int64_t> nonzero;
    for (const auto& [type, n] : tc.counts) {
      if (n > 0) nonzero[type] = n;
    }
    EXPECT_EQ(nonzero, f.counts) << f.file;
    // present must agree with the non-zero counts: for the COCO file, where each box was dropped,
    // it has to be empty, and for the LabelMe file it holds one type.
    EXPECT_EQ(tc.present.size(), f.counts.size()) << f.file;
  }
}

}  // namespace
}  // namespace orvane::data
