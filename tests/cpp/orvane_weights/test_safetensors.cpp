// The safetensors reader: header order kept, every dtype, bounds checked.
#include <gtest/gtest.h>

#include "weights_test_util.h"

using namespace orvane;
using namespace wt;

namespace {

std::string safetensors(const std::string& header, const std::string& data) {
  return le(header.size(), 8) + header + data;
}

std::string write_st(const std::string& name, const std::string& content) {
  auto p = temp_dir() / name;
  write_file(p, content);
  return p.string();
}

}  // namespace

TEST(Safetensors, ReadsTensorsInHeaderOrder) {
  std::string data;
  for (float f : {1.f, 2.f, 3.f, 4.f, 5.f, 6.f}) data.append(reinterpret_cast<const char*>(&f), 4);
  int64_t big = -7;
  data.append(reinterpret_cast<const char*>(&big), 8);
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
  EXPECT_EQ(w.stride, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(elements(w), data.substr(0, 24));
  const auto& c = d.items[1].second.as<TensorValue>();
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write_st("bad.safetensors", c.content);
    try {
      weights::load_safetensors(path);
      ADD_FAILURE() << "accepted";
    } catch (const weights::WeightFileError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
      EXPECT_EQ(m.rfind(path + ": ", 0), 0u) << m;
    }
  }
  EXPECT_THROW(weights::load_safetensors((temp_dir() / "absent.safetensors").string()), FileNotFoundError);
}
