// The CVAT XML reader and its point-list parser.
#include <gtest/gtest.h>

#include <cmath>

#include "common/errors.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "test_core_util.h"

namespace orvane::data {
namespace {

using testing::ScratchDir;
using testing::write_file;

const std::string kFixtures = std::string(ORVANE_TEST_FIXTURES) + "/data/cvat/";

TEST(CoreCvat, ReadsRecordsAsTheFileGivesThem) {
  auto ds = parse_cvat_xml(kFixtures + "rules.xml");
  ASSERT_EQ(ds.images.size(), 3u);  // the image nested in a track is not read

  const auto& bare = ds.images[0];
  EXPECT_EQ(bare.id, "0");
  EXPECT_EQ(bare.name, "");
  EXPECT_EQ(bare.width, 0);
  EXPECT_EQ(bare.height, 0);

  const auto& r = ds.images[1];
  EXPECT_EQ(r.id, "007");
  EXPECT_EQ(r.name, "dup.jpg");
  EXPECT_EQ(r.width, 100);
  ASSERT_EQ(r.bboxes.size(), 2u);
  EXPECT_EQ(r.bboxes[0].label, "car");
  EXPECT_DOUBLE_EQ(r.bboxes[0].xtl, 1.5);
  EXPECT_DOUBLE_EQ(r.bboxes[0].ybr, 40);
  EXPECT_EQ(r.bboxes[1].label, "");
  EXPECT_DOUBLE_EQ(r.bboxes[1].ybr, 0.0);  // missing coordinate
  ASSERT_EQ(r.polygons.size(), 1u);       // the two-point polygon is dropped
  EXPECT_EQ(r.polygons[0].label, "tri");
  EXPECT_EQ(r.polygons[0].points, (std::vector<Point>{{0, 0}, {10, 0}, {5, 8}}));
  ASSERT_EQ(r.polylines.size(), 1u);
  EXPECT_EQ(r.polylines[0].label, "line2");
  ASSERT_EQ(r.keypoints.size(), 3u);
  EXPECT_EQ(r.keypoints[2].label, "kp");
  EXPECT_DOUBLE_EQ(r.keypoints[2].x, 5);
  EXPECT_DOUBLE_EQ(r.keypoints[2].y, 6);
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(r.tags[0].label, "night");

  EXPECT_EQ(ds.images[2].name, "dup.jpg");  // same name twice: both load

  // Labels of dropped shapes stay; declared-only and unknown-kind labels do not.
  std::vector<std::string> want = {"", "car", "empty_kp", "kp", "line1", "line2", "night", "short_poly", "tri"};
  EXPECT_EQ(ds.labels, want);
  EXPECT_EQ(count_annotation_types({ds.images[1]}).count("polygon"), 1);
}

TEST(CoreCvat, DefaultNamespaceDoesNotMatchBareTags) {
  auto ds = parse_cvat_xml(kFixtures + "namespaced.xml");
  EXPECT_TRUE(ds.images.empty());
  EXPECT_TRUE(ds.labels.empty());
}

TEST(CoreCvat, FailuresEndTheWholeCall) {
  ScratchDir dir;
  struct Case {
    const char* body;
    const char* message;  // nullptr: only the type is checked
  };
  const Case value_errors[] = {
      {"<annotations><image width='1920.0'/></annotations>", "invalid literal for int() with base 10: '1920.0'"},
      {"<annotations><image width=''/></annotations>", "invalid literal for int() with base 10: ''"},
      {"<annotations><image><box xtl='abc'/></image></annotations>", "could not convert string to float: 'abc'"},
      {"<annotations><image></annotations>", nullptr},
      {"", nullptr},
      {"<a/><b/>", nullptr},
  };
  for (const auto& c : value_errors) {
    write_file(dir / "f.xml", c.body);
    try {
      parse_cvat_xml(dir / "f.xml");
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const ValueError& e) {
      if (c.message) EXPECT_EQ(std::string(e.what()), c.message);
      else EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(parse_cvat_xml(dir / "missing.xml"), FileNotFoundError);
}

// Documents the tree parser would take but the host's parser refuses, with
// the host's reason and position (line from 1, column from 0 in characters).
TEST(CoreCvat, MalformedXmlIsRefusedWhereItBreaks) {
  ScratchDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"<annotations/>x", "junk after document element: line 1, column 14"},
      {"<annotations/>\n  x <b/>", "junk after document element: line 2, column 2"},
      {"<a/><b/>", "junk after document element: line 1, column 4"},
      {"<a></a> <![CDATA[x]]>", "junk after document element: line 1, column 8"},
      {"<a><b/></a>\n<c>", "junk after document element: line 2, column 0"},
      {"x<a/>", "syntax error: line 1, column 0"},
      {"<a x='1' y='2' x='3'/>", "duplicate attribute: line 1, column 15"},
      {"<a>\n <b n=\"\u00e9\" n=\"2\"/></a>", "duplicate attribute: line 2, column 10"},
      {"<a x='1<2'/>", "not well-formed (invalid token): line 1, column 7"},
      {"<a>\x01</a>", "not well-formed (invalid token): line 1, column 3"},
      {"<a x='\x1f'/>", "not well-formed (invalid token): line 1, column 6"},
      {"<a><!-- \x0b --></a>", "not well-formed (invalid token): line 1, column 8"},
      {"<a>\u00e9\xff</a>", "not well-formed (invalid token): line 1, column 4"},
      {"<a>\xed\xa0\x80</a>", "not well-formed (invalid token): line 1, column 3"},
      {"<a>\xef\xbf\xbe</a>", "not well-formed (invalid token): line 1, column 3"},
      // The first fault in the text wins, whichever check finds it.
      {"<a>\x02<b></a>", "not well-formed (invalid token): line 1, column 3"},
      {"<a><b></a>\x02", "mismatched tag: line 1, column 8"},
  };
  for (const auto& [body, message] : cases) {
    write_file(dir / "f.xml", body);
    try {
      parse_cvat_xml(dir / "f.xml");
      ADD_FAILURE() << "no error for " << body;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message) << body;
    }
  }
  // Legal forms stay legal: tabs and line ends in values, ">" in a value, the
  // same name in two elements, quotes of the other kind, a doctype and a
  // comment around the root.
  write_file(dir / "ok.xml",
             "<?xml version='1.0'?>\n<!DOCTYPE a [<!ENTITY e \"x\">]>\n<!-- c -->\n"
             "<annotations><image name='a>b\t\"' id='1'><tag label=\"x'y\"/></image>"
             "<image name='c' id=\"2\"/></annotations>\n<!-- end -->\n");
  auto ds = parse_cvat_xml(dir / "ok.xml");
  ASSERT_EQ(ds.images.size(), 2u);
  write_file(dir / "bom.xml", "\xEF\xBB\xBF<annotations><image name='\u00e9'/></annotations>");
  EXPECT_EQ(parse_cvat_xml(dir / "bom.xml").images.at(0).name, "\u00e9");
  EXPECT_EQ(ds.images[0].name, "a>b \"");  // white space in a value reads as a blank
  EXPECT_EQ(ds.labels, (std::vector<std::string>{"x'y"}));
}

// A repeated attribute among many is refused at the repeat, as among a few;
// a fault before the repeat is reported first.
TEST(CoreCvat, DuplicateAttributeAmongMany) {
  ScratchDir dir;
  auto attrs = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return out;
  };
  struct Case {
    std::string tag;     // the start tag's attributes
    std::string repeat;  // the repeated name, "" when the tag is well-formed
  };
  const Case cases[] = {
      {attrs(0, 16) + " a0='x'", "a0"},              // the 17th attribute repeats the first
      {attrs(0, 15) + " a3='x'" + attrs(15, 20), "a3"},  // the 16th
      {attrs(0, 40) + " a39='x'", "a39"},
      {attrs(0, 40) + " a7='x'" + attrs(40, 50) + " a8='y'", "a7"},
      {attrs(0, 40), ""},
      {attrs(0, 300) + attrs(150, 151), "a150"},
  };
  for (const auto& c : cases) {
    const std::string body = "<annotations>\n <image" + c.tag + "/></annotations>";
    SCOPED_TRACE(body.substr(0, 120));
    write_file(dir / "f.xml", body);
    if (c.repeat.empty()) {
      EXPECT_EQ(parse_cvat_xml(dir / "f.xml").images.size(), 1u);
      continue;
    }
    // The column of the repeated name: the first place it stands a second time.
    const std::string key = " " + c.repeat + "='";
    const size_t first = body.find(key);
    const size_t at = body.find(key, first + 1) + 1;
    const size_t column = at - body.find('\n') - 1;
    try {
      parse_cvat_xml(dir / "f.xml");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "duplicate attribute: line 2, column " + std::to_string(column));
    }
  }
  // An invalid value ahead of the repeat is what is reported.
  write_file(dir / "f.xml", "<annotations><image" + attrs(0, 30) + " b='<'" + " a1='x'/></annotations>");
  try {
    parse_cvat_xml(dir / "f.xml");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("not well-formed (invalid token)"), std::string::npos) << e.what();
  }
}

