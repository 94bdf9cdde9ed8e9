// One label text, one object: every reader gives all entries of a load whose
// label has the same text one shared text, wherever in the file the text
// came from, so a label a file names once is stored once however many
// entries carry it. A category's label is worked out once, and not at all
// for an annotation that is skipped before it needs one.
#include <malloc.h>

#include <chrono>
#include <map>
#include <set>

#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

const std::string kFixtures = std::string(ORVANE_TEST_FIXTURES) + "/data/";

// Where the bytes of a label's text are: entries holding one shared text
// give one address.
template <typename L>
const char* text_address(const L& label) {
  return std::string_view(label).data();
}

// Every entry's label: text -> (addresses of its bytes, number of entries).
struct LabelUse {
  std::set<const char*> addresses;
  size_t entries = 0;
};

std::map<std::string, LabelUse> label_uses(const CanonicalDataset& ds) {
  std::map<std::string, LabelUse> out;
  auto add = [&](const auto& list) {
    for (const auto& e : list) {
      LabelUse& u = out[std::string(std::string_view(e.label))];
      u.addresses.insert(text_address(e.label));
      u.entries += 1;
    }
  };
  for (const auto& r : ds.images) {
    add(r.bboxes);
    add(r.polygons);
    add(r.polylines);
    add(r.keypoints);
    add(r.tags);
  }
  return out;
}

// "text xN" for each label text held by N entries, with "(K copies)" where
// the entries of one text hold K separate copies of it.
std::string sharing(const CanonicalDataset& ds) {
  std::string out;
  for (const auto& [text, use] : label_uses(ds)) {
    out += "[" + text + "] x" + std::to_string(use.entries);
    if (use.addresses.size() != 1) out += " (" + std::to_string(use.addresses.size()) + " copies)";
    out += "\n";
  }
  return out;
}

