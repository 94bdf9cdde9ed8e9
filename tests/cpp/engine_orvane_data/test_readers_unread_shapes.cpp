// What a dataset holds that no head trains from is never dropped or altered
// without a word: every reader counts it, one line per kind however many
// items of the kind there are, and keeps the numbers of what it reads.
#include <string>

#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// Hands the CVAT, COCO, Pascal VOC and LabelMe readers annotation files that hold things no record
// carries, and checks both the records that come out and the lines logged for the rest. The first
// test walks a table: each row's text is written to a scratch folder and loaded through
// DescribedLoad, which gives records, labels and log lines as one string, so a changed coordinate
// and a wrong count fail alike. The second test calls two readers directly with a LogCapture,
// because there only the log lines matter, and shows that their number stays small for thousands
// of items.
struct UnreadCase {
  const char* name;
  // One signature fits all four readers, so a row can name its reader by plain function pointer.
  // The first string is the path to load and the last argument receives the log lines.
  CanonicalDataset (*reader)(const std::string&, const std::string&, const LogFn&);
  // The reader is given the path of this file itself, not of the folder around it.
  const char* file;
  const char* text;
  // The complete expected text: image lines with their shapes, the labels, then the skip lines.
  // Skip lines stand in the order of their reason text, not of the file, which is why 'cuboid'
  // comes before 'ellipse' below. A load that leaves nothing out ends after the labels line.
  const char* want;
};

