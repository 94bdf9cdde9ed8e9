// The COCO JSON reader: one table of small documents, each with the whole
// load it must give (records, entries, labels, skip report).
#include "common/errors.h"
#include "orvane_engine/orvane_data/readers.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// Calling this with a path, and optionally an image folder, runs the reader and gives the load as
// one text, so a test compares records and skip report in a single check. Tests that expect an
// exception call _load_coco itself.
const DescribedLoad load_coco{_load_coco};

// The type sits directly in this file's unnamed namespace within orvane::data, not in a namespace
// of its own as other test files have. A second Case at that level in the same unit would clash.
struct Case {
  const char* name;
  // Written to the file as it stands. Some rows use NaN, Infinity and -Infinity, which strict JSON
  // lacks but the reader must take.
  const char* json;
  // Compared exactly, so spacing and order count. Within an image the tags come first, then boxes,
  // polygons or polylines, and keypoints; labels and skip lines are sorted.
  const char* want;
};

// A bbox is x, y, width, height and is reported as corners: [10, 20, 30, 40] gives 10 20 40 60.
// Keypoints are triples whose third number 0 drops the point; a point beyond the category's names
// takes the category name, and an incomplete triple at the end is ignored. Ids match by value and
// type, so 3.0 finds image 3 but "3" does not. The float 9.223372036854775807e18 rounds to 2^63,
// one more than the largest 64-bit id, and so matches nothing.
const Case kCases[] = {
    {"boxes polygons keypoints and image tags",
     R"({"info": {}, "categories": [{"id": 1, "name": "cat"}, {"id": 2, "name": "person", "keypoints": ["nose", "eye"]}],
        "images": [{"id": 7, "file_name": "sub/a.jpg", "width": 640, "height": 480,
                    "tags": ["day", {"label": "outdoor"}, {"x": 1}, ""]}],
        "annotations": [
          {"id": 1, "image_id": 7, "category_id": 1, "bbox": [10, 20, 30, 40], "area": 1200, "iscrowd": 0},
          {"id": 2, "image_id": 7, "category_id": 1, "segmentation": [[0, 0, 10, 0, 10, 10], [1, 2, 3, 4, 5]],
           "bbox": [0, 0, 10, 10]},
          {"id": 3, "image_id": 7, "category_id": 2, "keypoints": [100, 50, 2, 0, 0, 0, 120, 60, 1, 9, 9]}]})",
     "img 7 sub/a.jpg 640x480\n"
     "  tag day\n  tag outdoor\n"
     "  box cat 10.0 20.0 40.0 60.0\n  box cat 0.0 0.0 10.0 10.0\n"
     "  polygon cat (0.0,0.0) (10.0,0.0) (10.0,10.0)\n"
     "  kp nose 100.0 50.0\n  kp person 120.0 60.0\n"
     "labels: [cat] [day] [nose] [outdoor] [person]\n"},

    {"image entries: no file_name, duplicate id, missing id, raw-value matching",
     R"({"categories": [{"id": 1, "name": "a"}],
        "images": [{"id": 1, "file_name": ""}, {"id": 2}, {"id": 3, "file_name": "x.jpg"},
                   {"id": 3, "file_name": "y.jpg"}, {"file_name": "n1.jpg"}, {"file_name": "n2.jpg"}],
        "annotations": [{"image_id": 3, "category_id": 1}, {"image_id": "3", "category_id": 1},
                        {"image_id": 3.0, "category_id": 1, "bbox": [1, 1, 1, 1]}, {"image_id": 1, "category_id": 1},
                        {"category_id": 1, "bbox": [0, 0, 2, 2]}]})",
     "img 3 x.jpg 0x0\n  tag a\n  box a 1.0 1.0 2.0 2.0\n"
     "img 1 n1.jpg 0x0\n  box a 0.0 0.0 2.0 2.0\n"
     "labels: [a]\n"
     "  ! skipped 2 annotations with unknown image_id\n"
     "  ! skipped 2 image entries with duplicate id (first kept)\n"
     "  ! skipped 2 image entries without file_name\n"},

    {"categories: unknown id, missing name, missing category_id, later duplicate wins",
     R"({"categories": [{"id": 1, "name": "old"}, {"id": 1, "name": "new"}, {"id": 2}],
        "images": [{"id": 0, "file_name": "a.jpg", "width": 10, "height": 10}],
        "annotations": [{"image_id": 0, "category_id": 1}, {"image_id": 0, "category_id": 2},
                        {"image_id": 0, "category_id": 99}, {"image_id": 0, "category_id": "k"},
                        {"image_id": 0}, {"image_id": 0, "category_id": null}]})",
     "img 0 a.jpg 10x10\n  tag new\n  tag 2\n  tag 99\n  tag k\n"
     "labels: [2] [99] [k] [new]\n"
     "  ! skipped 2 annotations without category_id\n"},

    {"crowd, shape_type tag and polyline",
     R"({"categories": [{"id": 1, "name": "road"}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 100}],
        "annotations": [
          {"image_id": 1, "category_id": 1, "iscrowd": 1, "bbox": [0, 0, 5, 5]},
          {"image_id": 1, "category_id": 1, "shape_type": "tag", "bbox": [0, 0, 5, 5]},
          {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[10, 10, 20, 20, 30], [5], 7],
           "bbox": [0, 0, 5, 5]},
          {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[1, 1]]},
          {"image_id": 1, "category_id": 1, "shape_type": "polyline", "bbox": [1, 2, 3, 4]}]})",
     "img 1 a.jpg 100x100\n  tag road\n  box road 1.0 2.0 4.0 6.0\n"
     "  polyline road (10.0,10.0) (20.0,20.0)\n"
     "labels: [road]\n"
     "  ! skipped 1 iscrowd (RLE) annotations\n"},

    {"RLE, unusable geometry and image-level classes",
     R"({"categories": [{"id": 1, "name": "c"}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 100}],
        "annotations": [
          {"image_id": 1, "category_id": 1, "segmentation": {"counts": "abc", "size": [10, 10]}, "bbox": [1, 1, 2, 2]},
          {"image_id": 1, "category_id": 1, "segmentation": {"counts": "abc", "size": [10, 10]}},
          {"image_id": 1, "category_id": 1, "segmentation": {}},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4, 5]},
          {"image_id": 1, "category_id": 1, "bbox": [1, 2, 0, 4]},
          {"image_id": 1, "category_id": 1, "segmentation": [[1, 1, 2, 2, 3]], "bbox": [1, 1, 0, 1]},
          {"image_id": 1, "category_id": 1, "keypoints": [1, 1, 0], "bbox": [5, 5, 1, 1]},
          {"image_id": 1, "category_id": 1, "segmentation": [], "keypoints": [], "bbox": []}]})",
     "img 1 a.jpg 100x100\n  tag c\n  box c 1.0 1.0 3.0 3.0\n  box c 5.0 5.0 6.0 6.0\n"
     "labels: [c]\n"
     "  ! skipped 3 RLE segmentations (bbox used instead when present)\n"
     "  ! skipped 4 annotations with unusable geometry\n"},

    {"non-numeric values keep what came before them",
     R"({"categories": [{"id": 1, "name": "c"}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 100, "height": 100}],
        "annotations": [
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, 4, 0, 4, 4]], "bbox": ["abc", 0, 1, 1]},
          {"image_id": 1, "category_id": 1, "segmentation": [[0, 0, null, 0, 4, 4]]},
          {"image_id": 1, "category_id": 1, "keypoints": [1, 2, "x"]},
          {"image_id": 1, "category_id": 1, "bbox": ["1", " 2 ", "3e0", 4]},
          {"image_id": [1], "category_id": 1}]})",
     "img 1 a.jpg 100x100\n  box c 1.0 2.0 4.0 6.0\n  polygon c (0.0,0.0) (4.0,0.0) (4.0,4.0)\n"
     "labels: [c]\n"
     "  ! skipped 4 annotations with non-numeric values\n"},

    {"sizes: truncated floats, texts, and a size the record cannot take",
     R"({"categories": [{"id": 1, "name": "c"}],
        "images": [{"id": 1, "file_name": "a.jpg", "width": 640.9, "height": "480"},
                   {"id": 2, "file_name": "b.jpg", "width": "640.0", "height": 480},
                   {"id": 3, "file_name": "c.jpg", "width": null, "height": 0.0},
                   {"id": 4, "file_name": "d.jpg", "width": [1], "height": 2}],
        "annotations": [{"image_id": 2, "category_id": 1}, {"image_id": 3, "category_id": 1, "score": NaN}]})",
     "img 1 a.jpg 640x480\n"
     "img 3 c.jpg 0x0\n  tag c\n"
     "labels: [c]\n"
     "  ! skipped 1 annotations with unknown image_id\n"
     "  ! skipped 2 image entries with non-integer width/height\n"},

    {"infinite, NaN and out-of-range numbers",
     R"({"categories": [{"id": 1, "name": "c"}],
        "images": [{"id": 1, "file_name": "inf.jpg", "width": Infinity, "height": 10},
                   {"id": 2, "file_name": "nan.jpg", "width": 10, "height": NaN},
                   {"id": 3, "file_name": "neg.jpg", "width": -Infinity, "height": 1},
                   {"id": 4, "file_name": "big.jpg", "width": 1e30, "height": 1},
                   {"id": 5, "file_name": "bigint.jpg", "width": 9223372036854775808, "height": 1},
                   {"id": 6, "file_name": "bigtext.jpg", "width": "99999999999999999999", "height": 1},
                   {"id": Infinity, "file_name": "i.jpg", "width": 1, "height": 1},
                   {"id": NaN, "file_name": "n.jpg", "width": 2, "height": 2}],
        "annotations": [{"image_id": 1, "category_id": 1},
                        {"image_id": Infinity, "category_id": 1, "bbox": [0, 0, NaN, 1]},
                        {"image_id": NaN, "category_id": 1, "keypoints": [1, 2, NaN], "bbox": [1, 1, 1, 1]},
                        {"image_id": NaN, "category_id": 1, "keypoints": [1, 2, NaN]}]})",
     "img inf i.jpg 1x1\n"
     "img nan n.jpg 2x2\n  box c 1.0 1.0 2.0 2.0\n"
     "labels: [c]\n"
     "  ! skipped 1 annotations with unknown image_id\n"
     "  ! skipped 2 annotations with unusable geometry\n"
     "  ! skipped 6 image entries with non-integer width/height\n"},

    {"ids near the ends of the 64-bit range: an integral float is the integer of its value",
     R"({"categories": [{"id": 1, "name": "c"}],
        "images": [{"id": 9223372036854774784, "file_name": "a.jpg"}, {"id": -9223372036854775808, "file_name": "b.jpg"},
                   {"id": 9.2e18, "file_name": "c.jpg"}, {"id": 9223372036854775807, "file_name": "d.jpg"}],
        "annotations": [{"image_id": 9223372036854774784.0, "category_id": 1},
                        {"image_id": -9.223372036854775808e18, "category_id": 1},
                        {"image_id": 9200000000000000000, "category_id": 1},
                        {"image_id": 9.223372036854775807e18, "category_id": 1}]})",
     "img 9223372036854774784 a.jpg 0x0\n  tag c\n"
     "img -9223372036854775808 b.jpg 0x0\n  tag c\n"
     "img 9.2e+18 c.jpg 0x0\n  tag c\n"
     "img 9223372036854775807 d.jpg 0x0\n"
     "labels: [c]\n"
     "  ! skipped 1 annotations with unknown image_id\n"},
};

