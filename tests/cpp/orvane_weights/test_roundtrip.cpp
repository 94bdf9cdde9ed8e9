// Writer and reader against each other: every dtype, views, shared storages,
// every plain value kind, the zip64 forms and files on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "weights/archive.h"
#include "weights/pickle.h"
#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

namespace {

Value round_trip(const Value& v) { return weights::load_bytes(weights::save_bytes(v)); }

Dict dict_of(std::vector<std::pair<Value, Value>> items, bool ordered = false) {
  Dict d;
  d.items = std::move(items);
  d.ordered_dict = ordered;
  return d;
}

}  // namespace

TEST(WeightsRoundTrip, PlainValues) {
  std::string all256;
  for (int i = 0; i < 256; ++i) all256.push_back(static_cast<char>(i));
  List ints;
  // One value of each integer encoding: BININT1, BININT2, BININT, LONG1 of every length.
  for (int64_t v : {int64_t{0}, int64_t{255}, int64_t{256}, int64_t{65535}, int64_t{65536}, int64_t{-1},
                    int64_t{-2147483648LL}, int64_t{2147483647LL}, int64_t{2147483648LL}, int64_t{-2147483649LL},
                    int64_t{1} << 40, -(int64_t{1} << 39), -(int64_t{1} << 40), std::numeric_limits<int64_t>::max(),
                    std::numeric_limits<int64_t>::min()})
    ints.items.emplace_back(v);
  List floats;
  for (double d : {0.0, -0.0, 1.5, -1e300, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), 5e-324})
    floats.items.emplace_back(d);
  Tuple big_tuple;
  for (int i = 0; i < 5; ++i) big_tuple.items.emplace_back(i);
  List long_list;  // more than one batch of 1000
  for (int i = 0; i < 2500; ++i) long_list.items.emplace_back(i);
  Dict long_dict;
  for (int i = 0; i < 1001; ++i) long_dict.items.emplace_back(Value(std::to_string(i)), Value(i));

  Value v = dict_of({
      {Value("none"), Value()},
      {Value("bools"), Value(List{{Value(true), Value(false)}})},
      {Value("ints"), Value(ints)},
      {Value("floats"), Value(floats)},
      {Value("text"), Value("héllo — ✓ \xF0\x9F\x98\x80")},
      {Value("empty text"), Value("")},
      {Value("bytes"), Value(Bytes{all256})},
      {Value("empty bytes"), Value(Bytes{})},
      {Value("tuples"), Value(List{{Value(Tuple{}), Value(Tuple{{Value(1)}}), Value(Tuple{{Value(1), Value(2)}}),
                                    Value(Tuple{{Value(1), Value(2), Value(3)}}), Value(big_tuple)}})},
      {Value("long list"), Value(long_list)},
      {Value("long dict"), Value(long_dict)},
      {Value(7), Value("int key")},
      {Value("nested"), Value(dict_of({{Value("od"), Value(dict_of({{Value("b"), Value(1)}, {Value("a"), Value(2)}}, true))},
                                        {Value("empty od"), Value(dict_of({}, true))},
                                        {Value("empty"), Value(dict_of({}))}}))},
  });
  Value back = round_trip(v);
  EXPECT_EQ(diff(v, back), "");
}

TEST(WeightsRoundTrip, EveryDtype) {
  struct Case {
    DType dtype;
    std::string raw;
  };
  std::vector<Case> cases;
  for (const auto& info : weights::kDTypes) {
    std::string raw;
    for (size_t i = 0; i < 6 * dtype_size(info.dtype); ++i) raw.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    if (info.dtype == DType::Bool)
      for (auto& c : raw) c = static_cast<char>(c & 1);
    cases.push_back({info.dtype, raw});
  }
  for (const auto& c : cases) {
    auto s = std::make_shared<Storage>();
    s->dtype = c.dtype;
    s->bytes = c.raw;
    TensorValue t = contiguous(s, {2, 3});
    t.requires_grad = c.dtype == DType::Float32;
    Value back = round_trip(Value(dict_of({{Value("t"), Value(t)}})));
    SCOPED_TRACE(dtype_storage_name(c.dtype));
    EXPECT_EQ(diff(Value(t), back.as<Dict>().items[0].second), "");
    EXPECT_EQ(back.as<Dict>().items[0].second.as<TensorValue>().storage->bytes, c.raw);
  }
}

