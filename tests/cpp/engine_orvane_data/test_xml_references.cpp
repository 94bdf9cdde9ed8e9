// Entity and character references and the encodings of XML documents, as the
// host's XML parser reads them: every reference resolves as there or raises
// ValueError "<reason>: line L, column C", never passes as literal or invalid
// text; every encoding gets the checks UTF-8 gets. Through the readers that
// use them: the CVAT reader (attribute values), the merge tool (element
// text), the Pascal VOC reader and the format sniffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/utf8.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "orvane_engine/orvane_data/readers.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "test_core_util.h"

// A namespace of its own: the tests of an area compile as one unit.
namespace orvane::data::xml_references_test {
namespace {

using testing::ScratchDir;
using testing::write_file;

const std::string kFixtures = std::string(ORVANE_TEST_FIXTURES) + "/data/cvat/";

// "=" and what the reader gives, or the message of the ValueError it raises.
template <class Read>
std::string outcome(const ScratchDir& dir, const std::string& bytes, Read read) {
  write_file(dir / "f.xml", bytes);
  try {
    return "=" + read(dir / "f.xml");
  } catch (const ValueError& e) {
    return e.what();
  }
}

// The label of the one tag of a CVAT document.
std::string cvat_label(const std::string& path) { return parse_cvat_xml(path).images.at(0).tags.at(0).label; }
// The name of the first label of a CVAT document, as the merge tool reads it.
std::string label_name(const std::string& path) { return merge::parse_xml(path).labels.at(0).name; }
// The name of the first image.
std::string image_name(const std::string& path) { return parse_cvat_xml(path).images.at(0).name; }

std::string tag_document(const std::string& prolog, const std::string& label) {
  return prolog + "<annotations><image name='i'><tag label='" + label + "'/></image></annotations>";
}

std::string label_document(const std::string& prolog, const std::string& name) {
  return prolog + "<annotations><meta><task><labels><label><name>" + name + "</name></label></labels></task></meta>" +
         "</annotations>";
}

struct Case {
  std::string prolog;
  std::string text;
  std::string want;  // "=" and the text read, or the error
};

// Positions are the host's: line from 1, column from 0 in characters; a
// fault in an attribute value's entity is reported at its start tag.
TEST(XmlReferences, InAttributeValues) {
  ScratchDir dir;
  const std::string dtd = "<!DOCTYPE annotations [";
  const Case cases[] = {
      {"", "&nope;", "undefined entity: line 1, column 29"},
      {"", "a&b", "not well-formed (invalid token): line 1, column 44"},
      {"", "a&b c;", "not well-formed (invalid token): line 1, column 44"},
      {"", "&;", "not well-formed (invalid token): line 1, column 42"},
      {"", "&#0;", "reference to invalid character number: line 1, column 41"},
      {"", "&#xD800;", "reference to invalid character number: line 1, column 41"},
      {"", "&#x110000;", "reference to invalid character number: line 1, column 41"},
      {"", "&#99999999999999999999;", "reference to invalid character number: line 1, column 41"},
      {"", "&#xFFFE;", "reference to invalid character number: line 1, column 41"},
      {"", "&#X41;", "not well-formed (invalid token): line 1, column 43"},
      {"", "&#x;", "not well-formed (invalid token): line 1, column 44"},
      {"", "&#12a;", "not well-formed (invalid token): line 1, column 45"},
      {"", "&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;", "=<>&'\"AB\xF0\x9F\x98\x80"},
      // White space written in a value is one space each; by reference it stays.
      {"", "a&#10;b\nc&#9;d\te&#13;f\r\ng", "=a\nb c\td e\rf g"},
      {"", "&amp;nope;", "=&nope;"},
      {"", "&#38;nope;", "=&nope;"},
      // Entities the document type declares: plain text is expanded (its
      // white space normalized as a value's), the first declaration counts,
      // the predefined ones are not redeclared.
      {dtd + "<!ENTITY e 'cat'>]>", "&e;", "=cat"},
      {dtd + "<!ENTITY e 'c&#10;a\tt'>]>", "[&e;]", "=[c a t]"},
      {dtd + "<!ENTITY e \"it's\">]>", "&e;", "=it's"},
      {dtd + "<!ENTITY e 'one'><!ENTITY e 'two'><!ENTITY lt 'x'>]>", "&e;&lt;", "=one<"},
      {dtd + "<!ENTITY e 'cat'>]>", "&amp;e;", "=&e;"},
      // References in the value to predefined entities and characters
      // resolve where it is used (a character's white space stays).
      {dtd + "<!ENTITY e 'AT&amp;T&#38;#60;&#38;#x20;\t'>]>", "[&e;]", "=[AT&T<  ]"},
      {dtd + "<!ENTITY e 'cat'>]>", "&f;", "undefined entity: line 1, column 71"},
      {dtd + "<!ENTITY % p 'cat'>]>", "&p;", "undefined entity: line 1, column 73"},
      {dtd + "<!ENTITY e '<b/>'>]>", "&e;", "not well-formed (invalid token): line 1, column 72"},
      {dtd + "<!ENTITY e SYSTEM 'e.xml'>]>", "&e;", "reference to external entity in attribute: line 1, column 92"},
      {dtd + "<!ENTITY e SYSTEM 'e.png' NDATA png>]>", "&e;", "reference to binary entity: line 1, column 102"},
      // Faults in the declared value, where they stand.
      {dtd + "<!ENTITY e 'x&#0;'>]>", "&e;", "reference to invalid character number: line 1, column 36"},
      {dtd + "<!ENTITY e 'x%p;'>]>", "&e;", "illegal parameter entity reference: line 1, column 36"},
      {dtd + "<!ENTITY e 'x&y'>]>", "&e;", "not well-formed (invalid token): line 1, column 36"},
      {dtd + "<!ENTITY x:y 'cat'>]>", "cat", "syntax error: line 1, column 32"},
      {"<?xml version='1.0' standalone='yes'?><!DOCTYPE annotations SYSTEM 'a.dtd'>", "&nope;",
       "undefined entity: line 1, column 104"},
      // Refused here where the host's parser reads on: an entity an external
      // DTD may declare (the host makes it ""), and one whose value holds a
      // reference (or markup).
      {"<!DOCTYPE annotations SYSTEM 'a.dtd'>", "&nope;", "undefined entity &nope;: line 1, column 78"},
      {dtd + "<!ENTITY e '&f;'><!ENTITY f 'x'>]>", "&e;",
       "entity &e; holds markup or a reference, which is not expanded: line 1, column 98"},
  };
  for (const auto& c : cases) {
    const std::string doc = tag_document(c.prolog, c.text);
    EXPECT_EQ(outcome(dir, doc, cvat_label), c.want) << doc;
  }
}

TEST(XmlReferences, InContent) {
  ScratchDir dir;
  const std::string dtd = "<!DOCTYPE annotations [";
  const Case cases[] = {
      {"", "&nope;", "undefined entity: line 1, column 46"},
      {"", "a&b", "not well-formed (invalid token): line 1, column 49"},
      {"", "a&", "not well-formed (invalid token): line 1, column 48"},
      {"", "&#0;", "reference to invalid character number: line 1, column 46"},
      {"", "&#xD800;", "reference to invalid character number: line 1, column 46"},
      {"", "&#x110000;", "reference to invalid character number: line 1, column 46"},
      {"", "x]]>y", "not well-formed (invalid token): line 1, column 49"},
      {"", "&lt;&gt;&amp;&apos;&quot;&#65;&#x1F600;", "=<>&'\"A\xF0\x9F\x98\x80"},
      {"", "a&#13;b\r\nc\rd", "=a\rb\nc\nd"},
      {"", "<![CDATA[&nope;]]>&amp;", "=&nope;&"},
      {"", "<!-- &nope; -->x", "=x"},
      {dtd + "<!ENTITY e 'cat'>]>", "&e;", "=cat"},
      {dtd + "<!ENTITY e 'c&#10;a\tt&#13;'>]>", "[&e;]", "=[c\na\tt\r]"},
      {dtd + "<!ENTITY e 'AT&amp;T&#38;#60;&#38;#x20;\t'>]>", "[&e;]", "=[AT&T< \t]"},
      {"<!DOCTYPE annotations SYSTEM 'a.dtd'>", "&nope;", "undefined entity &nope;: line 1, column 83"},
      {dtd + "<!ENTITY e SYSTEM 'e.xml'>]>", "&e;", "undefined entity &e;: line 1, column 97"},
      // Past an unread parameter entity no declaration counts.
      {dtd + "<!ENTITY e 'x'> %p; <!ENTITY f 'y'>]>", "&e;&f;", "undefined entity &f;: line 1, column 109"},
      // Refused here where the host's parser expands markup and references.
      {dtd + "<!ENTITY e '<b/>'>]>", "&e;",
       "entity &e; holds markup or a reference, which is not expanded: line 1, column 89"},
      {dtd + "<!ENTITY e '&f;'><!ENTITY f 'x'>]>", "&e;",
       "entity &e; holds markup or a reference, which is not expanded: line 1, column 103"},
  };
  // The merge tool names the input its parser stopped in.
  const std::string named = "cannot read " + (dir / "f.xml") + " as CVAT XML: ";
  for (const auto& c : cases) {
    const std::string doc = label_document(c.prolog, c.text);
    EXPECT_EQ(outcome(dir, doc, label_name), c.want[0] == '=' ? c.want : named + c.want) << doc;
  }
}

TEST(XmlReferences, FixtureWithDeclaredEntities) {
  auto ds = parse_cvat_xml(kFixtures + "entities.xml");
  ASSERT_EQ(ds.images.size(), 2u);
  EXPECT_EQ(ds.images[0].name, "street/frame 1.jpg");
  EXPECT_EQ(ds.images[1].name, "street/frame 2.jpg");
  EXPECT_EQ(ds.images[0].bboxes.at(0).label, "traffic light");
  EXPECT_EQ(ds.images[1].bboxes.at(0).label, "car & truck");
  EXPECT_EQ(ds.labels, (std::vector<std::string>{"car & truck", "traffic light"}));
}

// An entity expands within a budget proportional to the document: eight
// MiB and four times the document.
TEST(XmlReferences, ExpansionIsBounded) {
  ScratchDir dir;
  const std::string value(100000, 'x');
  auto doc = [&](int refs) {
    std::string label;
    for (int i = 0; i < refs; ++i) label += "&e;";
    return tag_document("<!DOCTYPE annotations [<!ENTITY e '" + value + "'>]>", label);
  };
  EXPECT_EQ(outcome(dir, doc(80), cvat_label).size(), 1 + 80 * value.size());
  EXPECT_EQ(outcome(dir, doc(90), cvat_label),
            "limit on input amplification factor (from DTD and entities) breached: line 1, column 100341");
}

// ---- encodings ----

enum class Form { utf8, utf8_bom, utf16le, utf16be, utf16le_bare, latin1 };

void put_unit(std::string& out, char16_t u, bool le) {
  const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
  out += le ? std::string{lo, hi} : std::string{hi, lo};
}

// `text` in the form; Latin-1 with a declaration line naming it first.
std::string encoded(const std::u16string& text, Form form) {
  std::string out;
  switch (form) {
    case Form::utf8:
    case Form::utf8_bom:
      if (form == Form::utf8_bom) out = "\xEF\xBB\xBF";
      for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        append_utf8(out, cp);
      }
      return out;
    case Form::utf16le:
    case Form::utf16be:
    case Form::utf16le_bare: {
      const bool le = form != Form::utf16be;
      if (form != Form::utf16le_bare) put_unit(out, 0xFEFF, le);
      for (char16_t u : text) put_unit(out, u, le);
      return out;
    }
    case Form::latin1:
      out = "<?xml version='1.0' encoding='ISO-8859-1'?>\n";
      for (char16_t u : text) out += static_cast<char>(u);
      return out;
  }
  return out;
}

// Where the host reports a fault of the UTF-8 text in the other forms: a
// byte-order mark is the first column of line 1, and the declaration line
// puts the document on line 2.
std::string moved(const std::string& message, Form form) {
  const std::string key = "line 1, column ";
  const size_t at = message.find(key);
  if (at == std::string::npos) return message;
  const int col = std::stoi(message.substr(at + key.size()));
  switch (form) {
    case Form::utf8_bom:
    case Form::utf16le:
    case Form::utf16be: return message.substr(0, at) + key + std::to_string(col + 1);
    case Form::latin1: return message.substr(0, at) + "line 2, column " + std::to_string(col);
    default: return message;
  }
}

TEST(XmlEncodings, EveryFormIsCheckedAsUtf8Is) {
  ScratchDir dir;
  const std::pair<std::u16string, std::string> cases[] = {
      {u"<tag label='cat' label='dog'/>", "duplicate attribute: line 1, column 46"},
      {u"<tag label='a<b'/>", "not well-formed (invalid token): line 1, column 42"},
      {u"<tag label='a\x01" u"b'/>", "not well-formed (invalid token): line 1, column 42"},
      {u"<tag label='&nope;'/>", "undefined entity: line 1, column 29"},
      {u"<tag label='&#0;'/>", "reference to invalid character number: line 1, column 41"},
      {u"<tag label='\u00e9t\u00e9 &amp; &#xe9;'/>", "=\xC3\xA9t\xC3\xA9 & \xC3\xA9"},
  };
  for (const auto& [tag, want] : cases) {
    const std::u16string doc = u"<annotations><image name='i'>" + tag + u"</image></annotations>";
    for (Form form : {Form::utf8, Form::utf8_bom, Form::utf16le, Form::utf16be, Form::utf16le_bare, Form::latin1}) {
      EXPECT_EQ(outcome(dir, encoded(doc, form), cvat_label), moved(want, form))
          << encoded(doc, Form::utf8) << " form " << static_cast<int>(form);
    }
  }
}

TEST(XmlEncodings, DeclarationsAndUnreadableText) {
  ScratchDir dir;
  const std::string decl = "<?xml version='1.0' encoding=";
  const std::string doc = "<annotations><image name='\xE9'/></annotations>";
  std::string utf8_declared;
  for (char16_t u : u"<?xml version='1.0' encoding='UTF-8'?><annotations/>") {
    if (u) put_unit(utf8_declared, u, true);
  }
  const std::pair<std::string, std::string> cases[] = {
      {decl + "'latin-1'?>" + doc, "=\xC3\xA9"},
      {decl + "'l1'?>" + doc, "=\xC3\xA9"},
      {decl + "'US-ASCII'?>" + doc, "not well-formed (invalid token): line 1, column 67"},
      {decl + "'ascii'?>" + doc, "not well-formed (invalid token): line 1, column 64"},
      // A declared width other than the text's, and a name that is none.
      {decl + "'UTF-16'?><annotations/>", "encoding specified in XML declaration is incorrect: line 1, column 30"},
      {"\xFF\xFE" + utf8_declared, "encoding specified in XML declaration is incorrect: line 1, column 31"},
      {decl + "'Latin 1'?><annotations/>", "XML declaration not well-formed: line 1, column 35"},
      // A byte-order mark keeps its column before a one-byte charset.
      {"\xEF\xBB\xBF" + decl + "'ISO-8859-1'?>" + doc, "=\xC3\xA9"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(outcome(dir, bytes, image_name), want) << bytes;

  // UTF-16 as the host's parser reads it: a lone low surrogate is no
  // character, a high one takes the next unit whatever it is, the data may
  // not end inside a unit or a pair.
  const std::pair<std::u16string, std::string> units[] = {
      {u"<annotations><image name='a\xDC00'/></annotations>", "not well-formed (invalid token): line 1, column 28"},
      {u"<annotations><image name='a\xD800" u"b'/></annotations>", "=a\xF0\x90\x81\xA2"},
      {u"<annotations><image name='a\U0001F600'/></annotations>", "=a\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, want] : units) {
    EXPECT_EQ(outcome(dir, encoded(text, Form::utf16be), image_name), want) << encoded(text, Form::utf8);
  }
  const std::string root = encoded(u"<annotations/>", Form::utf16le);
  EXPECT_EQ(outcome(dir, root + '\0', image_name), "unclosed token: line 1, column 15");
  EXPECT_EQ(outcome(dir, root + std::string("\0\xD8", 2), image_name), "partial character: line 1, column 15");
  // UTF-32 reads as UTF-16 with a NUL character.
  std::string utf32("\xFF\xFE\0\0", 4);
  for (char c : std::string("<annotations/>")) utf32 += std::string{c, 0, 0, 0};
  EXPECT_EQ(outcome(dir, utf32, image_name), "not well-formed (invalid token): line 1, column 1");
}

// The fixture is UTF-16 (byte-order mark, little end first) with a label
// given twice.
TEST(XmlEncodings, Utf16FixtureWithARepeatedAttribute) {
  try {
    parse_cvat_xml(kFixtures + "utf16_repeated_label.xml");
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "duplicate attribute: line 4, column 53");
  }
}

// The host's sniff reads up to the root's first start event: a fault in the
// root's start tag (or before it) leaves no format, one after it does not.
TEST(XmlReferences, SniffStopsWhereTheHostRaisesFirst) {
  ScratchDir dir;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"<annotations a='&nope;'><image/></annotations>", std::nullopt},
      {"<annotations a='a&b'><image/></annotations>", std::nullopt},
      {"<annotations a='&#0;'/>", std::nullopt},
      {"<annotations a='&amp;&#65;'/>", "cvat"},
      {"<annotations><image a='&nope;'/></annotations>", "cvat"},
      {"<!DOCTYPE annotations [<!ENTITY e 'x'>]><annotations a='&e;'/>", "cvat"},
      {"<!DOCTYPE annotations [<!ENTITY e '<'>]><annotations a='&e;'/>", std::nullopt},
      {"<!DOCTYPE annotations SYSTEM 'a.dtd'><annotations a='&nope;'/>", "cvat"},
      {"<!DOCTYPE annotation [<!ENTITY e 'x&#0;'>]><annotation/>", std::nullopt},
      {"<!-- \x01 --><annotations/>", std::nullopt},
      {encoded(u"<annotations a='1' a='2'/>", Form::utf16le), std::nullopt},
      {encoded(u"<annotation a='&#x110000;'/>", Form::utf16be), std::nullopt},
      {encoded(u"<annotation a='\u00e9'/>", Form::utf16be), "voc"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><annotation a='\xE9' a='x'/>", std::nullopt},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><annotation a='\xE9'/>", "voc"},
      {"<?xml version='1.0' encoding='US-ASCII'?><annotation a='\xE9'/>", std::nullopt},
  };
  for (const auto& [bytes, want] : cases) {
    write_file(dir / "f.xml", bytes);
    EXPECT_EQ(_sniff_xml(dir / "f.xml"), want) << bytes;
  }
}

// VOC counts a file it cannot read, a refused reference included, and reads
// a declared entity's text.
TEST(XmlReferences, VocReadsEntitiesAndSkipsRefusedFiles) {
  ScratchDir dir;
  auto voc = [](const std::string& name) {
    return "<annotation><filename>" + name + "</filename><size><width>4</width><height>3</height></size>" +
           "<object><name>cat</name><bndbox><xmin>0</xmin><ymin>0</ymin><xmax>1</xmax><ymax>1</ymax></bndbox>" +
           "</object></annotation>";
  };
  write_file(dir / "a.xml", "<!DOCTYPE annotation [<!ENTITY n 'a &amp; b.jpg'>]>" + voc("&n;"));
  write_file(dir / "b.xml", voc("&nope;.jpg"));
  write_file(dir / "c.xml", voc("&#xD800;.jpg"));
  std::vector<std::string> logged;
  auto ds = _load_voc(dir.path, "", [&](const std::string& line) { logged.push_back(line); });
  ASSERT_EQ(ds.images.size(), 1u);
  EXPECT_EQ(ds.images[0].name, "a & b.jpg");
  std::string all;
  for (const auto& l : logged) all += l + "\n";
  EXPECT_NE(all.find("skipped 2 unparseable XML files"), std::string::npos) << all;
}

}  // namespace
}  // namespace orvane::data::xml_references_test