// Bad entries inside a readable document do not end the load: they are counted by reason and the
// rest is kept. One fault can count twice, since an image dropped for its width leaves its
// annotations with an unknown image_id. An annotation can also be counted and still leave a shape,
// as the polygon beside the bbox "abc" does.
TEST(CocoReader, Cases) {
  for (const auto& c : kCases) {
    // A new folder for each row, so no file of an earlier row is left beside ann.json.
    ScratchDir d;
    write_file(d / "ann.json", c.json);
    // No image folder is passed, so the sizes in the expected texts come from the JSON alone, with
    // 0x0 where an entry gives none.
    EXPECT_EQ(load_coco(d / "ann.json"), c.want) << c.name;
  }
}

// A size counts as missing when either side is 0, and then both sides come from the file: 0 x 480
// becomes 33 x 22, not 33 x 480. If the file cannot be read, the entry's own 0 x 480 stays. A
// complete size such as 5 x 6 is kept even though the image differs from it.
TEST(CocoReader, MissingSizeComesFromTheImageFile) {
  ScratchDir d;
  write_image(d / "imgs/a.png", 33, 22);
  // The raw string is interrupted to insert the absolute path of the image as a file_name. The
  // fourth entry shows that such a name is used as it is and not looked up below the image folder.
  write_file(d / "ann.json", R"({"images": [
      {"id": 1, "file_name": "a.png", "width": 0, "height": 480},
      {"id": 2, "file_name": "missing.png", "width": 0, "height": 480},
      {"id": 3, "file_name": "a.png", "width": 5, "height": 6},
      {"id": 4, "file_name": ")" + d / "imgs/a.png" + R"("}], "annotations": []})");
  // The folder is the second argument; the same document is loaded again below without it, and
  // there even the absolute path gives 0x0.
  EXPECT_EQ(load_coco(d / "ann.json", d / "imgs"),
            "img 1 a.png 33x22\nimg 2 missing.png 0x480\nimg 3 a.png 5x6\nimg 4 " + d / "imgs/a.png" +
                " 33x22\nlabels:\n");
  // Without an image folder nothing is opened.
  EXPECT_EQ(load_coco(d / "ann.json"), "img 1 a.png 0x480\nimg 2 missing.png 0x480\nimg 3 a.png 5x6\nimg 4 " +
                                      d / "imgs/a.png" + " 0x0\nlabels:\n");
}

