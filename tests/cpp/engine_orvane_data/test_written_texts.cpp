// Hostile texts as image names and labels through every writer of annotation
// files (the CVAT and COCO exports, the YOLO dataset writer, the merge tool),
// read back by the system's own readers: the same text where the format
// carries it, U+FFFD in place of each character it cannot carry.
#include <gtest/gtest.h>

#include <cmath>

#include "common/utf8.h"
#include "common/value.h"
#include "detector/dataset.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_infer/export/export.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using testing::Capture;
using testing::LogCapture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

// Each row drives the CVAT, COCO and YOLO round trips. There is no JSON column because the COCO
// test expects `text` itself back, and a row whose `xml` differs from `text` is also one for which
// a CVAT warning is expected.
struct WrittenText {
  const char* what;
  std::string text;  // as the system holds it
  std::string xml;   // what an XML file gives back
  std::string yaml;  // what a YAML file gives back
};

// The tests pair rows with images and class names by index, so order matters. Some literals are
// split because a hex escape swallows every hex digit after it: "\x01char" would take the "c" as
// part of the escape. The rows copy kFffd while they are initialized, so it has to be defined
// above them.
const WrittenText kWrittenTexts[] = {
    {"plain", "car", "car", "car"},
    {"markup", "a&<>\"'b", "a&<>\"'b", "a&<>\"'b"},
    {"basic plane", "Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e", "Stra\xC3\x9F" "e"},
    {"beyond the basic plane", "\xF0\x9F\x9A\x97" "car", "\xF0\x9F\x9A\x97" "car", "\xF0\x9F\x9A\x97" "car"},
    {"control U+0001", "ctl\x01" "char", "ctl" + kFffd + "char", "ctl\x01" "char"},
    {"escape U+001B", "e\x1b", "e" + kFffd, "e\x1b"},
    {"non-character U+FFFE", "n\xEF\xBF\xBE", "n" + kFffd, "n\xEF\xBF\xBE"},
    {"line feed", "new\nline", "new\nline", "new\nline"},
    {"tab", "t\tab", "t\tab", "t\tab"},
    {"carriage return", "c\rr", "c\rr", "c\rr"},
    {"lone surrogate", "\xED\xA0\x80" "day", kFffd + "day", kFffd + "day"},
    {"undecodable byte", "bad\xFF", "bad" + kFffd, "bad" + kFffd},
};

// Gives one image per table row, in table order, each with one box and one tag labelled with the
// row's text. The ".png" suffix keeps the name distinct from the label, so a search for one in the
// warnings is not a search for the other.
exporter::ImagePreds written_predictions() {
  exporter::ImagePreds preds;
  for (const WrittenText& t : kWrittenTexts) {
    Dict box;
    box.set("type", "bbox");
    box.set("box", List{{Value(1.0), Value(2.0), Value(5.5), Value(6.0)}});
    box.set("score", 0.5);
    box.set("label", t.text);
    Dict tag;
    tag.set("type", "tag");
    tag.set("label", t.text);
    tag.set("score", 0.25);
    preds.emplace_back(t.text + ".png", std::vector<Value>{Value(box), Value(tag)});
  }
  return preds;
}

// Keys are the image names exactly as in the predictions, before any character is replaced. At 8
// by 7, the box 1, 2, 5.5, 6 lies inside every image.
Dict written_sizes(const exporter::ImagePreds& preds) {
  Dict meta;
  for (const auto& [name, dets] : preds) {
    Dict m;
    m.set("width", Value(int64_t{8}));
    m.set("height", Value(int64_t{7}));
    meta.set(name, m);
  }
  return meta;
}

TEST(WrittenTexts, CvatExportReadsBack) {
  ScratchDir d;
  const auto preds = written_predictions();
  // Has to exist before the export runs, as the warnings checked in the loop are read from its
  // captured error output.
  Capture cap;
  write_file(d / "p.xml", exporter::to_cvat(preds, written_sizes(preds)));
  const CanonicalDataset ds = parse_cvat_xml(d / "p.xml");
  // Fatal on a mismatch, since the loop indexes images by table row. It also shows that names stay
  // apart after replacement.
  ASSERT_EQ(ds.images.size(), std::size(kWrittenTexts));
  for (size_t i = 0; i < std::size(kWrittenTexts); ++i) {
    const WrittenText& t = kWrittenTexts[i];
    SCOPED_TRACE(t.what);
    const ImageRecord& r = ds.images[i];
    EXPECT_EQ(r.name, t.xml + ".png");
    ASSERT_EQ(r.bboxes.size(), 1u);
    EXPECT_EQ(r.bboxes[0].label.str(), t.xml);
    EXPECT_EQ(r.bboxes[0].xbr, 5.5);
    ASSERT_EQ(r.tags.size(), 1u);
    EXPECT_EQ(r.tags[0].label.str(), t.xml);
    // One warning for each image name and each label that lost characters.
    const bool warned = cap.err.find(pytext::repr_str(t.text + ".png")) != std::string::npos;
    // Checked in both directions: "e\x1b" comes back changed and must be warned about, while
    // "c\rr" comes back whole and must not be.
    EXPECT_EQ(warned, t.xml != t.text) << cap.err;
  }
}