TEST(SharedLabels, ToolExportsHoldOneTextPerLabel) {
  struct Case {
    const char* path;
    const char* fmt;
    const char* want;
  };
  const Case cases[] = {
      {"cvat/cvat_export_1_1.xml", "cvat",
       "[lane] x1\n[pedestrian head] x2\n[road] x1\n[urban] x1\n[vehicle] x2\n"},
      {"readers/coco_export", "coco",
       "[car] x1\n[left_eye] x1\n[nose] x1\n[pedestrian] x5\n[person] x1\n[right_ear] x1\n[right_eye] x1\n"},
      {"readers/yolo_export/data.yaml", "yolo", "[bicycle] x1\n[car] x1\n[person] x2\n[traffic light] x1\n"},
      {"readers/voc_export/VOC2012", "voc", "[aeroplane] x2\n[person] x3\n[stop sign] x1\n"},
      {"readers/labelme_export", "labelme",
       "[car] x3\n[curb] x1\n[daytime] x1\n[lane] x1\n[light] x1\n[rain] x1\n[road] x1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ds = load_dataset(kFixtures + c.path, "", c.fmt, [](const std::string&) {});
    EXPECT_EQ(sharing(ds), c.want);
  }
}

// Texts that reach a label by different roads (a category name and a
// keypoint name, a flag and a shape label, a number and its text) are one
// object too; and a label is the text of its own annotation's values.
TEST(SharedLabels, EqualTextsFromDifferentPlacesShareOneObject) {
  ScratchDir d;
  write_image(d / "yolo/images/a.png", 10, 10);
  write_image(d / "yolo/images/b.png", 10, 10);
  write_file(d / "yolo/data.yaml", "names: [cat, dog]\n");
  write_file(d / "yolo/labels/a.txt", "0 0.5 0.5 0.2 0.2\n0 0.1 0.1 0.2 0.2 0.3 0.3\n1 0.5 0.5 0.1 0.1\n");
  write_file(d / "yolo/labels/b.txt", "0 0.5 0.5 0.2 0.2\n");
  write_file(d / "voc/a.xml",
             "<annotation><object><name> cat </name><bndbox><xmin>1</xmin></bndbox></object>"
             "<object><name>cat</name><bndbox/></object></annotation>");
  write_file(d / "voc/b.xml", "<annotation><object><name>cat\n</name><bndbox/></object></annotation>");
  write_file(d / "labelme/a.json",
             R"({"flags": {"cat": true, "5": true},
                 "shapes": [{"label": "cat", "points": [[0, 0], [1, 1], [2, 2]], "shape_type": "point"},
                            {"label": "cat", "points": [[0, 0], [4, 4]], "shape_type": "rectangle"},
                            {"label": 5, "points": [[0, 0], [1, 1]], "shape_type": "line"}]})");
  write_file(d / "labelme/b.json", R"({"shapes": [{"label": "5", "points": [[1, 1]], "shape_type": "point"}]})");
  write_file(d / "cvat.xml",
             R"(<annotations><image id="0" name="a.jpg" width="9" height="9">)"
             R"(<box label="cat" xtl="0" ytl="0" xbr="1" ybr="1"/><polygon label="cat" points="0,0;1,0;1,1"/>)"
             R"(<polyline label="cat" points="0,0;1,1"/><points label="cat" points="0,0;1,1"/><tag label="cat"/>)"
             R"(</image><image id="1" name="b.jpg"><tag label="cat"/><polygon label="dog" points="0,0"/></image>)"
             R"(</annotations>)");
  // Category 7 has no name: str() of each annotation's own id, though 7 and
  // 7.0 find the same category; id 9 has no category at all.
  write_file(d / "coco.json", R"({
    "images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9, "tags": ["cat", {"label": "cat"}]}],
    "categories": [{"id": 1, "name": "cat", "keypoints": ["cat", "ear", "cat"]}, {"id": 7}],
    "annotations": [
      {"image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2], "segmentation": [[0, 0, 1, 0, 1, 1]]},
      {"image_id": 1, "category_id": 1, "keypoints": [1, 1, 2, 2, 2, 2, 3, 3, 2, 4, 4, 2]},
      {"image_id": 1, "category_id": 1, "shape_type": "polyline", "segmentation": [[0, 0, 1, 1]]},
      {"image_id": 1, "category_id": 1, "shape_type": "tag"},
      {"image_id": 1, "category_id": 7, "bbox": [0, 0, 1, 1]},
      {"image_id": 1, "category_id": 7.0, "bbox": [0, 0, 1, 1]},
      {"image_id": 1, "category_id": 7.0, "shape_type": "tag"},
      {"image_id": 1, "category_id": 9, "bbox": [0, 0, 1, 1]},
      {"image_id": 1, "category_id": 9.0, "shape_type": "tag"},
      {"image_id": 1, "category_id": false, "bbox": [0, 0, 1, 1]}]})");
  struct Case {
    const char* path;
    const char* fmt;
    const char* want;
  };
  const Case cases[] = {
      {"yolo", "yolo", "[cat] x3\n[dog] x1\n"},
      {"voc", "voc", "[cat] x3\n"},
      {"labelme", "labelme", "[5] x3\n[cat] x5\n"},
      {"cvat.xml", "cvat", "[cat] x7\n"},
      {"coco.json", "coco", "[7] x1\n[7.0] x2\n[9] x1\n[9.0] x1\n[False] x1\n[cat] x9\n[ear] x1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ds = load_dataset(d / c.path, "", c.fmt, [](const std::string&) {});
    EXPECT_EQ(sharing(ds), c.want);
  }
}

// Heap bytes in use: the main arena's blocks and the mapped ones.
size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A 64 kB label the file names once, on 1,000 entries: the loaded dataset
// holds its bytes a few times at most, not once per entry (64 MB).
TEST(SharedLabels, OneLongLabelOnManyEntriesIsHeldOnce) {
  const std::string big(64 * 1024, 'x');
  const int n = 1000;
  ScratchDir d;
  std::string points, xy, lines, anns;
  for (int i = 0; i < n; ++i) {
    points += std::string(i ? ";" : "") + "1,1";
    xy += std::string(i ? "," : "") + "[1, 1]";
    lines += "0 0.5 0.5 0.2 0.2\n";
    anns += std::string(i ? "," : "") + R"({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]})";
  }
  write_file(d / "cvat.xml", R"(<annotations><image id="0" name="a.jpg"><points label=")" + big + R"(" points=")" +
                                 points + R"("/></image></annotations>)");
  write_file(d / "labelme/a.json",
             R"({"shapes": [{"label": ")" + big + R"(", "shape_type": "point", "points": [)" + xy + "]}]}");
  write_image(d / "yolo/images/a.png", 10, 10);
  write_file(d / "yolo/data.yaml", "names: [" + big + "]\n");
  write_file(d / "yolo/labels/a.txt", lines);
  write_file(d / "coco.json", R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9}],
                                  "categories": [{"id": 1, "name": ")" +
                                 big + R"("}], "annotations": [)" + anns + "]}");
  const std::pair<const char*, const char*> cases[] = {
      {"cvat.xml", "cvat"}, {"labelme", "labelme"}, {"yolo", "yolo"}, {"coco.json", "coco"}};
  for (const auto& [path, fmt] : cases) {
    SCOPED_TRACE(path);
    const size_t before = heap_in_use();
    auto ds = load_dataset(d / path, "", fmt, [](const std::string&) {});
    const size_t held = heap_in_use() - before;
    // Compared, not printed: a failure would print the label many times.
    EXPECT_TRUE(ds.labels == std::vector<std::string>{big});
    const auto uses = label_uses(ds);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses.begin()->second.entries, size_t(n));
    EXPECT_EQ(uses.begin()->second.addresses.size(), 1u);
    EXPECT_LT(held, 8 * big.size()) << held << " bytes held";
  }
}

