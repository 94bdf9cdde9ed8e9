// Hostile texts through the escaping helpers of every format the system
// writes (JSON, XML, YAML), and through the one form a text holds lone
// surrogates in: each written form exactly, and the JSON form read back.
#include <gtest/gtest.h>

#include <string>

#include "common/json.h"
#include "common/utf8.h"
#include "common/xml_escape.h"
#include "common/yaml_text.h"

namespace {

namespace json = orvane::json;
namespace u8 = orvane::utf8;

const std::string kFffd = "\xEF\xBF\xBD";  // U+FFFD

struct WrittenCase {
  const char* what;
  std::string text;        // as the system holds it
  std::string json_ascii;  // json.dumps(str)
  std::string json_raw;    // json.dumps(str, ensure_ascii=False)
  std::string xml_attr;    // inside an attribute value
  std::string xml_text;    // as element text
  std::string yaml;        // double-quoted scalar
};

const WrittenCase kWrittenCases[] = {
    {"plain", "car", "\"car\"", "\"car\"", "car", "car", "\"car\""},
    {"markup", "a&<>\"'b", R"("a&<>\"'b")", R"("a&<>\"'b")", "a&amp;&lt;&gt;&quot;'b", "a&amp;&lt;&gt;&quot;'b",
     R"("a&<>\"'b")"},
    {"basic plane", "Stra\xC3\x9F" "e \xE2\x82\xAC", R"("Stra\u00dfe \u20ac")", "\"Stra\xC3\x9F" "e \xE2\x82\xAC\"",
     "Stra\xC3\x9F" "e \xE2\x82\xAC", "Stra\xC3\x9F" "e \xE2\x82\xAC", R"("Stra\u00dfe \u20ac")"},
    {"beyond the basic plane", "\xF0\x9F\x9A\x97" "car", R"("\ud83d\ude97car")", "\"\xF0\x9F\x9A\x97" "car\"",
     "\xF0\x9F\x9A\x97" "car", "\xF0\x9F\x9A\x97" "car", R"("\U0001f697car")"},
    {"control U+0001", "ctl\x01" "char", R"("ctl\u0001char")", R"("ctl\u0001char")", "ctl" + kFffd + "char",
     "ctl" + kFffd + "char", R"("ctl\u0001char")"},
    {"escape U+001B", "\x1b", R"("\u001b")", R"("\u001b")", kFffd, kFffd, R"("\u001b")"},
    {"delete U+007F", "x\x7f", R"("x\u007f")", "\"x\x7f\"", "x\x7f", "x\x7f", R"("x\u007f")"},
    {"non-character U+FFFE", "\xEF\xBF\xBE", R"("\ufffe")", "\"\xEF\xBF\xBE\"", kFffd, kFffd, R"("\ufffe")"},
    {"non-character U+FFFF", "a\xEF\xBF\xBF", R"("a\uffff")", "\"a\xEF\xBF\xBF\"", "a" + kFffd, "a" + kFffd,
     R"("a\uffff")"},
    {"tab, LF, CR", "a\tb\nc\rd", R"("a\tb\nc\rd")", R"("a\tb\nc\rd")", "a&#9;b&#10;c&#13;d", "a\tb\nc&#13;d",
     R"("a\tb\nc\rd")"},
    {"lone high surrogate", "\xED\xA0\x80" "day", R"("\ud800day")", R"("\ud800day")", kFffd + "day", kFffd + "day",
     R"("\ufffdday")"},
    {"lone low surrogate", "\xED\xBF\xBF", R"("\udfff")", R"("\udfff")", kFffd, kFffd, R"("\ufffd")"},
    {"undecodable byte", "bad\xFF.png", R"("bad\udcff.png")", R"("bad\udcff.png")", "bad" + kFffd + ".png",
     "bad" + kFffd + ".png", R"("bad\ufffd.png")"},
    // The three-byte form of U+DC80 is three undecodable bytes: U+DC80 is the
    // byte 0x80 itself.
    {"encoded U+DC80", "\xED\xB2\x80", R"("\udced\udcb2\udc80")", R"("\udced\udcb2\udc80")", kFffd + kFffd + kFffd,
     kFffd + kFffd + kFffd, R"("\ufffd\ufffd\ufffd")"},
    {"cut sequence", "\xE2\x82", R"("\udce2\udc82")", R"("\udce2\udc82")", kFffd + kFffd, kFffd + kFffd,
     R"("\ufffd\ufffd")"},
};

