// Format detection, the sniffers, load_dataset's dispatch and the CVAT entry.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "test_core_util.h"

namespace orvane::data {
namespace {

using testing::ScratchDir;
using testing::write_file;

// The declaration and comment put a prolog before the root tag, so detection has to get past both.
// The load tests further down also depend on this document: they expect exactly one image, named
// x.jpg, and the single label t.
const std::string kCvat =
    "<?xml version='1.0'?>\n<!-- export -->\n<annotations><image id='1' name='x.jpg' width='4' height='3'>"
    "<tag label='t'/></image></annotations>";
const std::string kVoc = "<annotation><filename>a.jpg</filename></annotation>";
const std::string kCoco = R"({"images": [], "annotations": [], "categories": []})";
const std::string kLabelme = R"({"shapes": [], "imagePath": "a.jpg"})";

// Folds both outcomes into one string so a table can compare them with a single check. The "ok:"
// prefix keeps a returned tag apart from an error message. Only ValueError becomes text; an
// exception of an unrelated type leaves the helper and fails the test.
std::string detect_error(const std::string& path) {
  try {
    return "ok:" + detect_format(path);
  } catch (const ValueError& e) {
    return e.what();
  }
}

TEST(CoreDetect, FilesBySuffixAndContent) {
  ScratchDir d;
  struct Case {
    std::string name, body, want;  // want: tag, or "!" for a refused file
  };
  // Suffixes match in either case, and a suffix outside the known ones is refused even when the
  // body is valid COCO, as p.txt and noext show. In j.json the shapes key wins over images plus
  // annotations, while l.json shows that images alone is not enough. A byte-order mark (m.json) or
  // a byte that is not UTF-8 (o.json) makes the JSON unrecognized, but NaN, infinities and
  // overflowing numbers do not.
  const Case cases[] = {
      {"train.YML", "not: [yaml", "yolo"},  // not opened
      {"data.yaml", "", "yolo"},
      {"a.xml", kCvat, "cvat"},
      {"b.XML", kVoc, "voc"},
      {"c.xml", "<dataset/>", "!"},
      {"d.xml", "", "!"},
      {"e.xml", "<?xml version='1.0'?><annotations", "!"},                  // root tag not complete
      {"f.xml", "<annotations><image></broken", "cvat"},                   // malformed after the root tag
      {"g.xml", "<annotations xmlns='urn:x'><image/></annotations>", "!"},  // namespaced root
      {"h.xml", "<!DOCTYPE annotation [<!ENTITY a 'b'>]>\n<annotation/>", "voc"},
      {"i.json", kCoco, "coco"},
      {"j.json", R"({"shapes": 1, "images": [], "annotations": []})", "labelme"},
      {"k.json", "[1, 2]", "!"},
      {"l.json", R"({"images": []})", "!"},
      {"m.json", "\xEF\xBB\xBF" + kCoco, "!"},
      {"n.json", R"({"images": [NaN], "annotations": [-Infinity]})", "coco"},
      {"o.json", "{\"images\": [\"\xff\"], \"annotations\": []}", "!"},
      {"q.json", R"({"images": [1e400], "annotations": []})", "coco"},     // beyond double range: inf
      {"r.json", R"({"a": "\ud800", "shapes": []})", "labelme"},         // lone surrogate escape
      {"p.txt", kCoco, "!"},
      {"noext", kCoco, "!"},
  };
  for (const auto& c : cases) {
    write_file(d / c.name, c.body);
    std::string got = detect_error(d / c.name);
    // The refusal quotes the full path, which changes with the scratch folder, so the expected
    // text is built for each case.
    if (c.want == "!") {
      EXPECT_EQ(got, "Unrecognized dataset file: " + (d / c.name) +
                         "\nExpected a CVAT XML (<annotations> root), COCO JSON (images+annotations keys), LabelMe "
                         "JSON (shapes key), Pascal VOC XML (<annotation> root), or a YOLO data.yaml.")
          << c.name;
    } else {
      EXPECT_EQ(got, "ok:" + c.want) << c.name;
    }
  }
}

TEST(CoreDetect, FoldersInTestOrder) {
  ScratchDir d;
  // Builds one dataset folder and returns its path. A name ending in a slash becomes a directory,
  // anything else a file with the given body. Names such as Annotations/x.xml get no mkdir here,
  // so the helper relies on write_file to create the parent folder.
  auto make = [&](const std::string& folder, std::vector<std::pair<std::string, std::string>> files) {
    std::filesystem::create_directories(d / folder);
    for (auto& [n, b] : files) {
      if (n.back() == '/') std::filesystem::create_directories(d / (folder + "/" + n));
      else write_file(d / (folder + "/" + n), b);
    }
    return d / folder;
  };
  // The YOLO layout is tested first: a data.yml, or images/ together with labels/, wins over a
  // CVAT file lying beside it.
  EXPECT_EQ(detect_format(make("y1", {{"data.yml", ""}, {"a.xml", kCvat}})), "yolo");
  EXPECT_EQ(detect_format(make("y2", {{"images/", ""}, {"labels/", ""}, {"a.xml", kCvat}})), "yolo");
  // An Annotations folder with an .xml in it is enough for voc; both XML files here hold CVAT, so
  // their content does not decide.
  EXPECT_EQ(detect_format(make("v1", {{"Annotations/x.xml", kCvat}, {"a.xml", kCvat}})), "voc");
  // Unlike the suffix of a single file, A.XML in capitals does not count here, and the search goes
  // on to b.json.
  EXPECT_EQ(detect_format(make("v2", {{"Annotations/A.XML", kVoc}, {"b.json", kCoco}})), "coco");
  EXPECT_EQ(detect_format(make("c1", {{"images/", ""}, {"ann.json", kCoco}})), "coco");
  EXPECT_EQ(detect_format(make("m1", {{"a.xml", kVoc}, {"b.xml", kCvat}})), "voc");
  // An XML with an unknown root is passed over rather than ending the search, and the CVAT file
  // after it is chosen ahead of the LabelMe JSON.
  EXPECT_EQ(detect_format(make("m2", {{"a.xml", "<other/>"}, {"b.xml", kCvat}, {"z.json", kLabelme}})), "cvat");
  EXPECT_EQ(detect_format(make("m3", {{"a.json", "[]"}, {"b.json", kLabelme}})), "labelme");
  // A folder named like a data file is not that format.
  EXPECT_EQ(detect_format(make("m4", {{"x.json/", ""}, {"y.xml/", ""}, {"z.json", kCoco}})), "coco");
  // Three folders with nothing usable: a dot file that holds valid COCO, a directory named like a
  // JSON file, and no entries at all.
  for (auto folder : {make("u1", {{".coco.json", kCoco}}), make("u2", {{"x.json/", ""}}), make("u3", {})}) {
    EXPECT_EQ(detect_error(folder), "Unrecognized dataset directory: " + folder +
                                        "\nExpected a YOLO layout (data.yaml, or images/ + labels/), a folder of "
                                        "Pascal VOC XMLs, or a folder of LabelMe JSONs.");
  }
}

TEST(CoreDetect, MissingPathIsFileNotFound) {
  try {
    detect_format("/nonexistent/orvane/ds");
    // Reached only when nothing was thrown. This shape is used where the message matters, since
    // EXPECT_THROW checks the type alone.
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Dataset path not found: /nonexistent/orvane/ds");
  }
}

TEST(CoreDetect, XmlSniffReadsOnlyTheHead) {
  ScratchDir d;
  // A big, broken document whose root start tag lies beyond the first read.
  std::string body = "<?xml version='1.0'?>\n<!--" + std::string(100000, 'x') + "-->\n<annotations a='1'>";
  // These bytes can never be well-formed XML, so a sniffer that parsed to the end would fail.
  // Getting cvat shows that it stops once the root start tag is complete.
  body += std::string(200000, '<');
  write_file(d / "big.xml", body);
  EXPECT_EQ(_sniff_xml(d / "big.xml"), std::optional<std::string>("cvat"));
  // A missing file throws instead of giving nullopt, which keeps "not there" apart from "there but
  // not recognized".
  EXPECT_THROW(_sniff_xml(d / "missing.xml"), FileNotFoundError);
  EXPECT_THROW(_sniff_json(d / "missing.json"), FileNotFoundError);
}

// A root start tag of many attributes, within the first read or past it: a
// repeated name makes the head unreadable, a default namespace makes the
// root no CVAT or VOC root.
TEST(CoreDetect, XmlSniffRootOfManyAttributes) {
  // Covers the half-open range from..to, so attrs(0, 2) gives " a0='0' a1='1'". The leading space
  // lets the result follow the tag name or another attribute directly.
  auto attrs = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    return out;
  };
  struct Case {
    std::string root_attrs;
    std::optional<std::string> want;
  };
  // The repeats are placed on purpose: a0 comes back after 16 names, a299 directly after its first
  // use among 300, and a5 far behind its first use among 10000.
  const Case cases[] = {
      {attrs(0, 300), "cvat"},
      {attrs(0, 16) + " a0='x'", std::nullopt},
      {attrs(0, 300) + " a299='x'", std::nullopt},
      {attrs(0, 300) + " xmlns='u'", std::nullopt},
      {attrs(0, 300) + " xmlns=''", "cvat"},
      {attrs(0, 10000), "cvat"},  // past the first read
      {attrs(0, 10000) + " a5='x'", std::nullopt},
  };
  ScratchDir d;
  for (const auto& c : cases) {
    write_file(d / "f.xml", "<annotations" + c.root_attrs + "><image/></annotations>");
    // Only the last 20 characters are printed, as they tell the cases apart. Every root_attrs must
    // be at least that long, or the unsigned subtraction wraps and substr throws.
    EXPECT_EQ(_sniff_xml(d / "f.xml"), c.want) << c.root_attrs.substr(c.root_attrs.size() - 20);
  }
}

TEST(CoreDetect, XmlSniffReadsUtf16Heads) {
  // UTF-16 with its byte-order mark, either byte order. A lone low
  // surrogate before the root makes the document unreadable, as the parser
  // refuses it; a high one is read with the unit after it, whatever that
  // is, as one character (so a pair is one character too).
  auto utf16 = [](const std::u16string& text, bool le) {
    std::string out = le ? "\xFF\xFE" : "\xFE\xFF";
    // Walks code units, not characters, so U+1F600 is written as its two surrogates, high one
    // first, each in the chosen byte order.
    for (char16_t u : text) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += le ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  struct Case {
    const char* file;
    std::u16string text;
    bool le;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"le.xml", u"<?xml version='1.0' encoding='UTF-16'?>\n<annotations/>", true, "cvat"},
      {"be.xml", u"<!-- \U0001F600 --><annotation/>", false, "voc"},
      {"lone_high.xml", u"<!-- \xD800- --><annotations/>", true, "cvat"},
      {"high_last.xml", u"<annotations a='\xD800", false, std::nullopt},
      {"lone_low.xml", u"<!-- \xDC00 --><annotations/>", false, std::nullopt},
  };
  ScratchDir d;
  for (const auto& c : cases) {
    write_file(d / c.file, utf16(c.text, c.le));
    EXPECT_EQ(_sniff_xml(d / c.file), c.want) << c.file;
  }
}

TEST(CoreDetect, XmlSniffReadsRootAttributes) {
  // A repeated attribute name makes the head malformed wherever the two
  // stand, and a non-empty xmlns anywhere among the attributes namespaces
  // the root; a root of many attributes is read as one of few.
  std::string many;
  // The result is 188,890 characters long, which puts the last attribute that far from the root's
  // name.
  for (int i = 0; i < 20000; ++i) many += " a" + std::to_string(i) + "=''";
  struct Case {
    const char* file;
    std::string text;
    std::optional<std::string> want;
  };
  // Attribute names are case-sensitive, so b and B may stand together. Declaring a prefix with
  // xmlns:p leaves the unprefixed root outside any namespace, and a raw < inside an attribute
  // value is not well-formed XML.
  const Case cases[] = {
      {"many.xml", "<annotations" + many + "/>", "cvat"},
      {"many_open.xml", "<annotation" + many + "><object/></annotation>", "voc"},
      {"repeated_far.xml", "<annotations a0='x'" + many + "/>", std::nullopt},
      {"repeated_near.xml", "<annotation b='1' c='2' b='3'/>", std::nullopt},
      {"repeated_case.xml", "<annotation b='1' B='2'/>", "voc"},
      {"xmlns_last.xml", "<annotations" + many + " xmlns='urn:x'/>", std::nullopt},
      {"xmlns_empty.xml", "<annotation xmlns=''" + many + "/>", "voc"},
      {"xmlns_prefix.xml", "<annotation xmlns:p='urn:x'/>", "voc"},
      {"xmlns_twice.xml", "<annotation xmlns='' xmlns='urn:x'/>", std::nullopt},
      {"value_lt.xml", "<annotation a='<'/>", std::nullopt},
  };
  ScratchDir d;
  for (const auto& c : cases) {
    write_file(d / c.file, c.text);
    EXPECT_EQ(_sniff_xml(d / c.file), c.want) << c.file;
  }
}

TEST(CoreLoad, FormatArgumentIsNormalised) {
  ScratchDir d;
  write_file(d / "ann.xml", kCvat);
  auto ds = load_dataset(d / "ann.xml", "", "  CVAT ");
  ASSERT_EQ(ds.images.size(), 1u);
  EXPECT_EQ(ds.labels, std::vector<std::string>{"t"});
  EXPECT_EQ(load_dataset(d / "ann.xml", "", "   ").images.size(), 1u);  // blank: detected
  try {
    // The message quotes 'masks', the trimmed and lower-cased form, not the argument as it was
    // passed.
    load_dataset(d / "ann.xml", "", " Masks ");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Unknown dataset format 'masks' \u2014 expected one of ['cvat', 'coco', 'yolo', 'voc', 'labelme']");
  }
}

TEST(CoreLoad, EmptyPathRefusedBeforeDetection) {
  // One pass leaves the format to detection and the other names it; both must meet the same check
  // before either route starts.
  for (const char* fmt : {"", "coco"}) {
    try {
      load_dataset("", "", fmt);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "load_dataset: empty dataset path");
    }
  }
}