// Which elements a namespace declaration hides from bare tags: its own
// element and those below it, unless one of them declares the default
// namespace empty again; never its siblings.
TEST(CoreCvat, NamespaceScopes) {
  ScratchDir dir;
  std::string many;
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  struct Case {
    std::string body;
    std::vector<std::string> images;  // "name:labels of its boxes"
  };
  const Case cases[] = {
      {"<annotations xmlns='u'><image name='a'/></annotations>", {}},
      {"<annotations><image name='a' xmlns='u'/><image name='b'/></annotations>", {"b:"}},
      {"<annotations xmlns='u'><image name='a' xmlns=''/><image name='b'/></annotations>", {"a:"}},
      {"<annotations xmlns:p='u'><p:image name='a'/><image name='b'/></annotations>", {"b:"}},
      {"<annotations xmlns:p='u'><image name='a' xmlns:q='v'><q:box label='q'/><box label='x'/></image></annotations>",
       {"a:x"}},
      {"<annotations" + many + " xmlns='u'><image name='a'/></annotations>", {}},
      {"<annotations" + many + "><image name='a'" + many + "><box label='x'/></image></annotations>", {"a:x"}},
      {"<annotations><image name='a'><box label='x' xmlns='u'/><box label='y'/></image></annotations>", {"a:y"}},
      {"<annotations><image name='a' xmlns='u'><box label='x' xmlns=''/></image><image name='b'/></annotations>",
       {"b:"}},
      {"<annotations xmlns=''><image name='a'/></annotations>", {"a:"}},
      {"<annotations xmlnsx='u' xmlns:='v'><image name='a'/></annotations>", {"a:"}},
      {"<!-- xmlns='u' --><annotations><image name='xmlns'/></annotations>", {"xmlns:"}},
  };
  auto read = [&](const std::string& path) {
    std::vector<std::string> got;
    for (const auto& im : parse_cvat_xml(path).images) {
      std::string line = im.name + ":";
      for (const auto& b : im.bboxes) line += b.label;
      got.push_back(line);
    }
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    write_file(dir / "f.xml", c.body);
    EXPECT_EQ(read(dir / "f.xml"), c.images);
    // The same document in UTF-16, which the parser converts before the tree is read.
    std::string utf16 = "\xFF\xFE";
    for (char ch : c.body) {
      utf16 += ch;
      utf16 += '\0';
    }
    write_file(dir / "f16.xml", utf16);
    EXPECT_EQ(read(dir / "f16.xml"), c.images);
  }
  // In UTF-16 too a start tag may not repeat a declaration (the byte-order
  // mark counts as the first column).
  std::string body = "<annotations xmlns='' xmlns='u'><image name='a'/></annotations>";
  std::string utf16 = "\xFF\xFE";
  for (char ch : body) {
    utf16 += ch;
    utf16 += '\0';
  }
  write_file(dir / "f16.xml", utf16);
  try {
    read(dir / "f16.xml");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "duplicate attribute: line 1, column 23");
  }
}