// Every name that must be passed over sorts before b.json, so taking any of them by mistake
// changes the result. The order is that of the names, not of creation, as c.json is written before
// b.json.
TEST(CocoReader, FolderTakesTheFirstCocoFileInSortedOrder) {
  ScratchDir d;
  // It has both COCO keys, yet the "shapes" key keeps it from being taken for a COCO file.
  write_file(d / "a.json", R"({"shapes": [], "images": [], "annotations": []})");
  write_file(d / "c.json", R"({"images": [{"id": 1, "file_name": "c.jpg"}], "annotations": []})");
  write_file(d / "b.json", R"({"images": [{"id": 1, "file_name": "b.jpg"}], "annotations": []})");
  // A hidden file is passed over although its content is valid COCO; its name would sort first.
  write_file(d / ".0.json", R"({"images": [{"id": 1, "file_name": "hidden.jpg"}], "annotations": []})");
  // A folder whose name ends in .json must not be opened as a candidate.
  std::filesystem::create_directories(d / "0.json");
  EXPECT_EQ(load_coco(d.path), "img 1 b.jpg 0x0\nlabels:\n");

  // A second folder is needed because the first one holds a COCO file that would be found.
  ScratchDir empty;
  write_file(empty / "x.json", R"({"shapes": []})");
  // Written as try and catch because EXPECT_THROW checks only the type, while here the message
  // with its folder path matters too.
  try {
    _load_coco(empty.path, "", {});
    // Without this line a load that wrongly succeeds would pass the test unnoticed.
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "COCO: no COCO .json found in " + empty.path);
  }
}