TEST(CoreLoad, MissingPathByDetectionOrByTheReader) {
  EXPECT_THROW(load_dataset("/nonexistent/x.xml"), FileNotFoundError);
  try {
    // Naming the format skips detection, so the error comes from opening the file and has the
    // errno wording instead of "Dataset path not found".
    load_dataset("/nonexistent/x.xml", "", "cvat");
    ADD_FAILURE();
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/x.xml'");
  }
}

TEST(CoreLoad, CvatFolderTakesFirstCvatFile) {
  ScratchDir d;
  // The names set the order: a.xml is VOC and is passed over, b.xml is taken, and c.xml is valid
  // CVAT but must not be read or merged in.
  write_file(d / "a.xml", kVoc);
  write_file(d / "b.xml", kCvat);
  write_file(d / "c.xml", "<annotations><image name='later.jpg'/></annotations>");
  auto ds = load_dataset(d.path, "", "cvat");
  ASSERT_EQ(ds.images.size(), 1u);
  EXPECT_EQ(ds.images[0].name, "x.jpg");
  // The same folder is detected as voc, so its CVAT file is reached only by naming the format.
  EXPECT_EQ(detect_format(d.path), "voc");

  ScratchDir none;
  write_file(none / "a.xml", kVoc);
  // A directory with an .xml name must be skipped, not opened, so the folder still counts as
  // having no CVAT file.
  std::filesystem::create_directories(none / "z.xml");
  try {
    load_dataset(none.path, "", "cvat");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "CVAT: no CVAT .xml found in " + none.path);
  }
}

TEST(CoreLoad, DispatchCoversAllFormats) {
  EXPECT_EQ(ALL_FORMATS, (std::vector<std::string>{"cvat", "coco", "yolo", "voc", "labelme"}));
  // Five entries, together with the lookup of five distinct names below, prove that the table has
  // no key outside ALL_FORMATS. The order checked above also shows in the unknown-format message.
  EXPECT_EQ(loaders_table().size(), 5u);
  for (const auto& f : ALL_FORMATS) EXPECT_TRUE(loaders_table().count(f)) << f;
}

}  // namespace
}  // namespace orvane::data
