// The stable train/validation split.
#include <gtest/gtest.h>

#include <cmath>

#include "orvane_engine/orvane_data/splits.h"

namespace orvane::data {
namespace {

using Parts = std::pair<std::vector<std::string>, std::vector<std::string>>;

// Uses each string as its own name, so the tests can pass plain lists. The first part of the
// result is train, the second validation.
Parts split(const std::vector<std::string>& names, double ratio, int64_t seed = 42) {
  return stable_split(names, [](const std::string& s) { return s; }, ratio, seed);
}

TEST(CoreSplit, WorkedExample) {
  // Digest heads 4efe64ac4d7c8e09, 9fcd028898e713c7, f5875c0453f2f9c9.
  EXPECT_DOUBLE_EQ(_unit("a.jpg", int64_t(42)), double(0x4efe64ac4d7c8e09ULL) / 18446744073709551616.0);
  // The divisor is 2^64, so the first 64 bits of the digest become a fraction of the unit
  // interval.
  EXPECT_DOUBLE_EQ(_unit("b.jpg", int64_t(42)), double(0x9fcd028898e713c7ULL) / 18446744073709551616.0);
  EXPECT_DOUBLE_EQ(_unit("c.jpg", int64_t(42)), double(0xf5875c0453f2f9c9ULL) / 18446744073709551616.0);
  EXPECT_NEAR(_unit("a.jpg", int64_t(42)), 0.30857, 1e-5);
  // The values are about 0.309, 0.624 and 0.959, so none is below 0.2 and validation would be
  // empty. The repair then moves the smallest, a.jpg.
  auto [train, val] = split({"a.jpg", "b.jpg", "c.jpg"}, 0.2);
  EXPECT_EQ(train, (std::vector<std::string>{"b.jpg", "c.jpg"}));
  EXPECT_EQ(val, (std::vector<std::string>{"a.jpg"}));
  EXPECT_EQ(SPLIT_SCHEME, "name-sha1-v1");
}

TEST(CoreSplit, KeyNormalisation) {
  // An absolute path is cut to its file name, while a relative one keeps its folders with
  // backslashes turned into slashes. C:b.jpg has no slash after the drive and stays whole, and dot
  // segments are not resolved.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\b.jpg", "a/b.jpg"},   {"a/b.jpg", "a/b.jpg"},        {"/data/x/b.jpg", "b.jpg"},
      {"C:\\x\\b.jpg", "b.jpg"}, {"c:/b.jpg", "b.jpg"},         {"C:b.jpg", "C:b.jpg"},
      {"A.jpg", "A.jpg"},        {"\\\\server\\s\\f.png", "f.png"}, {"./a/../b.jpg", "./a/../b.jpg"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(_split_key(name), key) << name;
  EXPECT_EQ(_unit(_split_key("a\\b.jpg"), int64_t(7)), _unit(_split_key("a/b.jpg"), int64_t(7)));
  EXPECT_NE(_unit("A.jpg", int64_t(7)), _unit("a.jpg", int64_t(7)));
  EXPECT_EQ(_unit("x", int64_t(-1)), _unit("x", std::string_view("-1")));
}

TEST(CoreSplit, SmallInputs) {
  EXPECT_EQ(split({}, 0.2), Parts({}, {}));
  // A single item goes to validation even at ratio 0, leaving train empty.
  EXPECT_EQ(split({"only.jpg"}, 0.0), Parts({}, {"only.jpg"}));
  int calls = 0;
  std::vector<int> one = {5};
  stable_split(one, [&](int) { ++calls; return std::string("x"); }, 0.5, 1);
  // With one item there is nothing to decide, so its name is never asked for.
  EXPECT_EQ(calls, 0);
}

TEST(CoreSplit, RepairMovesLargestToTrainWhenAllValidate) {
  // ratio 1: every unit value is below it; b.jpg (0.624) stays, c.jpg (0.959) moves.
  auto [train, val] = split({"b.jpg", "c.jpg"}, 1.0);
  EXPECT_EQ(train, std::vector<std::string>{"c.jpg"});
  EXPECT_EQ(val, std::vector<std::string>{"b.jpg"});
}

TEST(CoreSplit, RepairMovesAllItemsOfThePickedName) {
  auto [train, val] = split({"b.jpg", "a.jpg", "c.jpg", "/abs/a.jpg", "C:\\a.jpg"}, 0.0);
  // All three spellings share the key a.jpg and move together, in input order.
  EXPECT_EQ(val, (std::vector<std::string>{"a.jpg", "/abs/a.jpg", "C:\\a.jpg"}));
  EXPECT_EQ(train, (std::vector<std::string>{"b.jpg", "c.jpg"}));
}

TEST(CoreSplit, AllSameNameMovesOnlyTheFirst) {
  auto [train, val] = split({"a.jpg", "a.jpg", "a.jpg"}, 0.0);
  EXPECT_EQ(val.size(), 1u);
  EXPECT_EQ(train.size(), 2u);
  auto flags = split_flags({"a.jpg", "a.jpg", "a.jpg"}, 0.0, "42");
  // True marks validation. Moving every item of the name would empty train, so only the first
  // goes.
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false}));
}

TEST(CoreSplit, SideIndependentOfOrderAndNeighbours) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("img_" + std::to_string(i) + ".jpg");
  auto f1 = split_flags(names, 0.2, "42");
  std::vector<std::string> rev(names.rbegin(), names.rend());
  auto f2 = split_flags(rev, 0.2, "42");
  int n_val = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(f1[i], f2[names.size() - 1 - i]);
    n_val += f1[i];
  }
  // The expected count is 200 * 0.2 = 40; the bounds leave room for the spread of the hash.
  EXPECT_GT(n_val, 20);
  EXPECT_LT(n_val, 60);
  // Dropping items moves no other item.
  std::vector<std::string> fewer(names.begin() + 50, names.end());
  auto f3 = split_flags(fewer, 0.2, "42");
  // Item i of the shorter list was item i + 50 before.
  for (size_t i = 0; i < fewer.size(); ++i) EXPECT_EQ(f3[i], f1[i + 50]);
}

}  // namespace
}  // namespace orvane::data