TEST(WeightsRoundTrip, ViewsAndSharedStorage) {
  auto s = storage_of<float>(DType::Float32, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  TensorValue base = contiguous(s, {3, 4});
  TensorValue transposed = view(s, 0, {4, 3}, {1, 4});
  TensorValue column = view(s, 2, {3}, {4});
  TensorValue scalar = view(s, 5, {}, {});
  TensorValue empty = view(s, 12, {0, 4}, {4, 1});
  TensorValue broadcast = view(s, 1, {3, 2}, {0, 1});
  auto other = storage_of<int64_t>(DType::Int64, {1, 2});
  TensorValue param = contiguous(other, {2});
  param.is_parameter = true;
  param.requires_grad = true;
  Value v = Value(List{{Value(base), Value(transposed), Value(column), Value(scalar), Value(empty), Value(broadcast),
                        Value(param)}});
  Value back = round_trip(v);
  ASSERT_EQ(diff(v, back), "");
  const auto& items = back.as<List>().items;
  // One storage shared by every view, as in the file; offsets and strides kept.
  auto st = items[0].as<TensorValue>().storage;
  for (int i = 1; i < 6; ++i) EXPECT_EQ(items[i].as<TensorValue>().storage.get(), st.get()) << i;
  EXPECT_NE(items[6].as<TensorValue>().storage.get(), st.get());
  EXPECT_EQ(items[1].as<TensorValue>().stride, (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(items[2].as<TensorValue>().offset, 2);
  EXPECT_EQ(st->bytes.size(), 12 * sizeof(float));
}

TEST(WeightsRoundTrip, ArchiveLayoutIsTorchs) {
  auto s = storage_of<float>(DType::Float32, {1, 2, 3});
  List l;
  for (int i = 0; i < 12; ++i) l.items.emplace_back(contiguous(storage_of<float>(DType::Float32, {float(i)}), {1}));
  std::string a = weights::save_bytes(Value(l));
  auto entries = weights::zip::read_directory(a);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.data_offset % 64, 0u) << e.name;
  }
  // Records follow in the string order of their keys, as torch.save writes them.
  std::vector<std::string> expect = {"archive/data.pkl", "archive/byteorder"};
  for (const char* k : {"0", "1", "10", "11", "2", "3", "4", "5", "6", "7", "8", "9"}) expect.push_back(std::string("archive/data/") + k);
  expect.push_back("archive/version");
  EXPECT_EQ(names, expect);
  EXPECT_EQ(weights::zip::member(a, entries[1]), "little");
  EXPECT_EQ(weights::zip::member(a, entries.back()), "3\n");
}

TEST(WeightsRoundTrip, Zip64FormsReadBack) {
  auto s = storage_of<int32_t>(DType::Int32, {1, 2, 3, 4});
  Value v = Value(dict_of({{Value("t"), Value(contiguous(s, {4}))}, {Value("b"), Value(Bytes{"\x01\xff"})}}));
  // Every size and offset takes the zip64 form.
  std::string a;
  weights::write_archive(v, "archive", [&](const char* p, size_t n) { a.append(p, n); }, 0);
  EXPECT_EQ(diff(v, weights::load_bytes(a)), "");
  for (const auto& e : weights::zip::read_directory(a)) EXPECT_EQ(e.data_offset % 64, 0u) << e.name;
}

TEST(WeightsRoundTrip, FilesOnDisk) {
  auto path = temp_dir() / "model.v2.pt";
  auto s = storage_of<double>(DType::Float64, {1.25, -2.5});
  Value v = Value(dict_of({{Value("w"), Value(contiguous(s, {2}))}}));
  weights::save(v, path.string());
  EXPECT_TRUE(weights::is_torch_zip(path.string()));
  EXPECT_EQ(diff(v, weights::load(path.string())), "");
  // The top folder is the file's name without its extension, as torch.save does.
  auto entries = weights::zip::read_directory(read_file(path));
  EXPECT_EQ(entries[0].name, "model.v2/data.pkl");

  EXPECT_THROW(weights::load((temp_dir() / "missing.pt").string()), FileNotFoundError);
  EXPECT_THROW(weights::load(temp_dir().string()), IsADirectoryError);
  EXPECT_FALSE(weights::is_torch_zip((temp_dir() / "missing.pt").string()));
  EXPECT_THROW(weights::save(v, (temp_dir() / "no" / "such" / "dir.pt").string()), FileNotFoundError);
}

TEST(WeightsRoundTrip, OpenFailuresNameThePathInItsReprForm) {
  // A quote in the name switches the repr to double quotes, as the host does.
  std::string path = (temp_dir() / "it's.pt").string();
  try {
    weights::load(path);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: \"" + path + "\"");
  }
}

TEST(WeightsRoundTrip, WriterRefusesBrokenTensors) {
  auto s = storage_of<float>(DType::Float32, {1, 2, 3});
  EXPECT_THROW(weights::save_bytes(Value(view(s, 1, {3}, {1}))), ValueError);      // past the end
  EXPECT_THROW(weights::save_bytes(Value(view(s, 0, {2}, {1, 1}))), ValueError);   // rank mismatch
  EXPECT_THROW(weights::save_bytes(Value(TensorValue{})), ValueError);             // no storage
  auto path = temp_dir() / "broken.pt";
  EXPECT_THROW(weights::save(Value(view(s, 1, {3}, {1})), path.string()), ValueError);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a failed save leaves no file behind";
}

