// The safetensors reader: header order kept, every dtype, bounds checked.
#include <gtest/gtest.h>

#include <cstring>

#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

namespace {

// Checks weights::load_safetensors against files built by hand. Each test joins a JSON header and
// raw tensor bytes, the first helper here putting the header's length in front as 8 little-endian
// bytes; write_st stores the result in the shared scratch folder and returns its path for the
// loader. The returned Dict is then read by position, so header order is part of what is tested,
// and elements() gives the tensor bytes to compare. Refusals are judged by exception type and
// message text.
std::string safetensors(const std::string& header, const std::string& data) {
  return le(header.size(), 8) + header + data;
}

std::string write_st(const std::string& name, const std::string& content) {
  auto p = temp_dir() / name;
  write_file(p, content);
  return p.string();
}

}  // namespace

// The names are out of alphabetical order, so a reader that sorted them would fail. __metadata__
// stands second in the header, yet a.count must be item 1, which shows that it takes no place in
// the result.
TEST(Safetensors, ReadsTensorsInHeaderOrder) {
  std::string data;
  for (float f : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}) data.append(reinterpret_cast<const char*>(&f), 4);
  int64_t big = -7;
  data.append(reinterpret_cast<const char*>(&big), 8);
  // The length is given because the bytes hold a zero, at which a plain C string would end. The
  // data is now 24 + 8 + 3 = 35 bytes, matching the last offsets in the header.
  data += std::string("\x01\x00\x01", 3);
  std::string header = R"({"z.weight":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
                       R"("__metadata__":{"format":"pt"},)"
                       R"("a.count":{"dtype":"I64","shape":[],"data_offsets":[24,32]},)"
                       R"("m.mask":{"dtype":"BOOL","shape":[3],"data_offsets":[32,35]},)"
                       R"("e.empty":{"dtype":"BF16","shape":[0,4],"data_offsets":[35,35]}})";
  Dict d = weights::load_safetensors(write_st("ok.safetensors", safetensors(header, data)));
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d.items[0].first.as<std::string>(), "z.weight");
  EXPECT_EQ(d.items[1].first.as<std::string>(), "a.count");
  const auto& w = d.items[0].second.as<TensorValue>();
  EXPECT_EQ(w.shape, (std::vector<int64_t>{2, 3}));
  // Strides count elements, not bytes: a step along the first dimension of [2,3] passes 3 floats.
  EXPECT_EQ(w.stride, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(elements(w), data.substr(0, 24));
  const auto& c = d.items[1].second.as<TensorValue>();
  // An empty shape is a scalar with one element, hence the 8 bytes compared below, while the size
  // 0 in e.empty gives no elements.
  EXPECT_TRUE(c.shape.empty());
  EXPECT_EQ(c.dtype(), DType::Int64);
  EXPECT_EQ(elements(c), data.substr(24, 8));
  EXPECT_EQ(d.items[2].second.as<TensorValue>().dtype(), DType::Bool);
  EXPECT_EQ(d.items[3].second.as<TensorValue>().numel(), 0);
  // The result saves and reads back as a torch-format file.
  EXPECT_EQ(diff(Value(d), weights::load_bytes(weights::save_bytes(Value(d)))), "");
}

