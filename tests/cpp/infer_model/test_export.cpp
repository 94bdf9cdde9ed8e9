// CVAT text helpers, CVAT XML and COCO export over hand-made records.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/utf8.h"
#include "orvane_infer/export/export.h"
#include "orvane_infer/postprocess/detection.h"
#include "test_values.h"

using namespace orvane;
using namespace orvane::exporter;
namespace pp = orvane::postprocess;

namespace {

// Coordinates are stored as doubles, so integer literals such as {3, 4} arrive as 3.0 and 4.0.
// Points come out as Tuples of exactly two numbers; tests that need a List point or a point of
// another length build it by hand.
Value pts(std::initializer_list<std::pair<double, double>> xs) {
  List l;
  for (auto [x, y] : xs) l.items.emplace_back(Tuple{{Value(x), Value(y)}});
  return Value(std::move(l));
}

// Sizes go in as int64_t, keyed by file name, which is the form the exporters look an image up in.
// An image left out of the list stands for one whose size is unknown.
Dict meta(std::initializer_list<std::tuple<std::string, int64_t, int64_t>> xs) {
  Dict d;
  for (auto& [n, w, h] : xs) {
    Dict m;
    m.set("width", Value(w));
    m.set("height", Value(h));
    d.set(Value(n), Value(std::move(m)));
  }
  return d;
}

// Builds a record without the detection builders, so a test can leave out a key or use a type no
// builder makes. Elements of an initializer_list are const, so the values are copied into the
// Dict.
Value rec(std::initializer_list<std::pair<const char*, Value>> kv) {
  Dict d;
  for (auto& [k, v] : kv) d.set(Value(k), v);
  return Value(std::move(d));
}

// The result of find is dereferenced unchecked, so the key must be present and d must hold a Dict.
// The reference points into d, which has to outlive it.
const Value& key(const Value& d, const char* k) { return *d.as<Dict>().find(k); }

}  // namespace