TEST(WrittenTexts, EachFormatWritesEveryText) {
  for (const WrittenCase& c : kWrittenCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::dumps(orvane::Value(c.text)), c.json_ascii);
    json::DumpOptions raw;
    raw.ensure_ascii = false;
    const std::string raw_text = json::dumps(orvane::Value(c.text), raw);
    EXPECT_EQ(raw_text, c.json_raw);
    EXPECT_TRUE(u8::valid(raw_text));

    const bool xml_whole = c.xml_attr.find(kFffd) == std::string::npos || c.text.find(kFffd) != std::string::npos;
    std::string attr, text;
    EXPECT_EQ(orvane::append_xml_escaped(attr, c.text, orvane::XmlPlace::Attribute), xml_whole);
    EXPECT_EQ(orvane::append_xml_escaped(text, c.text), xml_whole);
    EXPECT_EQ(attr, c.xml_attr);
    EXPECT_EQ(text, c.xml_text);
    EXPECT_EQ(orvane::xml_can_carry(c.text), xml_whole);

    std::string yaml;
    const bool yaml_whole = c.yaml.find("\\ufffd") == std::string::npos;
    EXPECT_EQ(orvane::append_yaml_quoted(yaml, c.text), yaml_whole);
    EXPECT_EQ(yaml, c.yaml);
    EXPECT_EQ(orvane::yaml_can_carry(c.text), yaml_whole);
  }
}

// Whatever JSON writes, our reader gives back the very same text, trip after
// trip (the form of a lone surrogate no longer drifts).
TEST(WrittenTexts, JsonReadsBackWhatItWrote) {
  for (const WrittenCase& c : kWrittenCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(json::loads(c.json_ascii).as<std::string>(), c.text);
    EXPECT_EQ(json::loads(c.json_raw).as<std::string>(), c.text);
    std::string once = json::dumps(json::loads(c.json_ascii));
    EXPECT_EQ(json::dumps(json::loads(once)), c.json_ascii);
  }
}

TEST(WrittenTexts, JsonEscapesOfLoneSurrogatesTakeTheTextForm) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("\udcff")", "\xFF"},                        // the escape of an undecodable byte is that byte
      {R"("\udc80\udcff")", "\x80\xFF"},              // two of them: not a pair
      {R"("\ud800")", "\xED\xA0\x80"},                // any other lone surrogate: its three-byte form
      {R"("\udbff\u0041")", "\xED\xAF\xBF" "A"},      // a high one before no low one
      {R"("\ud83d\ude97")", "\xF0\x9F\x9A\x97"},      // a pair is one character
      {R"("\ud800\udcff")", "\xF0\x90\x83\xBF"},      // ... U+DC80..U+DCFF after a high one too
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(json::loads(text).as<std::string>(), want);
  }
}

TEST(WrittenTexts, CharactersOfTheTextForm) {
  struct C {
    std::string s;
    uint32_t cp;
    size_t len;
  };
  const C cases[] = {
      {"\xED\xA0\x80", 0xD800, 3}, {"\xED\xBF\xBF", 0xDFFF, 3}, {"\xED\xB2\x7F", 0xDCED, 1},
      {"\xED\xB2\x80", 0xDCED, 1},  // U+DC80's own form is no character: its byte is
      {"\xED\xA0", 0xDCED, 1},     {"\xFF", 0xDCFF, 1},         {"\xED\x9F\xBF", 0xD7FF, 3},
  };
  for (const C& c : cases) {
    const u8::Char got = u8::char_at(c.s, 0);
    EXPECT_EQ(got.cp, c.cp) << std::hex << c.cp;
    EXPECT_EQ(got.len, c.len) << std::hex << c.cp;
  }
  for (uint32_t cp : {0x41u, 0xE9u, 0xD800u, 0xDC7Fu, 0xDC80u, 0xDCFFu, 0xDD00u, 0xDFFFu, 0x1F697u}) {
    std::string s;
    orvane::append_text_char(s, cp);
    const u8::Char back = u8::char_at(s, 0);
    EXPECT_EQ(back.cp, cp) << std::hex << cp;
    EXPECT_EQ(back.len, s.size()) << std::hex << cp;
  }
  std::string byte;
  orvane::append_text_char(byte, 0xDCFF);
  EXPECT_EQ(byte, "\xFF");
}

// The form pickled texts take (the host's "surrogatepass") and back.
TEST(WrittenTexts, SurrogatePassFormAndBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"car", "car"},
      {"bad\xFF.png", "bad\xED\xB3\xBF.png"},
      {"\xED\xA0\x80" "day", "\xED\xA0\x80" "day"},
      {"\xED\xB2\x80", "\xED\xB3\xAD\xED\xB2\xB2\xED\xB2\x80"},
  };
  for (const auto& [text, pickled] : cases) {
    SCOPED_TRACE(pickled);
    EXPECT_EQ(u8::to_surrogatepass(text), pickled);
    EXPECT_TRUE(u8::valid(pickled, /*surrogatepass=*/true));
    EXPECT_EQ(u8::from_surrogatepass(pickled), text);
  }
  for (const WrittenCase& c : kWrittenCases) {
    EXPECT_EQ(u8::from_surrogatepass(u8::to_surrogatepass(c.text)), c.text) << c.what;
  }
}

}  // namespace
