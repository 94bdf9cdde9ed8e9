/*
 * Checks the helpers that view a Value as a sequence: sequence_items answers a non-sequence with a
 * null pointer, require_sequence with a TypeError, and texts_of_sequence with an empty optional.
 * The first two run over the same table from cases(), where a negative size selects the refusal
 * branch. A str or bytes counts as a non-sequence there, although it has a length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/value.h"
#include "common/value_sequence.h"
#include "common/value_texts.h"

namespace {

using orvane::Bytes;
using orvane::Dict;
using orvane::List;
using orvane::Tuple;
using orvane::Value;

// size -1: not a sequence.
struct Case {
  const char* name;
  Value v;
  int size;
};

std::vector<Case> cases() {
  Dict d;
  d.set(Value("a"), Value(1));
  return {
      {"list", Value(List{{Value(1), Value("two"), Value(3.0)}}), 3},
      {"tuple", Value(Tuple{{Value("x"), Value(List{})}}), 2},
      {"empty list", Value(List{}), 0},
      {"empty tuple", Value(Tuple{}), 0},
      {"dict", Value(d), -1},
      {"str", Value("ab"), -1},
      {"bytes", Value(Bytes{"ab"}), -1},
      {"int", Value(7), -1},
      {"None", Value(), -1},
  };
}

TEST(ValueSequence, ItemsOfListsAndTuplesOnly) {
  // The vector returned by cases() lives until the loop ends, so the addresses compared below stay
  // valid.
  for (const Case& c : cases()) {
    const std::vector<Value>* items = orvane::sequence_items(c.v);
    if (c.size < 0) {
      EXPECT_EQ(items, nullptr) << c.name;
      continue;
    }
    // Fatal, unlike the EXPECTs, because the next lines dereference items.
    ASSERT_NE(items, nullptr) << c.name;
    ASSERT_EQ(items->size(), static_cast<size_t>(c.size)) << c.name;
    // The very items stored, not a copy: callers keep references into them.
    const auto& stored = c.v.is<List>() ? c.v.as<List>().items : c.v.as<Tuple>().items;
    EXPECT_EQ(items, &stored) << c.name;
  }
}

TEST(ValueSequence, RequireSequenceNamesTheTypeFound) {
  for (const Case& c : cases()) {
    if (c.size >= 0) {
      EXPECT_EQ(orvane::require_sequence(c.v, "unused ").size(), static_cast<size_t>(c.size)) << c.name;
      continue;
    }
    try {
      orvane::require_sequence(c.v, "class names must be a list, not ");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const orvane::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("class names must be a list, not ") + c.v.type_name())
          << c.name;
    }
  }
}

TEST(ValueSequence, TextsOfSequenceUseTheHostStr) {
  const auto texts = orvane::texts_of_sequence(Value(Tuple{{Value("cat"), Value(2), Value(true)}}));
  ASSERT_TRUE(texts.has_value());
  // The texts are those of str, not repr: "cat" carries no quotes, and true becomes "True",
  // neither "1" nor "true".
  EXPECT_EQ(*texts, (std::vector<std::string>{"cat", "2", "True"}));
  // A str is not taken apart into "c", "a", "t".
  EXPECT_FALSE(orvane::texts_of_sequence(Value("cat")).has_value());
}

}  // namespace