TEST(Safetensors, RefusesDamagedFiles) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  std::string four(4, '\0');
  // Each message is a fragment that names the check expected to refuse the file. In the shape
  // overflow case the sizes are 2^32 each, so two of them already multiply to 2^64, which wraps to
  // 0 in 64 bits. For the stride cases, working from the last dimension, [0, 2^62, 2] gives 1, 2
  // and then 2^63, one more than int64_t can hold. In the repeated name case the first entry is
  // valid by itself, so the error shows that the second one counts.
  std::vector<Case> cases = {
      {"short", "abc", "too short"},
      {"header past the end", le(1000, 8) + "{}", "exceeds the file"},
      {"huge header length", le(uint64_t{1} << 40, 8), "exceeds the file"},
      {"not JSON", safetensors("{nope", ""), "not valid JSON"},
      {"not an object", safetensors("[1]", ""), "not a JSON object"},
      {"offsets past the data", safetensors(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", four),
       "outside the file"},
      {"offsets reversed", safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", four),
       "outside the file"},
      {"size mismatch", safetensors(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", four),
       "the shape needs 8"},
      {"shape overflow",
       safetensors(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,4]}})", four),
       "shape is too large"},
      {"negative size", safetensors(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", four),
       "other than a size"},
      {"unknown dtype", safetensors(R"({"t":{"dtype":"F8_E4M3","shape":[4],"data_offsets":[0,4]}})", four),
       "dtype F8_E4M3 is not supported"},
      {"missing fields", safetensors(R"({"t":{"dtype":"F32"}})", ""), "needs dtype, shape and data_offsets"},
      // A size of 0 keeps the element count at 0; the strides still overflow.
      {"strides beyond 64 bits",
       safetensors(R"({"t":{"dtype":"U8","shape":[0,4611686018427387904,4611686018427387904,4],"data_offsets":[0,0]}})",
                   ""),
       "safetensors tensor t: shape [0, 4611686018427387904, 4611686018427387904, 4] has strides beyond 64 bits"},
      {"strides reaching 2^63",
       safetensors(R"({"t":{"dtype":"F32","shape":[0,4611686018427387904,2],"data_offsets":[0,0]}})", ""),
       "safetensors tensor t: shape [0, 4611686018427387904, 2] has strides beyond 64 bits"},
      {"a later repeat of a name replaces its entry",
       safetensors(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})",
                   four),
       "safetensors tensor t: data_offsets span 4 bytes but the shape needs 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_st("bad.safetensors", c.content);
    try {
      weights::load_safetensors(path);
      // A non-fatal failure, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      // rfind with position 0 tests for a prefix: the message must begin with the file's path.
      EXPECT_EQ(m.rfind(path + ": ", 0), 0u) << m;
    }
  }
  EXPECT_THROW(weights::load_safetensors((temp_dir() / "absent.safetensors").string()), FileNotFoundError);
}

// Empty tensors of large sizes load while their strides fit in 64 bits.
TEST(Safetensors, EmptyTensorsOfLargeSizes) {
  // The accepted side of the stride limit: [0, 2^61, 2] gives strides 1, 2 and 2^62 from the last
  // dimension up, and 2^62 still fits.
  std::string header = R"({"e":{"dtype":"F32","shape":[0,2305843009213693952,2],"data_offsets":[0,0]},)"
                       R"("f":{"dtype":"I8","shape":[4611686018427387904,0],"data_offsets":[0,0]}})";
  Dict d = weights::load_safetensors(write_st("empty.safetensors", safetensors(header, "")));
  ASSERT_EQ(d.size(), 2u);
  const auto& e = d.items[0].second.as<TensorValue>();
  EXPECT_EQ(e.stride, (std::vector<int64_t>{4611686018427387904, 2, 1}));
  EXPECT_EQ(e.numel(), 0);
  // A size of 0 counts as 1 when strides are multiplied up; otherwise the first stride of [2^62,
  // 0] would be 0.
  EXPECT_EQ(d.items[1].second.as<TensorValue>().stride, (std::vector<int64_t>{1, 1}));
}

