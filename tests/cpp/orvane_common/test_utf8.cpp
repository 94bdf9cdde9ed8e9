// UTF-8 encoding of code points at each length boundary, and a lone surrogate.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "common/utf8.h"

namespace {

TEST(Utf8, AppendsEachLength) {
  struct Case {
    uint32_t cp;
    const char* want;
  };
  // The rows sit on both sides of each change of length: 0x7F takes one byte and 0x80 two, 0x7FF
  // two and 0x800 three, 0xFFFF three and 0x10000 four. 0x10FFFF is the highest code point there
  // is.
  const Case cases[] = {
      {0x41, "A"},          {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},  // a lone surrogate keeps its own three-byte form
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the bytes are added after what is there, not
    // written over it.
    std::string out = "x";
    orvane::append_utf8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.want) << std::hex << c.cp;
  }
}

}  // namespace

namespace {

namespace u8 = orvane::utf8;

// Expected values captured from the host's codec: the strict decoder's error
// text, the errors="replace" result and len() of the text as the bindings
// hand it to the host (common/utf8.h).
TEST(Utf8, DecodeErrorsReplacementAndLength) {
  struct Case {
    std::string bytes;
    const char* error;  // "" when valid
    std::string replaced;
    // Counted apart from the replacement: a cut-off sequence counts one for each byte, so E2 82
    // then x has length 3 though its replaced text holds two characters.
    size_t length;
  };
  const std::string R = "\xEF\xBF\xBD";
  // A message names one byte or a range, by how many bytes made a good start before the fault. E2
  // 82 then x blames 0-1; ED A0 80 blames byte 0 alone, because A0 may not follow ED under strict
  // rules, and each of its three bytes then gets its own mark.
  const Case cases[] = {
      {"", "", "", 0},
      {"abc", "", "abc", 3},
      {"\xC3\xA9t\xF0\x9F\x98\x80", "", "\xC3\xA9t\xF0\x9F\x98\x80", 3},
      {"\xFF", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", R, 1},
      {"a\xC3", "'utf-8' codec can't decode byte 0xc3 in position 1: unexpected end of data", "a" + R, 2},
      {"\xE2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data", R, 2},
      {"\xE2\x82x", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte", R + "x", 3},
      {"\xE2x", "'utf-8' codec can't decode byte 0xe2 in position 0: invalid continuation byte", R + "x", 2},
      // A lone surrogate's own form: one character of a text (U+D800).
      {"\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte", R + R + R, 1},
      {"\xE0\x80\x80", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte", R + R + R, 3},
      {"\xF0\x9F\x98", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data", R, 3},
      {"\xF4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte",
       R + R + R + R, 4},
      {"\xC0\xAF", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte", R + R, 2},
      {"\xF0\x9F\x98\x80z\x80", "'utf-8' codec can't decode byte 0x80 in position 5: invalid start byte",
       "\xF0\x9F\x98\x80z" + R, 3},
      {"\xF0\x9Fx", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte", R + "x", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto err = u8::first_error(c.bytes);
    if (*c.error) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(u8::error_message(c.bytes, *err), c.error);
      EXPECT_FALSE(u8::valid(c.bytes));
      // Reaching ADD_FAILURE means check() returned for bad bytes; its exception must carry the
      // same text as error_message().
      try {
        u8::check(c.bytes);
        ADD_FAILURE() << "no error";
      } catch (const orvane::ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_FALSE(err.has_value());
      EXPECT_NO_THROW(u8::check(c.bytes));
    }
    EXPECT_EQ(u8::decode_replace(c.bytes), c.replaced);
    EXPECT_EQ(u8::count_code_points(c.bytes), c.length);
  }
}

TEST(Utf8, SurrogatePassAcceptsOnlyEncodedSurrogates) {
  EXPECT_FALSE(u8::valid("\xED\xA0\x80"));
  EXPECT_TRUE(u8::valid("\xED\xA0\x80", true));
  // The literal is split because b is a hex digit: joined, it would be read as part of the escape
  // before it.
  EXPECT_TRUE(u8::valid("a\xED\xBF\xBF" "b", true));
  for (const char* bad : {"\xED\xA0", "\xC0\x80", "\xF4\x90\x80\x80", "\xFF"}) EXPECT_FALSE(u8::valid(bad, true)) << bad;
}

// A byte that starts no sequence comes back as 0xDC00 plus its value, here 0xFF as 0xDCFF, with
// length 1, so the walk still moves on.
TEST(Utf8, CharAtDecodesAndEscapesBadBytes) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  const std::pair<uint32_t, size_t> want[] = {{'a', 1}, {0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}, {0xDCFF, 1}};
  size_t i = 0;
  for (const auto& [cp, len] : want) {
    auto c = u8::char_at(s, i);
    EXPECT_EQ(c.cp, cp);
    EXPECT_EQ(c.len, len);
    i += c.len;
  }
  // The lengths 1 + 2 + 3 + 4 + 1 cover the 11 bytes exactly.
  EXPECT_EQ(i, s.size());
}

}  // namespace