TEST(CvatText, FixedTwoDecimals) {
  // Rounding works on the exact binary value. 0.125 and 0.375 are true ties and go to the even
  // digit, giving 0.12 and 0.38; 2.675 is stored slightly below the tie and goes down, 0.005
  // slightly above and goes up. Small negatives keep their sign, and 1e20 is written without an
  // exponent.
  const std::vector<std::pair<double, const char*>> cases = {
      {30.456, "30.46"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {0.005, "0.01"},
      {-0.001, "-0.00"}, {-0.004, "-0.00"}, {3, "3.00"}, {1e20, "100000000000000000000.00"}, {-12.345, "-12.35"}};
  for (auto [x, want] : cases) EXPECT_EQ(fixed2(x), want) << x;
}

TEST(CvatText, PointsAndScores) {
  EXPECT_EQ(_pts_to_str(pts({})), "");
  EXPECT_EQ(_pts_to_str(pts({{3, 4}})), "3.00,4.00");
  EXPECT_EQ(_pts_to_str(pts({{10, 20.5}, {30.456, 40}})), "10.00,20.50;30.46,40.00");
  // Extra elements of a point are ignored; a short point is an IndexError.
  EXPECT_EQ(_pts_to_str(Value(List{{Value(List{{Value(1.0), Value(2.0), Value(9.0)}})}})), "1.00,2.00");
  // The single coordinate leaves no y to read, which must surface as an IndexError and not as a
  // half-written pair.
  EXPECT_THROW(_pts_to_str(Value(List{{Value(Tuple{{Value(1.0)}})}})), IndexError);
  // Scores are rounded to four places and then written without trailing zeros, but with at least
  // one decimal: 0.99996 rounds to 1.0000 and prints as "1.0". An integer score prints like a
  // float.
  const std::vector<std::pair<Value, const char*>> scores = {
      {Value(0.87654), "0.8765"}, {Value(0.5), "0.5"}, {Value(int64_t{1}), "1.0"}, {Value(0.99996), "1.0"},
      {Value(0.00004), "0.0"}, {Value(0.12345), "0.1235"}};
  for (const auto& [s, want] : scores) EXPECT_EQ(score_text(s), want);
  XmlElement e("box");
  _add_attr(e, "score", "0.9731");
  _add_attr(e, "other", "x");
  // Each call appends one child element, with the name as its first attribute and the value as its
  // text. The size is asserted because the next lines index into children.
  ASSERT_EQ(e.children.size(), 2u);
  EXPECT_EQ(e.children[0]->attrs[0].second, "score");
  EXPECT_EQ(e.children[1]->text, "x");
}

TEST(Cvat, EmptyDocument) {
  // With no images there are no labels either, so labels closes itself and no image element
  // follows meta.
  EXPECT_EQ(to_cvat({}, {}),
            "<?xml version=\"1.0\" ?>\n"
            "<annotations>\n"
            "  <version>1.1</version>\n"
            "  <meta>\n"
            "    <task>\n"
            "      <name>orvane predictions</name>\n"
            "      <size>0</size>\n"
            "      <mode>annotation</mode>\n"
            "      <labels/>\n"
            "    </task>\n"
            "  </meta>\n"
            "</annotations>\n");
}

TEST(Cvat, EveryShapeKindInOrder) {
  // The tag and the "weird" record are written by hand; the rest pass through the detection
  // builders, so the shapes here have the form those builders give. The second image has no
  // detections at all.
  ImagePreds preds = {
      {"a.jpg",
       {rec({{"type", "tag"}, {"label", "night"}, {"score", 0.91}}),
        pp::detection_to_value(pp::box_detection({10, 20, 30.456, 40.004}, 0.87654, "Zebra & <co>")),
        pp::detection_to_value(pp::polygon_detection({{0, 0}, {4, 0}, {4, 3}}, 0.5, "apple")),
        pp::detection_to_value(pp::keypoint_detection(5.5, 7.25, 1.0, "apple")),
        pp::detection_to_value(pp::polyline_detection({{1, 1}, {2, 2}}, 0.25, "fence")),
        rec({{"type", "weird"}, {"label", "only_other"}, {"score", 0.1}})}},
      {"b.png", {}},
  };
  // Sizes are given for a.jpg alone, so b.png must fall back to a width and height of 0.
  const std::string xml = to_cvat(preds, meta({{"a.jpg", 64, 48}}));
  const std::string want =
      "<?xml version=\"1.0\" ?>\n"
      "<annotations>\n"
      "  <version>1.1</version>\n"
      "  <meta>\n"
      "    <task>\n"
      "      <name>orvane predictions</name>\n"
      "      <size>2</size>\n"
      "      <mode>annotation</mode>\n"
      "      <labels>\n";
  // The size counts images, including the one without detections, hence 2.
  ASSERT_EQ(xml.substr(0, want.size()), want);
  // Labels sorted by code point: upper case first; each carries the score spec.
  const auto p_zebra = xml.find("<name>Zebra &amp; &lt;co&gt;</name>");
  const auto p_apple = xml.find("<name>apple</name>");
  const auto p_other = xml.find("<name>only_other</name>");
  ASSERT_NE(p_zebra, std::string::npos);
  EXPECT_LT(p_zebra, p_apple);
  EXPECT_LT(p_apple, xml.find("<name>fence</name>"));
  // A record of an unknown type draws no shape, yet its label is still declared in the list ahead
  // of the first image.
  EXPECT_LT(p_other, xml.find("<image "));
  EXPECT_NE(xml.find("          <color>#ffffff</color>\n          <type>any</type>\n          <attributes>\n"
                     "            <attribute>\n              <name>score</name>\n"
                     "              <mutable>true</mutable>\n              <input_type>number</input_type>\n"
                     "              <default_value>0</default_value>\n              <values>0;1;0.01</values>\n"
                     "            </attribute>\n          </attributes>\n        </label>\n"),
            std::string::npos);
  // Everything from the first image to the end of the document, compared as one text. It shows
  // two-place rounding of coordinates (30.456 to 30.46, 40.004 to 40.00), four-place rounding of
  // the score (0.87654 to 0.8765), and nothing after the polyline for the "weird" record.
  const std::string images =
      "  <image id=\"0\" name=\"a.jpg\" width=\"64\" height=\"48\">\n"
      "    <tag label=\"night\">\n"
      "      <attribute name=\"score\">0.91</attribute>\n"
      "    </tag>\n"
      "    <box label=\"Zebra &amp; &lt;co&gt;\" xtl=\"10.00\" ytl=\"20.00\" xbr=\"30.46\" ybr=\"40.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.8765</attribute>\n"
      "    </box>\n"
      "    <polygon label=\"apple\" points=\"0.00,0.00;4.00,0.00;4.00,3.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.5</attribute>\n"
      "    </polygon>\n"
      "    <points label=\"apple\" points=\"5.50,7.25\" occluded=\"0\">\n"
      "      <attribute name=\"score\">1.0</attribute>\n"
      "    </points>\n"
      "    <polyline label=\"fence\" points=\"1.00,1.00;2.00,2.00\" occluded=\"0\">\n"
      "      <attribute name=\"score\">0.25</attribute>\n"
      "    </polyline>\n"
      "  </image>\n"
      "  <image id=\"1\" name=\"b.png\" width=\"0\" height=\"0\"/>\n"
      "</annotations>\n";
  // Sizes are unsigned: if xml were shorter than the expected tail, the subtraction below would
  // wrap and substr would throw instead of showing a plain failure.
  ASSERT_GE(xml.size(), images.size());
  EXPECT_EQ(xml.substr(xml.size() - images.size()), images);
}

TEST(Cvat, MissingKeysAndBadBoxes) {
  ImagePreds no_box = {{"a", {rec({{"type", "bbox"}, {"label", "x"}, {"score", 0.5}})}}};
  try {
    to_cvat(no_box, {});
    FAIL();
  } catch (const KeyError& e) {
    // The message is the bare name of the missing key.
    EXPECT_STREQ(e.what(), "box");
  }
  // Three coordinates where a box needs four: the key is there but its value is bad, so the error
  // is a ValueError and not a KeyError.
  ImagePreds short_box = {{"a", {rec({{"type", "bbox"}, {"label", "x"}, {"score", 0.5},
                                      {"box", Value(List{{Value(1.0), Value(2.0), Value(3.0)}})}})}}};
  EXPECT_THROW(to_cvat(short_box, {}), ValueError);
  // Even a tag, which has no geometry, must carry a score.
  ImagePreds no_score = {{"a", {rec({{"type", "tag"}, {"label", "x"}})}}};
  EXPECT_THROW(to_cvat(no_score, {}), KeyError);
}

// File names are bytes; one that is not UTF-8 must not make the document
// ill-formed: each undecodable stretch is written as U+FFFD.
TEST(Cvat, NonUtf8NamesStayWellFormed) {
  // The byte e9 opens a multi-byte sequence that the space breaks off, and ff and fe can never
  // occur in UTF-8, so three replacement characters are expected. The angle brackets check that
  // escaping still happens in the same name.
  const std::string raw = "caf\xe9 \xff\xfe<1>.png";
  ImagePreds preds = {{raw, {pp::detection_to_value(pp::box_detection({1, 2, 3, 4}, 0.5, "x"))}}};
  // The size is looked up under the raw bytes, so it has to be found before the name is repaired
  // for output.
  const std::string text = to_cvat(preds, meta({{raw, 8, 6}}));
  EXPECT_NE(text.find("<image id=\"0\" name=\"caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD&lt;1&gt;.png\" "
                      "width=\"8\" height=\"6\">\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(utf8::valid(text));
}

TEST(Coco, RecordLayoutAndNumbers) {
  ImagePreds preds = {
      {"a.jpg",
       {rec({{"type", "bbox"}, {"label", "car"}, {"score", 0.123456},
             {"box", Value(List{{Value(int64_t{10}), Value(int64_t{20}), Value(int64_t{40}), Value(int64_t{60})}})}}),
        pp::detection_to_value(pp::polygon_detection({{0, 0}, {4, 0}, {4, 3}}, 0.99996, "field")),
        pp::detection_to_value(pp::polyline_detection({{0, 0}, {4, 3}}, 0.5, "fence")),
        pp::detection_to_value(pp::keypoint_detection(5.5, 7.25, 0.5, "car")),
        pp::detection_to_value(pp::tag_detection("night", 0.7)),
        rec({{"type", "weird"}, {"label", "car"}, {"score", 0.3}})}},
      {"b.jpg", {pp::detection_to_value(pp::box_detection({1, 2, 3, 4}, 0.5, "unknown"))}},
      {"c.jpg", {}},
  };
  // Category ids follow the order of this list from 1: car 1, field 2, fence 3, night 4.
  const Value r = to_coco(preds, meta({{"a.jpg", 64, 48}}), {"car", "field", "fence", "night"});
  const Dict& d = r.as<Dict>();
  ASSERT_EQ(d.items.size(), 4u);
  EXPECT_EQ(d.items[0].first.as<std::string>(), "info");
  EXPECT_EQ(d.items[3].first.as<std::string>(), "annotations");
  // The label no class declares gets a category of its own (id 5).
  const auto& cats = key(r, "categories").as<List>().items;
  ASSERT_EQ(cats.size(), 5u);
  EXPECT_EQ(key(cats[4], "name").as<std::string>(), "unknown");
  EXPECT_EQ(key(cats[4], "id").as<int64_t>(), 5);
  const auto& images = key(r, "images").as<List>().items;
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(key(images[0], "width").as<int64_t>(), 64);
  EXPECT_EQ(key(images[1], "width").as<int64_t>(), 0);
  EXPECT_EQ(key(images[2], "id").as<int64_t>(), 3);
  const auto& anns = key(r, "annotations").as<List>().items;
  // Six records from a.jpg, one from b.jpg and none from c.jpg. Annotation ids run on across
  // images rather than restarting.
  ASSERT_EQ(anns.size(), 7u);
  for (size_t i = 0; i < anns.size(); ++i) EXPECT_EQ(key(anns[i], "id").as<int64_t>(), static_cast<int64_t>(i + 1));
  // Box of integers: integer bbox and area, keys in order.
  const Dict& box = anns[0].as<Dict>();
  EXPECT_EQ(test_values::keys(box), (std::vector<std::string>{"id", "image_id", "category_id", "score", "shape_type",
                                                               "iscrowd", "bbox", "area", "segmentation"}));
  // The corners (10, 20) and (40, 60) give a width of 30 and a height of 40, so the area is 1200;
  // COCO stores width and height, not the second corner.
  EXPECT_EQ(key(anns[0], "area").as<int64_t>(), 1200);
  EXPECT_EQ(key(anns[0], "bbox").as<List>().items[2].as<int64_t>(), 30);
  EXPECT_DOUBLE_EQ(key(anns[0], "score").as<double>(), 0.1235);
  // Polygon: segmentation, bbox, area 6.0.
  EXPECT_DOUBLE_EQ(key(anns[1], "area").as<double>(), 6.0);
  EXPECT_DOUBLE_EQ(key(anns[1], "score").as<double>(), 1.0);
  // Three points flattened into one list of x and y values.
  EXPECT_EQ(key(anns[1], "segmentation").as<List>().items[0].as<List>().items.size(), 6u);
  EXPECT_EQ(key(anns[1], "category_id").as<int64_t>(), 2);
  // Polyline: area of its bounding box.
  EXPECT_DOUBLE_EQ(key(anns[2], "area").as<double>(), 12.0);
  // Keypoint and tag.
  const auto& kp = key(anns[3], "keypoints").as<List>().items;
  EXPECT_DOUBLE_EQ(kp[0].as<double>(), 5.5);
  // COCO's visibility flag, where 2 means labelled and visible.
  EXPECT_EQ(kp[2].as<int64_t>(), 2);
  EXPECT_EQ(key(anns[3], "num_keypoints").as<int64_t>(), 1);
  EXPECT_EQ(key(anns[3], "area").as<int64_t>(), 0);
  // A tag has no extent but still gets a bbox, filled with zeros.
  EXPECT_EQ(key(anns[4], "bbox").as<List>().items[3].as<int64_t>(), 0);
  EXPECT_EQ(key(anns[4], "shape_type").as<std::string>(), "tag");
  // Six is the box's nine keys less bbox, area and segmentation.
  EXPECT_EQ(anns[5].as<Dict>().items.size(), 6u);  // other types: the common keys only
  EXPECT_EQ(key(anns[6], "image_id").as<int64_t>(), 2);
  EXPECT_EQ(key(anns[6], "category_id").as<int64_t>(), 5);
}

TEST(Coco, EmptyInputsAndJsonText) {
  const Value r = to_coco({}, {}, {"é"});
  EXPECT_EQ(coco_json_text(r),
            "{\n  \"info\": {\n    \"description\": \"orvane predictions\"\n  },\n  \"categories\": [\n    {\n"
            "      \"id\": 1,\n      \"name\": \"é\"\n    }\n  ],\n  \"images\": [],\n  \"annotations\": []\n}");
  // A polygon without points has no bounding box to compute, so the export fails instead of
  // writing an empty shape.
  ImagePreds bad = {{"a", {pp::detection_to_value(pp::polygon_detection({}, 0.5, "x"))}}};
  EXPECT_THROW(to_coco(bad, {}, {}), ValueError);
}