TEST(WrittenTexts, CocoExportReadsBack) {
  ScratchDir d;
  const auto preds = written_predictions();
  std::vector<std::string> classes;
  for (const WrittenText& t : kWrittenTexts) classes.push_back(t.text);
  const std::string text = exporter::coco_json_text(exporter::to_coco(preds, written_sizes(preds), classes));
  // Two rows hold bytes that are not valid UTF-8, yet the file must be. As the loop below gets
  // those same bytes back, they have to travel in an escaped form.
  ASSERT_TRUE(utf8::valid(text));
  write_file(d / "p.json", text);
  LogCapture log;
  const CanonicalDataset ds = _load_coco(d / "p.json", "", log.fn());
  ASSERT_EQ(ds.images.size(), std::size(kWrittenTexts));
  for (size_t i = 0; i < std::size(kWrittenTexts); ++i) {
    SCOPED_TRACE(kWrittenTexts[i].what);
    EXPECT_EQ(ds.images[i].name, kWrittenTexts[i].text + ".png");
    ASSERT_EQ(ds.images[i].bboxes.size(), 1u);
    EXPECT_EQ(ds.images[i].bboxes[0].label.str(), kWrittenTexts[i].text);
  }
}

TEST(WrittenTexts, YoloDatasetDescriptionReadsBack) {
  ScratchDir d;
  // These bytes are no decodable image; the record below brings its own width and height.
  write_file(d / "imgs/a.png", "PNG");
  ImageRecord r;
  r.name = "a.png";
  r.width = 8;
  r.height = 6;
  r.bboxes.push_back({"car", 1, 1, 4, 4});
  std::vector<std::string> names;
  for (const WrittenText& t : kWrittenTexts) names.push_back(t.text);
  // The first folder is valid UTF-8 with a character beyond the basic plane, the second ends in a
  // byte that is not. A fresh Capture in each round keeps the warnings of one folder from
  // satisfying the checks of the other.
  for (const std::string& folder : {std::string("out \xF0\x9F\x9A\x97"), std::string("out\xFF")}) {
    SCOPED_TRACE(folder);
    Capture cap;
    const std::string yaml = xml_to_yolo({r}, "bbox", names, d / "imgs", d / folder, 0.2, 42);
    const std::string text = read_file(yaml);
    EXPECT_TRUE(utf8::valid(text)) << text;
    const detector::DatasetInfo info = detector::read_dataset_yaml(yaml);
    ASSERT_EQ(info.names.size(), std::size(kWrittenTexts));
    for (size_t i = 0; i < std::size(kWrittenTexts); ++i) {
      // Position is the class number in YOLO labels, so a name must come back at its own index as
      // well as with the right text.
      EXPECT_EQ(info.names[i], kWrittenTexts[i].yaml) << kWrittenTexts[i].what;
    }
    // A folder YAML cannot carry is the description's own folder, ".".
    const bool carried = folder.back() != '\xFF';
    EXPECT_EQ(text.find("path : \".\"\n") != std::string::npos, !carried) << text;
    EXPECT_TRUE(std::filesystem::is_directory(info.val_dir)) << info.val_dir;
    // Compared in canonical form because a root given through "." can be spelled differently from
    // the folder and still be the same directory.
    EXPECT_EQ(std::filesystem::canonical(info.root), std::filesystem::canonical(d / folder));
    // The warnings name the class names that lost characters.
    EXPECT_NE(cap.out.find("WARNING: YAML cannot carry every character of the class name '\\ud800day'"),
              std::string::npos)
        << cap.out;
    EXPECT_NE(cap.out.find("class name 'bad\\udcff'"), std::string::npos) << cap.out;
    // A name that is carried whole must not be warned about.
    EXPECT_EQ(cap.out.find("class name 'car'"), std::string::npos) << cap.out;
  }
}

