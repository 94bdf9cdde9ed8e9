#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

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
    EXPECT_STREQ(orvane::dtype_storage_name(c.dtype), c.name);
  }
}

orvane::TensorValue scalar_tensor(float x) {
  auto storage = std::make_shared<orvane::Storage>();
  storage->dtype = DType::Float32;
  storage->bytes.assign(reinterpret_cast<const char*>(&x), 4);
  orvane::TensorValue t;
  t.storage = storage;
  return t;
}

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
    EXPECT_EQ(orvane::key_equal(cases[i].b, cases[i].a), cases[i].equal) << i;
  }

  Dict d1, d2;
  d1.set("a", 1);
  d1.set("b", 2);
  d2.set("b", 2.0);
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
  ASSERT_EQ(d.size(), 3u);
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
  EXPECT_EQ(d.find(std::string_view("1"))->as<int64_t>(), 7);
  const Dict& cd = d;
  EXPECT_NE(cd.find(Value(true)), nullptr);
}

}  // namespace
