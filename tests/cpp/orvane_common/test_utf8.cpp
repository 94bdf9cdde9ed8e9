// UTF-8 encoding of code points at each length boundary, and a lone surrogate.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace {

TEST(Utf8, AppendsEachLength) {
  struct Case {
    uint32_t cp;
    const char* want;
  };
  const Case cases[] = {
      {0x41, "A"},          {0x7F, "\x7F"},         {0x80, "\xC2\x80"},         {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xED\xA0\x80"},  // a lone surrogate keeps its own three-byte form
  };
  for (const auto& c : cases) {
    std::string out = "x";
    orvane::append_utf8(out, c.cp);
    EXPECT_EQ(out, std::string("x") + c.want) << std::hex << c.cp;
  }
}

}  // namespace