TEST(CoreCvat, HostNumberForms) {
  ScratchDir dir;
  write_file(dir / "f.xml",
             "<annotations><image width=' 12 ' height='1_0'><box xtl=' +1e1 ' ytl='inf' xbr='-0.5' ybr='1_0.5'/>"
             "</image></annotations>");
  auto ds = parse_cvat_xml(dir / "f.xml");
  ASSERT_EQ(ds.images.size(), 1u);
  EXPECT_EQ(ds.images[0].width, 12);
  EXPECT_EQ(ds.images[0].height, 10);
  const auto& b = ds.images[0].bboxes.at(0);
  EXPECT_DOUBLE_EQ(b.xtl, 10);
  EXPECT_TRUE(std::isinf(b.ytl));
  EXPECT_DOUBLE_EQ(b.xbr, -0.5);
  EXPECT_DOUBLE_EQ(b.ybr, 10.5);
}

TEST(CoreCvat, DetectAnnotationTypesCountsTheFile) {
  auto c = detect_annotation_types(kFixtures + "rules.xml");
  EXPECT_EQ(c.count("bbox"), 3);
  EXPECT_EQ(c.count("keypoint"), 3);
  EXPECT_EQ(c.present, (std::set<std::string>{"bbox", "polygon", "polyline", "keypoint", "tag"}));
}

TEST(CoreCvat, ParsePointsTable) {
  struct Case {
    const char* text;
    std::vector<Point> want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \n ", {}},
      {"1,2;;3,4;", {{1, 2}, {3, 4}}},
      {" 1.5 , 2 ; 3,4 ", {{1.5, 2}, {3, 4}}},
      {"1,2,3;4,5", {{4, 5}}},
      {"a,2;4,5", {{4, 5}}},
      {"1;4,5", {{4, 5}}},
      {"1 2,3;4,5", {{4, 5}}},
      {"-1e2,+2_0", {{-100, 20}}},
      // A piece is stripped of all the host's white space, \x1c-\x1f too;
      // float() then takes only its own (so \x1c inside a piece refuses it).
      {"\x1c" "1,2\x1f;\x1d" "3,4", {{1, 2}, {3, 4}}},
      {"1,\x1c" "2;5,6", {{5, 6}}},
      {"\xE3\x80\x80\x1c" "7,8\xC2\x85;\xC2\xA0 9 ,\xE2\x80\x83" "10", {{7, 8}, {9, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_parse_points(c.text), c.want) << c.text;
  auto nan_pts = _parse_points("nan,1");
  ASSERT_EQ(nan_pts.size(), 1u);
  EXPECT_TRUE(std::isnan(nan_pts[0].first));
}

}  // namespace
}  // namespace orvane::data