// Names keep the header's order, a repeated name its first place with its
// last entry, among many tensors as among a few; __metadata__ is no tensor
// wherever it stands.
TEST(Safetensors, ManyTensorsAndRepeatedNames) {
  struct Entry {
    std::string name;
    int offset;  // in bytes, one F32 each
  };
  std::vector<Entry> entries;
  // 37 and 60 share no factor, so i * 37 % 60 yields each number from 0 to 59 once, in scattered
  // order: w0, w37, w14 and so on. Entry i points at float i.
  for (int i = 0; i < 60; ++i) entries.push_back({"w" + std::to_string((i * 37) % 60), 4 * i});
  // w7 first comes at i = 31, since 31 * 37 = 1147 and 1147 % 60 = 7. It must stay item 31 but now
  // read float 60 instead of 31.
  entries.push_back({"w7", 4 * 60});
  entries.push_back({"__metadata__", -1});
  entries.push_back({"w59", 4 * 61});
  entries.push_back({"w0", 4 * 62});
  // Put in after the tensors are numbered, so offsets and expected positions stay as they were. An
  // offset of -1 marks an entry written as metadata.
  entries.insert(entries.begin() + 30, {"__metadata__", -1});
  std::string header = "{";
  std::string data;
  for (const auto& e : entries) {
    // The header starts as a single brace, so a size above 1 means an entry is already there and a
    // comma is due.
    header += (header.size() > 1 ? "," : "") + ("\"" + e.name + "\":");
    if (e.offset < 0) {
      header += R"({"format":"pt"})";
      continue;
    }
    header += R"({"dtype":"F32","shape":[1],"data_offsets":[)" + std::to_string(e.offset) + "," +
              std::to_string(e.offset + 4) + "]}";
  }
  header += "}";
  // Float i holds the value i, so the value a tensor shows tells which header entry it was loaded
  // from. There are 60 first entries and 3 repeats, hence 63.
  for (int i = 0; i < 63; ++i) {
    float f = static_cast<float>(i);
    data.append(reinterpret_cast<const char*>(&f), 4);
  }
  Dict d = weights::load_safetensors(write_st("many.safetensors", safetensors(header, data)));
  // Fatal on purpose: the loop below indexes 60 items.
  ASSERT_EQ(d.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    const std::string name = "w" + std::to_string((i * 37) % 60);
    EXPECT_EQ(d.items[i].first.as<std::string>(), name) << i;
    int want = i;
    if (name == "w7") want = 60;
    if (name == "w59") want = 61;
    if (name == "w0") want = 62;
    float got;
    // The temporary string from elements() lives until the end of this statement, long enough for
    // the copy.
    std::memcpy(&got, elements(d.items[i].second.as<TensorValue>()).data(), 4);
    EXPECT_EQ(got, static_cast<float>(want)) << name;
  }
}

// __metadata__ holds no tensor: whatever JSON it holds is read past (and
// must still be valid JSON), wherever and however often it stands.
TEST(Safetensors, MetadataOfAnyShape) {
  const std::string tensor = R"("t":{"dtype":"U8","shape":[2],"data_offsets":[0,2]})";
  // The first value holds a key "t" shaped like a tensor entry and the second a nested
  // "__metadata__"; neither may be taken for a top-level entry.
  const char* const accepted[] = {
      R"({"a":[1,{"b":null,"c":[[],{}]}],"d":"e","t":{"dtype":"F32"}})",
      R"([1,2,{"__metadata__":3}])",
      R"("text")",
      R"(5)",
      R"(null)",
      R"({})",
  };
  for (const char* meta : accepted) {
    SCOPED_TRACE(meta);
    // Metadata before the tensor, after it, and on both sides.
    for (const std::string& header : {"{\"__metadata__\":" + std::string(meta) + "," + tensor + "}",
                                      "{" + tensor + ",\"__metadata__\":" + std::string(meta) + "}",
                                      "{\"__metadata__\":" + std::string(meta) + "," + tensor + ",\"__metadata__\":" +
                                          std::string(meta) + "}"}) {
      Dict d = weights::load_safetensors(write_st("meta.safetensors", safetensors(header, "ab")));
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d.items[0].first.as<std::string>(), "t");
      EXPECT_EQ(elements(d.items[0].second.as<TensorValue>()), "ab");
    }
  }
  // In turn: a missing value, an unclosed array, a brace too many that ends the header object
  // before "t", and a cut-off literal.
  for (const char* meta : {R"({"a":})", R"([1,)", R"({"a":1}})", R"(nul)"}) {
    SCOPED_TRACE(meta);
    std::string path = write_st("meta.safetensors", safetensors("{\"__metadata__\":" + std::string(meta) + "," + tensor + "}", "ab"));
    try {
      weights::load_safetensors(path);
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      EXPECT_NE(std::string(e.what()).find("safetensors header is not valid JSON"), std::string::npos) << e.what();
    }
  }
}