TEST(WrittenTexts, MergedReferencesReadBack) {
  ScratchDir d;
  const std::string dir = std::string(ORVANE_TEST_FIXTURES) + "/data/merge/";
  Capture cap;
  ASSERT_EQ(merge::main({dir + "refs_a.xml", dir + "refs_b.xml", "--out", d / "m.xml"}).status, 0) << cap.out;
  const std::string text = read_file(d / "m.xml");
  // XML parsers turn a raw carriage return in element text into a line feed, so it survives only
  // as a character reference.
  EXPECT_NE(text.find("<name>c&#13;r</name>"), std::string::npos) << text;
  const CanonicalDataset ds = parse_cvat_xml(d / "m.xml");
  ASSERT_EQ(ds.images.size(), 2u);
  // A raw line feed or tab in an attribute value is read as a space, so getting them back here
  // shows that the merged file holds them as references.
  EXPECT_EQ(ds.images[0].name, "x\ny.png");
  EXPECT_EQ(ds.images[0].bboxes.at(0).label.str(), "a\nb");
  EXPECT_EQ(ds.images[0].tags.at(0).label.str(), "t\tab");
  EXPECT_EQ(ds.images[1].name, "c\rr\t.png");
  EXPECT_EQ(ds.images[1].polylines.at(0).label.str(), "c\rr");
  EXPECT_EQ(ds.labels, (std::vector<std::string>{"a\nb", "c\rr", "t\tab"}));
}

// A detection whose numbers are not finite is left out of both exports, with
// a warning naming its image; the others stay, numbered without a gap.
TEST(WrittenTexts, NonFiniteDetectionsAreLeftOut) {
  const double nan = std::nan(""), inf = INFINITY;
  // Sets the fields all the detections share; the caller adds the geometry its type needs, and a
  // tag needs none.
  auto det = [](const char* type, const char* label, double score) {
    Dict d;
    d.set("type", type);
    d.set("label", label);
    d.set("score", score);
    return d;
  };
  Dict box = det("bbox", "car", 0.9);
  box.set("box", List{{Value(nan), Value(nan), Value(nan), Value(nan)}});
  Dict big = det("bbox", "huge", 0.9);  // finite, but its area is not
  // Each side is 2e300 long, so the area would be 4e600, past the largest double of about 1.8e308,
  // and becomes infinite.
  big.set("box", List{{Value(-1e300), Value(-1e300), Value(1e300), Value(1e300)}});
  Dict poly = det("polygon", "leaf", 0.8);
  // Only the x of the middle point is infinite; one such coordinate drops the whole polygon.
  poly.set("points", List{{Value(List{{Value(0.0), Value(0.0)}}), Value(List{{Value(inf), Value(1.0)}}),
                           Value(List{{Value(2.0), Value(2.0)}})}});
  // Its coordinates are finite, so the score alone has to get it left out. It shares its label
  // with the good keypoint below, which must stay.
  Dict kp = det("keypoint", "bolt", nan);
  kp.set("x", 1.0);
  kp.set("y", 2.0);
  Dict good = det("keypoint", "bolt", 0.7);
  good.set("x", 3.0);
  good.set("y", 4.0);
  Dict tag = det("tag", "day", -inf);
  exporter::ImagePreds preds{{"a.png", {Value(box), Value(big), Value(poly), Value(kp), Value(good), Value(tag)}}};

  Capture cap;
  const std::string xml = exporter::to_cvat(preds, {});
  // A plain substring search over the whole document, so no label or image name in this test may
  // contain "nan" or "inf"; a label such as "banana" would fail it.
  EXPECT_EQ(xml.find("nan"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("inf"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<points label=\"bolt\" points=\"3.00,4.00\" occluded=\"0\">"), std::string::npos) << xml;
  const Value coco = exporter::to_coco(preds, {}, {"car"});
  const std::string json = exporter::coco_json_text(coco);
  for (const char* token : {"NaN", "Infinity"}) EXPECT_EQ(json.find(token), std::string::npos) << json;
  const auto& anns = coco.as<Dict>().find("annotations")->as<List>().items;
  ASSERT_EQ(anns.size(), 1u);
  // The good keypoint is fifth in the input but gets id 1, because numbers go only to detections
  // that are kept.
  EXPECT_EQ(anns[0].as<Dict>().find("id")->as<int64_t>(), 1);
  // "car" stays because the caller listed it, though its only box is dropped. "bolt" is appended
  // for the kept keypoint, and "huge", "leaf" and "day" get no category as nothing of theirs is
  // written.
  EXPECT_EQ(pytext::repr(*coco.as<Dict>().find("categories")),
            "[{'id': 1, 'name': 'car'}, {'id': 2, 'name': 'bolt'}]");
  // The CVAT count of 4 is the NaN box, the polygon, the first keypoint and the tag. COCO adds the
  // huge box, whose area overflows, for 5. The match is exact, so the exports must run in this
  // order and write nothing else to the error output.
  EXPECT_EQ(cap.err,
            "WARNING: 4 detection(s) of image 'a.png' with a score or coordinate that is not a finite number are "
            "left out of the CVAT XML\n"
            "WARNING: 5 detection(s) of image 'a.png' with a score or coordinate that is not a finite number are "
            "left out of the COCO JSON\n");
}

}  // namespace
}  // namespace orvane::data
