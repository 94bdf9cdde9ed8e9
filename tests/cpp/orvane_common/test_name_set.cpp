// NameSet: which insert reports a name as seen before, for names kept in
// place (the first few) and names in the hashed table, and across the move
// from one to the other and the table's growth.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/name_set.h"

namespace {

using orvane::NameSet;

std::vector<std::string> names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("a" + std::to_string(i));
  return out;
}

// Inserts `seq` in order; the indices of the inserts that returned false.
std::vector<size_t> repeats(const std::vector<std::string>& seq) {
  NameSet set;
  std::vector<size_t> out;
  for (size_t i = 0; i < seq.size(); ++i)
    if (!set.insert(seq[i])) out.push_back(i);
  return out;
}

TEST(NameSet, ReportsEachRepeatWhereverTheNamesStand) {
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> seq;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one", {"x"}, {}},
      {"next to each other", {"x", "x"}, {1}},
      {"prefixes and the empty name are names of their own", {"a", "ab", "", "abc", "b", "", "ab"}, {5, 6}},
      {"fifteen, then the first again", join(names(0, 15), {"a0"}), {15}},
      {"sixteen, then the first again", join(names(0, 16), {"a0"}), {16}},
      {"seventeen, then the first again", join(names(0, 17), {"a0"}), {17}},
      {"a repeat of the 16th as the 17th name", join(names(0, 16), {"a15", "a16"}), {16}},
      {"many distinct", names(0, 5000), {}},
      {"many, each twice", join(names(0, 3000), names(0, 3000)), [] {
         std::vector<size_t> w;
         for (size_t i = 3000; i < 6000; ++i) w.push_back(i);
         return w;
       }()},
      {"far apart, past several growths", join(join(names(0, 1000), {"a999", "a0", "b0"}), {"b0"}), {1000, 1001, 1003}},
  };
  for (const auto& c : cases) EXPECT_EQ(repeats(c.seq), c.want) << c.what;
}

TEST(NameSet, ComparesBytesNotPointers) {
  // Equal names from different places, and names holding NUL bytes.
  const std::string text = "id id";
  NameSet set;
  EXPECT_TRUE(set.insert(std::string_view(text).substr(0, 2)));
  EXPECT_FALSE(set.insert(std::string_view(text).substr(3, 2)));
  const std::string nul1("x\0y", 3), nul2("x\0z", 3), nul3("x\0y", 3);
  EXPECT_TRUE(set.insert(nul1));
  EXPECT_TRUE(set.insert(nul2));
  EXPECT_FALSE(set.insert(nul3));
  EXPECT_EQ(set.size(), 3u);
  // The same past the few kept in place.
  std::vector<std::string> many = names(0, 40);
  for (const auto& n : many) EXPECT_TRUE(set.insert(n));
  EXPECT_FALSE(set.insert(std::string("a3")));
  EXPECT_FALSE(set.insert(nul3));
  EXPECT_TRUE(set.insert(std::string("x\0", 2)));
  EXPECT_EQ(set.size(), 44u);
}

}  // namespace