// Faults in the document as a whole end the load, unlike the counted ones in the table. Text that
// does not parse gives ValueError, whether cut short or opened by a byte order mark. JSON that
// parses but has the wrong shape gives TypeError, be it a list at the top or a number in place of
// an image entry.
TEST(CocoReader, FileErrorsEndTheLoad) {
  ScratchDir d;
  // An ordinary literal, since a raw string would keep the \x escapes as text instead of writing
  // the three bytes of the mark.
  write_file(d / "bom.json", "\xEF\xBB\xBF{\"images\": [], \"annotations\": []}");
  write_file(d / "list.json", "[]");
  write_file(d / "bad_image.json", R"({"images": [3], "annotations": []})");
  write_file(d / "broken.json", R"({"images": [)");
  EXPECT_THROW(_load_coco(d / "bom.json", "", {}), ValueError);
  EXPECT_THROW(_load_coco(d / "broken.json", "", {}), ValueError);
  EXPECT_THROW(_load_coco(d / "list.json", "", {}), TypeError);
  EXPECT_THROW(_load_coco(d / "bad_image.json", "", {}), TypeError);
  EXPECT_THROW(_load_coco(d / "missing.json", "", {}), FileNotFoundError);
  // A file path is read without sniffing, whatever its name.
  write_file(d / "plain.txt", R"({"images": [{"id": 1, "file_name": "p.jpg"}]})");
  // The document has no "annotations" and no "categories" either: both may be absent, and the
  // image is still listed with nothing reported as skipped.
  EXPECT_EQ(load_coco(d / "plain.txt"), "img 1 p.jpg 0x0\nlabels:\n");
}

}  // namespace
}  // namespace orvane::data