// An item is counted under one reason. In the first case the rotations 90.0, -45 and "turned" make
// 3 rotated boxes; 0.0 and 360 turn nothing, and the box with a nan corner counts as non-finite
// only. Polygon q loses "bad" and "1,2,3", hence 2 pairs, while the empty pieces after the last
// semicolons are not counted. Labels of dropped polygons, polylines and point groups stay in the
// label list, those of unsupported kinds do not. In the LabelMe case 1e999 overflows to a
// non-finite number, and [3, 4, 5] keeps its first two values.
const UnreadCase kUnreadCases[] = {
    {"CVAT: rotated boxes read unrotated; shapes of the kinds not read; short shapes; tracks", _load_cvat,
     "ann.xml",
     R"(<annotations><version>1.1</version>
        <meta><task><labels><label><name>declared</name></label></labels></task></meta>
        <image id="0" name="a.jpg" width="100" height="80">
          <box label="car" xtl="10" ytl="20" xbr="50" ybr="40" rotation="90.0"/>
          <box label="car" xtl="1" ytl="2" xbr="3" ybr="4" rotation="0.0"/>
          <box label="car" xtl="1" ytl="2" xbr="3" ybr="4" rotation="360"/>
          <box label="car" xtl="1" ytl="2" xbr="3" ybr="4" rotation="-45"/>
          <box label="car" xtl="1" ytl="2" xbr="3" ybr="4" rotation="turned"/>
          <box label="car" xtl="5" ytl="6" xbr="7" ybr="8"/>
          <box label="car" xtl="nan" ytl="2" xbr="3" ybr="4" rotation="30"/>
          <ellipse label="e" cx="5" cy="5" rx="2" ry="1"/>
          <ellipse label="e" cx="6" cy="5" rx="2" ry="1" rotation="10"/>
          <mask label="m" rle="1, 2, 1" left="0" top="0" width="2" height="2"/>
          <cuboid label="c" xtl1="0" ytl1="0" xbl1="0" ybl1="1" xtr1="1" ytr1="0" xbr1="1" ybr1="1"/>
          <skeleton label="s"><points label="joint" points="1,1"/></skeleton>
          <polygon label="p" points="0,0;1,1"/>
          <polygon label="q" points="0,0;5,0;bad;5,5;1,2,3;;"/>
          <polyline label="l" points="0,0"/>
          <points label="k" points=""/>
          <tag label="t"/>
          <made_up label="z"/>
        </image>
        <track id="0" label="car"><box frame="0" xtl="0" ytl="0" xbr="1" ybr="1"/></track>
        <track id="1" label="car"/>
      </annotations>)",
     "img 0 a.jpg 100x80\n  tag t\n"
     "  box car 10.0 20.0 50.0 40.0\n  box car 1.0 2.0 3.0 4.0\n  box car 1.0 2.0 3.0 4.0\n"
     "  box car 1.0 2.0 3.0 4.0\n  box car 1.0 2.0 3.0 4.0\n  box car 5.0 6.0 7.0 8.0\n"
     "  polygon q (0.0,0.0) (5.0,0.0) (5.0,5.0)\n"
     "labels: [car] [k] [l] [p] [q] [t]\n"
     "  ! skipped 1 'cuboid' shapes (unsupported)\n"
     "  ! skipped 2 'ellipse' shapes (unsupported)\n"
     "  ! skipped 1 'mask' shapes (unsupported)\n"
     "  ! skipped 1 'skeleton' shapes (unsupported)\n"
     "  ! skipped 3 boxes with a rotation (read unrotated)\n"
     "  ! skipped 1 other elements in images (unsupported)\n"
     "  ! skipped 1 point groups without points\n"
     "  ! skipped 2 point pairs that do not parse (left out of their shape)\n"
     "  ! skipped 1 polygons with fewer than 3 points\n"
     "  ! skipped 1 polylines with fewer than 2 points\n"
     "  ! skipped 1 shapes with non-finite coordinates\n"
     "  ! skipped 2 tracks (CVAT for video; unsupported)\n"},

    {"CVAT: a file with nothing left out logs nothing", _load_cvat, "ann.xml",
     R"(<annotations><image id="3" name="b.jpg" width="4" height="4">
          <box label="car" xtl="0" ytl="0" xbr="2" ybr="2" rotation="0.0" occluded="0"/>
          <points label="k" points="1,1"/>
        </image></annotations>)",
     "img 3 b.jpg 4x4\n  box car 0.0 0.0 2.0 2.0\n  kp k 1.0 1.0\n"
     "labels: [car] [k]\n"},

    {"COCO: a box whose attributes carry a rotation is read unrotated", _load_coco, "ann.json",
     R"({"categories": [{"id": 1, "name": "car"}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 80}],
        "annotations": [
          {"image_id": 1, "category_id": 1, "bbox": [10, 20, 40, 20], "attributes": {"rotation": 30.0}},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "attributes": {"rotation": 0.0, "occluded": false}},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "attributes": {"rotation": 720}},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "attributes": {"rotation": "askew"}},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 4, 0, 4, 4]], "attributes": {"rotation": 30}},
          {"image_id": 1, "category_id": 1, "bbox": [NaN, 2, 3, 4], "attributes": {"rotation": 30}}]})",
     "img 1 a.jpg 100x80\n"
     "  box car 10.0 20.0 50.0 40.0\n  box car 1.0 2.0 4.0 6.0\n  box car 1.0 2.0 4.0 6.0\n"
     "  box car 1.0 2.0 4.0 6.0\n  box car 1.0 2.0 4.0 6.0\n"
     "  polygon car (0.0,0.0) (4.0,0.0) (4.0,4.0)\n"
     "labels: [car]\n"
     "  ! skipped 1 annotations with unusable geometry\n"
     "  ! skipped 2 boxes with a rotation (read unrotated)\n"},

    {"Pascal VOC: rotated boxes and object parts", _load_voc, "a.xml",
     "<annotation><filename>a.jpg</filename><size><width>64</width><height>48</height></size>"
     "<object><name>person</name><bndbox><xmin>1</xmin><ymin>2</ymin><xmax>30</xmax><ymax>40</ymax></bndbox>"
     "<part><name>head</name><bndbox><xmin>5</xmin><ymin>2</ymin><xmax>9</xmax><ymax>6</ymax></bndbox></part>"
     "<part><name>hand</name><bndbox><xmin>1</xmin><ymin>20</ymin><xmax>4</xmax><ymax>24</ymax></bndbox></part>"
     "</object>"
     "<object><type>robndbox</type><name>ship</name>"
     "<robndbox><cx>20</cx><cy>20</cy><w>10</w><h>4</h><angle>0.5</angle></robndbox></object>"
     "<object><robndbox><cx>20</cx><cy>20</cy><w>10</w><h>4</h><angle>0.5</angle></robndbox></object>"
     "</annotation>",
     "img 0 a.jpg 64x48\n  box person 1.0 2.0 30.0 40.0\n"
     "labels: [person]\n"
     "  ! skipped 2 object parts (unsupported)\n"
     "  ! skipped 1 objects with a rotated box only (robndbox; unsupported)\n"
     "  ! skipped 1 objects without name/bndbox\n"},

    {"LabelMe: a shape at a coordinate that is no number is named so", _load_labelme, "doc.json",
     R"({"imagePath": "a.jpg", "imageWidth": 64, "imageHeight": 48, "shapes": [
          {"label": "car", "points": [[1e999, 5], [10, 20]], "shape_type": "rectangle"},
          {"label": "car", "points": [[1, 5], [10, 20]], "shape_type": "rectangle"},
          {"label": "", "points": [[1, 5], [10, 20]], "shape_type": "rectangle"},
          {"label": "car", "points": [], "shape_type": "rectangle"},
          {"label": "lamp", "points": [[1, 5], [3, 4]], "shape_type": "circle"},
          {"label": "road", "points": [[1, 5]], "shape_type": "mask"},
          {"label": "tree", "points": [[1, 5], [7], {"x": 2}, [3, 4, 5]], "shape_type": "point"}]})",
     "img 0 a.jpg 64x48\n  box car 1.0 5.0 10.0 20.0\n  kp tree 1.0 5.0\n  kp tree 3.0 4.0\n"
     "labels: [car] [tree]\n"
     "  ! skipped 1 'circle' shapes (unsupported)\n"
     "  ! skipped 1 'mask' shapes (unsupported)\n"
     "  ! skipped 2 points that are not [x, y] pairs (left out of their shape)\n"
     "  ! skipped 1 shapes with non-finite coordinates\n"
     "  ! skipped 2 shapes without label/points\n"},
};

