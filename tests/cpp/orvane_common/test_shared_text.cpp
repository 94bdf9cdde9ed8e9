// SharedText: copies share one text object; texts compare by their bytes
// whatever object holds them; the empty text holds no object.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "common/shared_text.h"

namespace orvane {
namespace {

TEST(SharedText, CopiesShareOneObject) {
  const SharedText a(std::string(1 << 20, 'x'));
  const SharedText b = a;
  SharedText c;
  c = b;
  EXPECT_NE(a.identity(), nullptr);
  EXPECT_EQ(b.identity(), a.identity());
  EXPECT_EQ(c.identity(), a.identity());
  EXPECT_EQ(c.data(), a.data());  // the bytes themselves, not a copy
  EXPECT_EQ(c.size(), size_t(1) << 20);
  // Reads as a const std::string, in place.
  const std::string& as_string = c;
  EXPECT_EQ(as_string.data(), a.data());
  EXPECT_EQ(std::string_view(c).data(), a.data());
}

TEST(SharedText, EqualTextsCompareEqualWhateverHoldsThem) {
  const SharedText cat("cat"), other_cat(std::string("cat")), dog("dog");
  EXPECT_NE(cat.identity(), other_cat.identity());
  EXPECT_EQ(cat, other_cat);
  EXPECT_NE(cat, dog);
  EXPECT_LT(cat, dog);
  EXPECT_EQ(cat, "cat");
  EXPECT_EQ(cat, std::string("cat"));
  EXPECT_EQ("cat", cat);
  EXPECT_EQ(std::string_view("cat"), cat);
  EXPECT_NE(cat, "ca");
  EXPECT_TRUE(cat < std::string_view("cb"));
  // A map keyed by text finds a text held by another object.
  std::map<std::string, int> ids = {{"cat", 1}};
  EXPECT_EQ(ids.find(other_cat)->second, 1);
}

TEST(SharedText, TheEmptyTextHoldsNoObject) {
  const SharedText cases[] = {SharedText(), SharedText(""), SharedText(std::string()),
                              SharedText(std::string_view())};
  for (const SharedText& t : cases) {
    EXPECT_EQ(t.identity(), nullptr);
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.str(), "");
    EXPECT_STREQ(t.c_str(), "");
    EXPECT_EQ(t, cases[0]);
  }
  EXPECT_LT(cases[0], SharedText("a"));
}

}  // namespace
}  // namespace orvane
