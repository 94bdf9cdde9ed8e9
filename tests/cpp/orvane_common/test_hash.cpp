// A name cut to fit the file system: whole characters kept, and a mark
// made of a hash that is the same in every process.
#include <gtest/gtest.h>

#include <string>

#include "common/hash.h"

namespace {

TEST(Hash, FitName) {
  const std::string long_name(300, 'a');
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    size_t max;
    size_t kept;  // bytes of `name` before the mark; npos: the name itself
  };
  const Case cases[] = {
      {"short.png", 255, std::string::npos},
      {std::string(255, 'a'), 255, std::string::npos},
      {std::string(256, 'a'), 255, 246},
      {long_name, 20, 11},
      {std::string(245, 'a') + e_acute + std::string(20, 'z'), 255, 245},  // a character is never cut
      {long_name, 9, 0},
      {long_name, 3, 0},  // no room: the mark alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string got = orvane::hash::fit_name(c.name, c.max);
    if (c.kept == std::string::npos) {
      EXPECT_EQ(got, c.name);
      continue;
    }
    ASSERT_EQ(got.size(), c.kept + 9);
    EXPECT_EQ(got.substr(0, c.kept), c.name.substr(0, c.kept));
    EXPECT_EQ(got[c.kept], '~');
    EXPECT_EQ(got.find_first_not_of("0123456789abcdef", c.kept + 1), std::string::npos);
    EXPECT_EQ(orvane::hash::fit_name(c.name, c.max), got);  // the same in every call
  }
  // Two names that differ only past the cut stay two.
  EXPECT_NE(orvane::hash::fit_name(long_name + "x", 255), orvane::hash::fit_name(long_name + "y", 255));
}

}  // namespace