TEST(WeightsRoundTrip, DuplicateKeysFollowHostEquality) {
  // {1: 'a', True: 'b', 1.0: 'c', 's': 1, 's': 2} as a hand-written pickle.
  std::string p = pickle("}(" + int1(1) + text("a") + op(0x88) + text("b") + "G" + std::string("\x3f\xf0\0\0\0\0\0\0", 8) +
                         text("c") + text("s") + int1(1) + text("s") + int1(2) + "u");
  Value v = weights::load_bytes(archive(p));
  const auto& d = v.as<Dict>();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.items[0].first.as<int64_t>(), 1);
  EXPECT_EQ(d.items[0].second.as<std::string>(), "c");
  EXPECT_EQ(d.items[1].second.as<int64_t>(), 2);
}

namespace {

std::string binfloat(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string out = "G";
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
  return out;
}

}  // namespace

TEST(WeightsRoundTrip, DuplicateKeysOfLargeDicts) {
  // {(0,): 0, ..., (39,): 39} then (5.0,): 'x', (True,): 'y' and two NaN keys.
  std::string items;
  for (int i = 0; i < 40; ++i) items += int1(i) + op(0x85) + int1(i);
  items += binfloat(5.0) + op(0x85) + text("x");
  items += op(0x88) + op(0x85) + text("y");
  items += binfloat(std::nan("")) + text("nan1") + binfloat(std::nan("")) + text("nan2");
  Value v = weights::load_bytes(archive(pickle("}(" + items + "u")));
  const auto& d = v.as<Dict>();
  ASSERT_EQ(d.size(), 42u);
  for (int i = 0; i < 40; ++i) {
    const auto& key = d.items[i].first.as<Tuple>().items;
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(key[0].as<int64_t>(), i) << i;  // the first key object stays
    if (i == 1) EXPECT_EQ(d.items[i].second.as<std::string>(), "y");
    else if (i == 5) EXPECT_EQ(d.items[i].second.as<std::string>(), "x");
    else EXPECT_EQ(d.items[i].second.as<int64_t>(), i) << i;
  }
  // NaN equals nothing, itself included: two keys.
  EXPECT_EQ(d.items[40].second.as<std::string>(), "nan1");
  EXPECT_EQ(d.items[41].second.as<std::string>(), "nan2");
}

// An integral float is the same key as the integer of its value all the way
// to the ends of the 64-bit range, as the host compares them.
TEST(WeightsRoundTrip, IntegralFloatKeysNearTheEndsOfTheRange) {
  struct Case {
    int64_t i;
    double f;
  };
  const Case cases[] = {
      {9223372036854774784, 9223372036854774784.0},    // 2^63 - 1024
      {9200000000000000000, 9.2e18},
      {INT64_MIN, -9223372036854775808.0},
      {-9200000000000000000, -9.2e18},
      {9007199254740992, 9007199254740992.0},          // 2^53
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.i);
    std::string p = pickle("}(" + long8(c.i) + text("int") + binfloat(c.f) + text("float") + "u");
    Value v = weights::load_bytes(archive(p));
    const auto& d = v.as<Dict>();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.items[0].first.as<int64_t>(), c.i);
    EXPECT_EQ(d.items[0].second.as<std::string>(), "float");
  }
  // 2^63 is beyond every integer: two keys.
  std::string p = pickle("}(" + long8(INT64_MAX) + text("int") + binfloat(9223372036854775808.0) + text("float") + "u");
  EXPECT_EQ(weights::load_bytes(archive(p)).as<Dict>().size(), 2u);
}

TEST(WeightsRoundTrip, BytesOfEveryShortLength) {
  // The bytes codec works a word at a time with a byte-wise tail: cover
  // every alignment with ASCII runs, high bytes and mixtures.
  std::mt19937 rng(3);
  List l;
  for (int len = 0; len < 70; ++len)
    for (int kind = 0; kind < 3; ++kind) {
      std::string s;
      for (int i = 0; i < len; ++i) {
        unsigned r = rng();
        s.push_back(static_cast<char>(kind == 0 ? r & 0x7F : kind == 1 ? 0x80 | r : r));
      }
      l.items.emplace_back(Bytes{s});
    }
  EXPECT_EQ(diff(Value(l), round_trip(Value(l))), "");
}

TEST(WeightsRoundTrip, BytesLargerThanTheWriteBuffer) {
  // The writer encodes bytes straight into its output buffer a slice at a
  // time: values several buffers long, of high bytes, of ASCII and mixed,
  // with small values between them, come back unchanged.
  std::mt19937_64 rng(17);
  auto random = [&](size_t n, uint64_t mask) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & mask);
    return s;
  };
  List l;
  l.items.emplace_back(Bytes{random((size_t{5} << 20) / 2 + 3, 0xFF)});
  l.items.emplace_back(Bytes{"x\xff"});
  l.items.emplace_back(Bytes{random(size_t{3} << 20, 0x7F)});
  l.items.emplace_back(Bytes{std::string((size_t{1} << 20) + 1, '\xc3')});
  l.items.emplace_back(Value("after"));
  EXPECT_EQ(diff(Value(l), round_trip(Value(l))), "");
}