TEST(UnreadShapes, CountedPerKindByEveryReader) {
  for (const auto& c : kUnreadCases) {
    // A new folder for each row, so that a row meets no file but its own; two rows both use
    // ann.xml.
    ScratchDir d;
    write_file(d / c.file, c.text);
    const DescribedLoad load{c.reader};
    // A mismatch does not stop the loop, so the case name is needed to tell which row failed.
    EXPECT_EQ(load(d / c.file), c.want) << c.name;
  }
}

// Many shapes of one kind, and many kinds a file makes up, cost a few lines.
TEST(UnreadShapes, ManyShapesAndMadeUpKindsCostAFewLines) {
  ScratchDir d;
  std::string xml = "<annotations><image id=\"0\" name=\"a.jpg\" width=\"9\" height=\"9\">";
  // The same kind 3000 times must end in one line that carries the total.
  for (int i = 0; i < 3000; ++i) xml += "<ellipse label=\"e\" cx=\"1\" cy=\"1\" rx=\"1\" ry=\"1\"/>";
  // Here all 3000 element names differ, kind0 to kind2999. They share one line without their
  // names, so a file cannot lengthen the log by making up elements.
  for (int i = 0; i < 3000; ++i) xml += "<kind" + std::to_string(i) + "/>";
  xml += "</image></annotations>";
  write_file(d / "ann.xml", xml);
  LogCapture cvat;
  _load_cvat(d / "ann.xml", "", cvat.fn());
  // Comparing the whole vector also proves that no further line was logged.
  EXPECT_EQ(cvat.lines, (std::vector<std::string>{"  ! skipped 3000 'ellipse' shapes (unsupported)",
                                                  "  ! skipped 3000 other elements in images (unsupported)"}));

  // LabelMe names the first 20 types a load meets; the rest are counted together.
  std::string doc = R"({"imagePath": "a.jpg", "shapes": [)";
  // The types run from t100 to t1099 and each occurs three times: t100 comes from i = 0, 1000 and
  // 2000. Starting at 100 gives the first twenty names the same length, so their text order is
  // also their number order. Label and point are valid, which leaves the type as the only reason
  // to skip.
  for (int i = 0; i < 3000; ++i) {
    doc += std::string(i ? "," : "") + R"({"label": "x", "points": [[1, 1]], "shape_type": "t)" +
           std::to_string(i % 1000 + 100) + "\"}";
  }
  doc += "]}";
  write_file(d / "doc.json", doc);
  LogCapture labelme;
  _load_labelme(d / "doc.json", "", labelme.fn());
  // Twenty named types and one line for the rest. This has to be an ASSERT, since the checks below
  // index into the vector and would read past its end if lines were lacking.
  ASSERT_EQ(labelme.lines.size(), 21u);
  EXPECT_EQ(labelme.lines[0], "  ! skipped 3 't100' shapes (unsupported)");
  // The twentieth and last type to get a line of its own; t120 already falls under the common
  // line.
  EXPECT_EQ(labelme.lines[19], "  ! skipped 3 't119' shapes (unsupported)");
  // 3000 shapes less the 20 * 3 named above leave 2940. The line counts shapes, not types, of
  // which 980 remain.
  EXPECT_EQ(labelme.lines[20], "  ! skipped 2940 shapes of further unsupported types");
}

}  // namespace
}  // namespace orvane::data