// A category whose name is a list is written out in full (its repr) for its
// label. That is done once for the category, and never for crowd
// annotations, which are skipped first: 1,000 annotations of a 200 kB name
// cost what one does.
TEST(SharedLabels, ACategoryLabelIsWorkedOutOncePerCategory) {
  const std::string big(200 * 1000, 'x');
  struct Case {
    const char* name;
    const char* annotation;
    const char* want_log;
    size_t boxes;
  };
  const Case cases[] = {
      {"crowd", R"({"image_id": 1, "category_id": 1, "iscrowd": 1, "bbox": [0, 0, 1, 1]})",
       "  ! skipped 1000 iscrowd (RLE) annotations", 0},
      {"boxes", R"({"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1]})", "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    std::string anns;
    for (int i = 0; i < 1000; ++i) anns += std::string(i ? "," : "") + c.annotation;
    write_file(d / "coco.json", R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 9, "height": 9}],
                                    "categories": [{"id": 1, "name": [")" +
                                   big + R"("]}], "annotations": [)" + anns + "]}");
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    auto ds = load_dataset(d / "coco.json", "", "coco", log.fn());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(ds.images.size(), 1u);
    EXPECT_EQ(ds.images[0].bboxes.size(), c.boxes);
    if (c.boxes) {
      EXPECT_TRUE(ds.labels == std::vector<std::string>{"['" + big + "']"});
    }
    std::string lines;
    for (const auto& l : log.lines) lines += l;
    EXPECT_EQ(lines, c.want_log);
    // Once: a few ms; once per annotation (about 30 ms each): half a minute.
    EXPECT_LT(seconds, 5.0);
  }
}

// The label queries compare texts, not objects: equal texts held by separate
// objects are one label, and an empty label is a label.
TEST(SharedLabels, QueriesCountEqualTextsOnce) {
  const Label shared("cat");
  ImageRecord a, b;
  a.bboxes = {BoxEntry{shared}, BoxEntry{"cat"}, BoxEntry{std::string("dog")}, BoxEntry{}};
  b.bboxes = {BoxEntry{shared}, BoxEntry{""}, BoxEntry{"dog"}};
  b.tags = {TagEntry{"cat"}, TagEntry{"bird"}};
  const std::vector<ImageRecord> images = {a, b};
  EXPECT_EQ(_collect_labels(images), (std::vector<std::string>{"", "bird", "cat", "dog"}));
  EXPECT_EQ(get_labels_for_type(images, BBOX_TYPE), (std::vector<std::string>{"", "cat", "dog"}));
  EXPECT_EQ(get_labels_for_type(images, TAG_TYPE), (std::vector<std::string>{"bird", "cat"}));
  // Copies of a record share its labels.
  EXPECT_EQ(images[1].bboxes[0].label.identity(), shared.identity());
}

}  // namespace
}  // namespace orvane::data
