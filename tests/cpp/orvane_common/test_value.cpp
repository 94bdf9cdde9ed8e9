/*
 * Checks the dynamic value type and the insertion-ordered dict built on it: dtype tables, type
 * names and truth, key equality, hashing and lookups. Key equality is the base of the rest, since
 * a dict must find, replace or append by it and equal keys must hash alike. The dict is run side
 * by side with a plain list that is scanned from the front, and the two must agree after the same
 * calls. One list of awkward keys feeds both that comparison and the hash check. The dict's items
 * can also be changed directly, so lookups are tested after appends, shrinking, copies and moves
 * that bypass set().
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/hash.h"
#include "common/pytext.h"
#include "common/value.h"

namespace {

using orvane::Bytes;
using orvane::Dict;
using orvane::DType;
using orvane::List;
using orvane::NoneValue;
using orvane::Tuple;
using orvane::Value;

TEST(Value, DtypeSizesAndStorageNames) {
  struct Case {
    DType dtype;
    size_t size;
    const char* name;
  };
  const Case cases[] = {
      {DType::Float32, 4, "FloatStorage"}, {DType::Float64, 8, "DoubleStorage"},
      {DType::Float16, 2, "HalfStorage"},  {DType::BFloat16, 2, "BFloat16Storage"},
      {DType::Int64, 8, "LongStorage"},    {DType::Int32, 4, "IntStorage"},
      {DType::Int16, 2, "ShortStorage"},   {DType::Int8, 1, "CharStorage"},
      {DType::UInt8, 1, "ByteStorage"},    {DType::Bool, 1, "BoolStorage"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvane::dtype_size(c.dtype), c.size) << c.name;
    // Compares the characters of the two names, not their pointers.
    EXPECT_STREQ(orvane::dtype_storage_name(c.dtype), c.name);
  }
}

// Copies the four raw bytes of `x` into a new Float32 storage and leaves the shape as a fresh
// TensorValue has it. Copies of the result share that storage, while a second call makes another;
// the identity check in the key equality test needs both.
orvane::TensorValue scalar_tensor(float x) {
  auto storage = std::make_shared<orvane::Storage>();
  storage->dtype = DType::Float32;
  storage->bytes.assign(reinterpret_cast<const char*>(&x), 4);
  orvane::TensorValue t;
  t.storage = storage;
  return t;
}

// numel() is the product of the shape: 2 * 3 * 4 = 24, an empty shape gives the empty product 1,
// and one zero dimension makes it 0.
TEST(Value, NumelTypeNameAndTruth) {
  orvane::TensorValue t;
  t.shape = {2, 3, 4};
  EXPECT_EQ(t.numel(), 24);
  t.shape = {};
  EXPECT_EQ(t.numel(), 1);
  t.shape = {0, 5};
  EXPECT_EQ(t.numel(), 0);

  struct Case {
    Value v;
    const char* type;
    bool truthy;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Containers and texts are true by length, not content: the text "false", one zero byte and a
  // list holding only None are all true. Numbers are false only at zero, of either sign, so NaN is
  // true. The tensors here hold one element and take its truth.
  const std::vector<Case> cases = {
      {Value(), "NoneType", false},
      {Value(false), "bool", false},
      {Value(true), "bool", true},
      {Value(0), "int", false},
      {Value(-3), "int", true},
      {Value(0.0), "float", false},
      {Value(-0.0), "float", false},
      {Value(nan), "float", true},
      {Value(""), "str", false},
      {Value("false"), "str", true},
      {Value(Bytes{}), "bytes", false},
      {Value(Bytes{std::string(1, '\0')}), "bytes", true},
      {Value(List{}), "list", false},
      {Value(List{{Value()}}), "list", true},
      {Value(Tuple{}), "tuple", false},
      {Value(Dict{}), "dict", false},
      {Value(scalar_tensor(0.0f)), "Tensor", false},
      {Value(scalar_tensor(2.5f)), "Tensor", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_STREQ(cases[i].v.type_name(), cases[i].type) << i;
    EXPECT_EQ(cases[i].v.truthy(), cases[i].truthy) << i;
  }
}

TEST(Value, KeyEqualityFollowsTheHost) {
  struct Case {
    Value a, b;
    bool equal;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 9007199254740993 is 2^53 + 1, which a double can't hold: converting it would round to 2^53 and
  // tie the pair wrongly. The largest int64 would likewise round up to 2^63, the float beside it.
  const std::vector<Case> cases = {
      {Value(1), Value(1.0), true},
      {Value(true), Value(1), true},
      {Value(true), Value(1.0), true},
      {Value(false), Value(0.0), true},
      {Value(0.0), Value(-0.0), true},
      {Value(2), Value(2.5), false},
      {Value(nan), Value(nan), false},
      {Value(int64_t{9007199254740993}), Value(9007199254740992.0), false},  // exact, not rounded
      {Value(std::numeric_limits<int64_t>::max()), Value(9223372036854775808.0), false},
      {Value("a"), Value("a"), true},
      {Value("a"), Value(Bytes{"a"}), false},
      {Value("1"), Value(1), false},
      {Value(), Value(), true},
      {Value(), Value(0), false},
      {Value(Tuple{{Value(1), Value("x")}}), Value(Tuple{{Value(1.0), Value("x")}}), true},
      {Value(Tuple{{Value(1)}}), Value(List{{Value(1)}}), false},
      {Value(List{{Value(1), Value(2)}}), Value(List{{Value(1)}}), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(orvane::key_equal(cases[i].a, cases[i].b), cases[i].equal) << i;
    // Asked both ways round, since the two sides may be of different kinds and the answer must not
    // depend on which comes first.
    EXPECT_EQ(orvane::key_equal(cases[i].b, cases[i].a), cases[i].equal) << i;
  }

  Dict d1, d2;
  d1.set("a", 1);
  d1.set("b", 2);
  d2.set("b", 2.0);
  // Values inside dicts are compared across kinds too: 2.0 matches 2 and true matches 1.
  d2.set("a", true);
  EXPECT_TRUE(orvane::key_equal(Value(d1), Value(d2)));  // order does not matter
  d2.set("a", 5);
  EXPECT_FALSE(orvane::key_equal(Value(d1), Value(d2)));

  auto t = scalar_tensor(1.0f);
  auto u = scalar_tensor(1.0f);
  EXPECT_TRUE(orvane::key_equal(Value(t), Value(t)));
  EXPECT_FALSE(orvane::key_equal(Value(t), Value(u)));  // identity, not contents
}

TEST(Value, DictFindAndSetUseHostKeyEquality) {
  Dict d;
  d.set(1, "int");
  d.set(1.0, "float");  // the same key: replaces the value, keeps key 1
  d.set(true, "bool");
  d.set("1", "text");
  d.set(Value(Tuple{{Value(1), Value(2)}}), "pair");
  // Five calls leave three items: 1, 1.0 and true are one key, while the text "1" and the tuple
  // stay apart.
  ASSERT_EQ(d.size(), 3u);
  // Replacing a value never replaces the key, so the first one set, the integer, is still there.
  EXPECT_TRUE(d.items[0].first.is<int64_t>());
  EXPECT_EQ(d.items[0].second.as<std::string>(), "bool");
  EXPECT_EQ(d.find(Value(1.0))->as<std::string>(), "bool");
  EXPECT_EQ(d.find("1")->as<std::string>(), "text");
  EXPECT_EQ(d.find(Value(Tuple{{Value(1.0), Value(2)}}))->as<std::string>(), "pair");
  EXPECT_EQ(d.find("2"), nullptr);
  EXPECT_EQ(d.find(Value(2)), nullptr);
  EXPECT_TRUE(d.contains("1"));
  EXPECT_FALSE(d.contains("x"));

  *d.find("1") = Value(7);
  // Looks up by bare text and sees the value just written through the pointer find() gave.
  EXPECT_EQ(d.find(std::string_view("1"))->as<int64_t>(), 7);
  const Dict& cd = d;
  EXPECT_NE(cd.find(Value(true)), nullptr);
}

// The dict before its index: every set() a scan for the first equal key,
// replacing that item's value or appending.
void scanning_set(std::vector<std::pair<Value, Value>>& items, const Value& key, const Value& value) {
  // NaN equals nothing, itself included, so setting it falls through to the append each time, just
  // as the dict must do.
  for (auto& item : items) {
    if (orvane::key_equal(item.first, key)) {
      item.second = value;
      return;
    }
  }
  items.emplace_back(key, value);
}

// The pointer leads into `items` and holds only until that vector next changes; null means no
// equal key.
const Value* scanning_find(const std::vector<std::pair<Value, Value>>& items, const Value& key) {
  for (const auto& item : items) {
    if (orvane::key_equal(item.first, key)) return &item.second;
  }
  return nullptr;
}

// Keys that key_equal ties across kinds and those it keeps apart, many more
// than a dict scans without its index.
std::vector<Value> mixed_keys() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Value> keys = {
      Value(1), Value(1.0), Value(true), Value(0), Value(-0.0), Value(false), Value(0.5), Value(nan), Value(nan),
      Value("1"), Value(Bytes{"1"}), Value(""), Value(Bytes{}), Value(), Value(Tuple{}), Value(Tuple{{Value(1)}}),
      Value(Tuple{{Value(1.0)}}), Value(Tuple{{Value(true), Value("x")}}), Value(Tuple{{Value(nan)}}),
      Value(int64_t{9007199254740993}), Value(9007199254740992.0), Value(int64_t{9007199254740992}),
      // Integral floats near the ends of the 64-bit range equal those integers.
      Value(9223372036854774784.0), Value(int64_t{9223372036854774784}), Value(-9223372036854775808.0),
      Value(std::numeric_limits<int64_t>::min()), Value(9223372036854775808.0),
      Value(std::numeric_limits<int64_t>::max()), Value(std::numeric_limits<double>::infinity()),
  };
  // Adds k0 to k39 and the integers 0, 3, up to 117. Of these only 0 ties with a key listed above,
  // so most of the additions are new items.
  for (int i = 0; i < 40; ++i) {
    keys.emplace_back("k" + std::to_string(i));
    keys.emplace_back(i * 3);
  }
  return keys;
}

TEST(Value, DictSetAndFindAgreeWithScanning) {
  const std::vector<Value> keys = mixed_keys();
  // Orders: as listed, reversed, interleaved with repeats of earlier keys.
  std::vector<std::vector<size_t>> orders(3);
  // In the third order the extra index is at most i, so it repeats a key already set: i = 4 gives
  // 28 % 5 = 3.
  for (size_t i = 0; i < keys.size(); ++i) {
    orders[0].push_back(i);
    orders[1].push_back(keys.size() - 1 - i);
    orders[2].push_back(i);
    orders[2].push_back((i * 7) % (i + 1));
  }
  for (size_t o = 0; o < orders.size(); ++o) {
    Dict d;
    std::vector<std::pair<Value, Value>> want;
    // Each set() stores a different number, so a value left over from an earlier call would show.
    int step = 0;
    for (size_t k : orders[o]) {
      d.set(keys[k], Value(step));
      scanning_set(want, keys[k], Value(step));
      ++step;
      // Must stop the test on a mismatch: the loop below indexes both sequences by the size of
      // one.
      ASSERT_EQ(d.size(), want.size()) << "order " << o << " step " << step;
    }
    // Keys are compared by their repr text because key_equal can't serve here: it ties 1, 1.0 and
    // true, and says no for NaN even against itself.
    for (size_t i = 0; i < want.size(); ++i) {
      // The first key object stays, of its own kind, with the last value.
      EXPECT_EQ(orvane::pytext::repr(d.items[i].first), orvane::pytext::repr(want[i].first)) << o << " " << i;
      EXPECT_EQ(d.items[i].second.as<int64_t>(), want[i].second.as<int64_t>()) << o << " " << i;
    }
    const Dict& cd = d;
    for (size_t k = 0; k < keys.size(); ++k) {
      const Value* got = cd.find(keys[k]);
      const Value* expect = scanning_find(want, keys[k]);
      // Both are null for NaN and for the tuple holding it, though those keys were set.
      ASSERT_EQ(got == nullptr, expect == nullptr) << o << " key " << k;
      if (got) {
        EXPECT_EQ(got->as<int64_t>(), expect->as<int64_t>()) << o << " key " << k;
      }
      // Every text key was set, so the lookup by bare text must succeed and reach the very same
      // item.
      if (auto s = keys[k].get_if<std::string>()) {
        const Value* by_text = cd.find(std::string_view(*s));
        ASSERT_NE(by_text, nullptr) << o << " key " << k;
        EXPECT_EQ(by_text, got);
      }
    }
    EXPECT_EQ(cd.find("absent"), nullptr);
    EXPECT_EQ(cd.find(Value(Tuple{{Value(2)}})), nullptr);
  }
}

TEST(Value, DictLookupsFollowDirectChangesToItems) {
  Dict d;
  for (int i = 0; i < 40; ++i) d.set("k" + std::to_string(i), i);
  // Appended past set(): found, and set() replaces it rather than adding.
  d.items.emplace_back(Value("extra"), Value(100));
  ASSERT_NE(d.find("extra"), nullptr);
  EXPECT_EQ(d.find(Value("extra"))->as<int64_t>(), 100);
  d.set("extra", 101);
  EXPECT_EQ(d.size(), 41u);
  EXPECT_EQ(d.items.back().second.as<int64_t>(), 101);
  // An appended repeat of a key stays behind the first one.
  d.items.emplace_back(Value("k3"), Value(-1));
  // The list now holds k3 twice, at index 3 and at the end. find() and set() both take the first,
  // so the last keeps its -1.
  EXPECT_EQ(d.find("k3")->as<int64_t>(), 3);
  d.set("k3", 33);
  EXPECT_EQ(d.items[3].second.as<int64_t>(), 33);
  EXPECT_EQ(d.items.back().second.as<int64_t>(), -1);
  // Shrunk: the removed keys are gone, and come back at the end when set.
  d.items.resize(20);
  // resize(20) kept k0 to k19, so anything remembered about the later positions must no longer
  // count.
  EXPECT_EQ(d.find("k30"), nullptr);
  EXPECT_EQ(d.find("extra"), nullptr);
  d.set("k30", 30);
  EXPECT_EQ(d.size(), 21u);
  EXPECT_EQ(d.items.back().first.as<std::string>(), "k30");
  // Reallocated by many direct appends.
  for (int i = 0; i < 1000; ++i) d.items.emplace_back(Value(i), Value(i));
  EXPECT_EQ(d.find(Value(999.0))->as<int64_t>(), 999);
  d.set(true, "one");
  // 21 items plus 1000 appended make 1021; setting true replaces the value of the integer key 1
  // and adds nothing.
  EXPECT_EQ(d.size(), 1021u);
  EXPECT_EQ(d.find(Value(1))->as<std::string>(), "one");
  // Values changed in place are seen.
  *d.find("k5") = Value("five");
  EXPECT_EQ(d.find(Value("k5"))->as<std::string>(), "five");
}

// Keys no lookup finds (NaN, tuples holding one) are each their own item;
// keys holding dicts match whatever the dicts' order.
TEST(Value, DictKeysHoldingNaNOrDicts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Dict d;
  for (int i = 0; i < 50; ++i) d.set(nan, i);
  for (int i = 0; i < 50; ++i) d.set(Value(Tuple{{Value(1), Value(nan)}}), i);
  // 50 NaN keys and 50 tuples holding one: no set() found an earlier equal key, so each call
  // appended.
  EXPECT_EQ(d.size(), 100u);
  EXPECT_EQ(d.find(Value(nan)), nullptr);
  EXPECT_EQ(d.find(Value(Tuple{{Value(1), Value(nan)}})), nullptr);

  // Wraps the dict {a, b} in a tuple, so equality and hashing have to reach two levels down.
  auto dict_key = [](int a, int b) {
    Dict inner;
    inner.set("a", a);
    inner.set("b", b);
    return Value(Tuple{{Value(inner)}});
  };
  Dict e;
  for (int i = 0; i < 40; ++i) e.set(dict_key(i, i), i);
  Dict reordered;
  reordered.set("b", 3.0);
  reordered.set("a", 3);
  e.set(Value(Tuple{{Value(reordered)}}), "three");
  // The reordered key equals dict_key(3, 3) despite its order and its 3.0, so it replaced item 3
  // and the size stays 40.
  EXPECT_EQ(e.size(), 40u);
  EXPECT_EQ(e.items[3].second.as<std::string>(), "three");
  EXPECT_EQ(e.find(dict_key(3, 3))->as<std::string>(), "three");
  EXPECT_EQ(e.find(dict_key(3, 4)), nullptr);
}

TEST(Value, DictCopiesAndMovesKeepTheirKeys) {
  Dict d;
  for (int i = 0; i < 40; ++i) d.set(i, i);
  Dict copy = d;
  copy.set(5, "copy");
  copy.set(40, 40);
  // Changes to the copy, both a replaced value and a new key, must not reach the source.
  EXPECT_EQ(d.find(Value(5))->as<int64_t>(), 5);
  EXPECT_EQ(d.find(Value(40)), nullptr);
  EXPECT_EQ(copy.find(Value(5.0))->as<std::string>(), "copy");
  EXPECT_EQ(copy.size(), 41u);

  Dict moved = std::move(copy);
  EXPECT_EQ(moved.find(Value(40))->as<int64_t>(), 40);
  moved.set(41, 41);
  // The copy had 41 items; after the move, set() must still append correctly to what was taken
  // over.
  EXPECT_EQ(moved.size(), 42u);

  Dict small;
  small.set("only", 1);
  small = d;  // the copy's own items, nothing of its earlier keys
  EXPECT_EQ(small.find("only"), nullptr);
  // 0.0 equals the integer key 0 copied from `d`, so this replaces the first item and the size
  // stays 40.
  small.set(0.0, "zero");
  EXPECT_EQ(small.items[0].second.as<std::string>(), "zero");
  EXPECT_EQ(small.size(), 40u);
  // Assigning over a filled dict must drop its old state: 5 now gives "copy", not the 5 that `d`
  // held.
  d = std::move(moved);
  EXPECT_EQ(d.size(), 42u);
  EXPECT_EQ(d.find(Value(41))->as<int64_t>(), 41);
  EXPECT_EQ(d.find(Value(5))->as<std::string>(), "copy");

  // Dicts as values compare equal whichever of them is indexed.
  Dict a, b;
  // `a` is built by set() and `b` by direct appends, in reverse and with float keys, yet the two
  // must be equal.
  for (int i = 0; i < 40; ++i) a.set(i, i);
  for (int i = 39; i >= 0; --i) b.items.emplace_back(Value(static_cast<double>(i)), Value(i));
  EXPECT_TRUE(orvane::key_equal(Value(a), Value(b)));
  // Finds the float key 7.0 and makes its value 8 against 7 in `a`, which is enough to part them.
  b.set(7, 8);
  EXPECT_FALSE(orvane::key_equal(Value(a), Value(b)));
}

// A lookup by hash would miss an equal key whose hash differed, so 1, 1.0 and true must share one.
// The converse isn't asked: unequal keys may collide.
TEST(Value, EqualKeysHashAlike) {
  const std::vector<Value> keys = mixed_keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      if (orvane::key_equal(keys[i], keys[j])) {
        EXPECT_EQ(orvane::hash_value(keys[i]), orvane::hash_value(keys[j])) << i << " " << j;
      }
    }
    // A text hashes as its plain bytes do, so its hash can be had from the characters alone,
    // without a Value.
    if (auto s = keys[i].get_if<std::string>()) {
      EXPECT_EQ(orvane::hash_value(keys[i]), orvane::hash::bytes(*s));
    }
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaNs of either sign hash alike even though they are never equal.
  EXPECT_EQ(orvane::hash_value(Value(nan)), orvane::hash_value(Value(-nan)));
  Dict x, y;
  x.set("a", 1);
  x.set("b", 2);
  y.set("b", 2);
  y.set("a", 1);
  // Dicts compare equal in any order, so the hash must not depend on the order of insertion.
  EXPECT_EQ(orvane::hash_value(Value(x)), orvane::hash_value(Value(y)));
}

}  // namespace
