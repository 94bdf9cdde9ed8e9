// The LabelMe reader: documents, names, sizes, flags and the shape table.
#include "common/errors.h"
#include "orvane_engine/orvane_data/readers.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// Wraps the reader so that a call returns the whole result as text: an img line with id, name and
// size for each record, its annotations indented below, then the labels and the skip messages. The
// second argument, the image folder, may be left out.
const DescribedLoad load_labelme{_load_labelme};

// Faults are contained at the smallest level that works: a bad point leaves its shape, a
// non-numeric coordinate drops the shape, and an unusable size or unparseable text drops the
// document. An absent shapes key means the file is not LabelMe, whereas a null one counts as an
// empty list.
TEST(LabelmeReader, DocumentCases) {
  // Nested past what the JSON reader follows: one bad file, not a failed load.
  const std::string deep = "{\"shapes\": " + std::string(1500, '[') + std::string(1500, ']') + "}";
  struct Case {
    const char* name;
    // A plain pointer, so the string built for the deeply nested case has to outlive the table;
    // deep is declared before it for that reason.
    const char* json;
    const char* want;
  };
  // In the first case the rectangle's corners (10,20) and (5,40) are sorted into 5 20 10 40, a
  // shape without a type is a polygon, and the third value of [4, 4, 9] is ignored. A point shape
  // gives one keypoint per point. Flags become tags when their value is true by the JSON truth
  // rule, so 1 counts and false does not.
  const Case cases[] = {
      {"shape table",
       R"({"version": "5.2.1", "flags": {"night": true, "rain": false, "blur": 1},
           "imagePath": "../images/cat.jpg", "imageWidth": 640, "imageHeight": 480, "imageData": null,
           "shapes": [
             {"label": "r", "points": [[10, 20], [5, 40]], "shape_type": "rectangle", "flags": {}},
             {"label": "p", "points": [[0, 0], [4, 0], [4, 4, 9]]},
             {"label": "l", "points": [[1, 1], [2, 2]], "shape_type": "line"},
             {"label": "s", "points": [[1, 1], [2, 2], [3, 3]], "shape_type": "linestrip"},
             {"label": "k", "points": [[1, 2], [3, 4], [5, 6]], "shape_type": "point"},
             {"label": 5, "points": [["7", 8]], "shape_type": "point"}]})",
       "img 0 cat.jpg 640x480\n  tag night\n  tag blur\n"
       "  box r 5.0 20.0 10.0 40.0\n"
       "  polygon p (0.0,0.0) (4.0,0.0) (4.0,4.0)\n"
       "  polyline l (1.0,1.0) (2.0,2.0)\n  polyline s (1.0,1.0) (2.0,2.0) (3.0,3.0)\n"
       "  kp k 1.0 2.0\n  kp k 3.0 4.0\n  kp k 5.0 6.0\n  kp 5 7.0 8.0\n"
       "labels: [5] [blur] [k] [l] [night] [p] [r] [s]\n"},
      {"unsupported shapes and missing labels or points",
       R"({"shapes": [
             {"label": "a", "points": [[0, 0], [1, 1]], "shape_type": "polygon"},
             {"label": "a", "points": [[0, 0]], "shape_type": "line"},
             {"label": "a", "points": [[0, 0]], "shape_type": "rectangle"},
             {"label": "a", "points": [[0, 0], [5, 5]], "shape_type": "circle"},
             {"label": "a", "points": [[0, 0], [5, 5]], "shape_type": "Rectangle"},
             {"label": "", "points": [[0, 0]]}, {"label": 0, "points": [[0, 0]]}, {"label": null, "points": [[0, 0]]},
             {"label": "a", "points": [{"x": 1}, [1], 3]}, {"label": "a"},
             {"label": " ", "points": [[0, 0]], "shape_type": "point"}],
           "imagePath": "images/"})",
       "img 0 doc.jpg 0x0\n  kp   0.0 0.0\nlabels: [ ]\n"
       "  ! skipped 1 'Rectangle' shapes (unsupported)\n"
       "  ! skipped 1 'circle' shapes (unsupported)\n"
       "  ! skipped 1 'line' shapes (unsupported)\n"
       "  ! skipped 1 'polygon' shapes (unsupported)\n"
       "  ! skipped 1 'rectangle' shapes (unsupported)\n"
       "  ! skipped 3 points that are not [x, y] pairs (left out of their shape)\n"
       "  ! skipped 5 shapes without label/points\n"},
      {"a null or non-numeric coordinate drops its shape only",
       R"({"shapes": [{"label": "a", "points": [[null, 1], [2, 2], [3, 3]]},
                      {"label": "b", "points": [[1, "x"], [2, 2]], "shape_type": "line"},
                      {"label": "c", "points": [[1, 1], [2, 2]], "shape_type": "line"}],
           "imageWidth": "640", "imageHeight": 480.7})",
       "img 0 doc.jpg 640x480\n  polyline c (1.0,1.0) (2.0,2.0)\nlabels: [c]\n"
       "  ! skipped 2 shapes with non-numeric points\n"},
      {"a size the record cannot take drops the document",
       R"({"shapes": [], "imageWidth": "640.0", "imageHeight": 480})",
       "labels:\n  ! skipped 1 JSON files with non-integer imageWidth/imageHeight\n"},
      {"not LabelMe", R"({"images": [], "annotations": []})", "labels:\n  ! skipped 1 non-LabelMe JSON files\n"},
      {"a list", R"([{"shapes": []}])", "labels:\n  ! skipped 1 non-LabelMe JSON files\n"},
      {"truncated", R"({"shapes": [)", "labels:\n  ! skipped 1 unparseable JSON files\n"},
      {"byte-order mark", "\xEF\xBB\xBF{\"shapes\": []}", "labels:\n  ! skipped 1 unparseable JSON files\n"},
      {"not UTF-8", "{\"shapes\": [], \"imagePath\": \"\xE9.jpg\"}", "labels:\n  ! skipped 1 unparseable JSON files\n"},
      {"nested too deeply", deep.c_str(), "labels:\n  ! skipped 1 unparseable JSON files\n"},
      {"infinite or NaN sizes drop the document",
       R"({"shapes": [], "imageWidth": Infinity, "imageHeight": 480})",
       "labels:\n  ! skipped 1 JSON files with non-integer imageWidth/imageHeight\n"},
      {"NaN size", R"({"shapes": [], "imageWidth": 640, "imageHeight": NaN})",
       "labels:\n  ! skipped 1 JSON files with non-integer imageWidth/imageHeight\n"},
      {"shapes null, NaN sizes elsewhere", R"({"shapes": null, "imagePath": "x\\y.png", "score": NaN})",
       "img 0 x\\y.png 0x0\nlabels:\n"},
  };
  // The second case's five shapes without label or points are the labels "", 0 and null, the shape
  // whose three points were all rejected, and the one with no points key. A label of one space is
  // kept. Sizes go through integer conversion: "640" and 480.7 give 640x480, but the string
  // "640.0", NaN and Infinity fail.
  for (const auto& c : cases) {
    ScratchDir d;
    // The file name matters: with no imagePath, or one ending in a slash, the image name is taken
    // from it, giving doc.jpg.
    write_file(d / "doc.json", c.json);
    EXPECT_EQ(load_labelme(d / "doc.json"), c.want) << c.name;
  }
}

TEST(LabelmeReader, FolderOrderIdsAndFileErrors) {
  ScratchDir d;
  write_file(d / "a.json", R"({"shapes": [], "imagePath": "a.png"})");
  write_file(d / "b.json", R"({"imagePath": "b.png"})");
  write_file(d / "c.json", R"({"shapes": [], "imagePath": "a.png"})");
  write_file(d / "D.JSON", R"({"shapes": [], "imagePath": "upper.png"})");
  write_file(d / "sub/e.json", R"({"shapes": [], "imagePath": "deep.png"})");
  // b.json is skipped but keeps its place in the numbering, so c.json gets id 2. Two documents may
  // name the same image and both are kept. D.JSON and sub/e.json are not picked up; D sorts before
  // a and would have shifted the ids.
  EXPECT_EQ(load_labelme(d.path), "img 0 a.png 0x0\nimg 2 a.png 0x0\nlabels:\n  ! skipped 1 non-LabelMe JSON files\n");

  // A single file of any name is read.
  write_file(d / "one.txt", R"({"shapes": []})");
  EXPECT_EQ(load_labelme(d / "one.txt"), "img 0 one.jpg 0x0\nlabels:\n");

  ScratchDir empty;
  write_file(empty / "A.JSON", "{}");
  try {
    _load_labelme(empty.path, "", {});
    // Without this line a load that throws nothing would pass the test unnoticed.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "LabelMe: no .json files found under " + empty.path);
  }
  EXPECT_THROW(_load_labelme(empty / "missing", "", {}), ValueError);

  // Valid JSON with the wrong structure is not counted as a skip: flags as a list, a number as a
  // shape, or a number for shapes ends the whole load with TypeError. Each write replaces a.json,
  // so each check sees one fault.
  ScratchDir bad;
  write_file(bad / "a.json", R"({"shapes": [], "flags": ["x"]})");
  EXPECT_THROW(_load_labelme(bad.path, "", {}), TypeError);
  write_file(bad / "a.json", R"({"shapes": [3]})");
  EXPECT_THROW(_load_labelme(bad.path, "", {}), TypeError);
  write_file(bad / "a.json", R"({"shapes": 3})");
  EXPECT_THROW(_load_labelme(bad.path, "", {}), TypeError);
}

TEST(LabelmeReader, MissingSizeComesFromTheImageFile) {
  ScratchDir d;
  write_image(d / "imgs/a.png", 30, 20);
  write_file(d / "ann/1.json", R"({"shapes": [], "imagePath": "C:/data/a.png", "imageWidth": 640})");
  write_file(d / "ann/2.json", R"({"shapes": [], "imagePath": "b.png", "imageWidth": 640})");
  write_file(d / "ann/3.json", R"({"shapes": [], "imagePath": "a.png", "imageWidth": 5, "imageHeight": 6})");
  // With one dimension missing, both are taken from the image, so the stated 640 gives way to
  // 30x20. If the image is not found, the stated value stays and the other is 0. A complete size
  // wins over the file: 5x6 stays although a.png is 30x20. The image is looked up by the last part
  // of imagePath, which is why C:/data/a.png is found.
  EXPECT_EQ(load_labelme(d / "ann", d / "imgs"), "img 0 a.png 30x20\nimg 1 b.png 640x0\nimg 2 a.png 5x6\nlabels:\n");
  // Without an image folder no size is looked up, and the first record keeps 640x0.
  EXPECT_EQ(load_labelme(d / "ann"), "img 0 a.png 640x0\nimg 1 b.png 640x0\nimg 2 a.png 5x6\nlabels:\n");
}

}  // namespace
}  // namespace orvane::data
