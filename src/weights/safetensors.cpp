// .safetensors: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the raw data.
#include <nlohmann/json.hpp>

#include "weights/dtype_table.h"
#include "weights/mapped_file.h"
#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

constexpr uint64_t kMaxHeader = 100u << 20;


Dict parse(std::string_view file) {
  if (file.size() < 8) fail("not a safetensors file (too short)");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[i]);
  if (n > kMaxHeader || n > file.size() - 8)
    fail("safetensors header length " + std::to_string(n) + " exceeds the file");
  std::string_view data = file.substr(8 + n);
  nlohmann::ordered_json header;
  try {
    header = nlohmann::ordered_json::parse(file.substr(8, n));
  } catch (const std::exception& e) {
    fail(std::string("safetensors header is not valid JSON: ") + e.what());
  }
  if (!header.is_object()) fail("safetensors header is not a JSON object");
  Dict out;
  for (auto it = header.begin(); it != header.end(); ++it) {
    const std::string& name = it.key();
    if (name == "__metadata__") continue;
    const auto& t = it.value();
    auto bad = [&](const std::string& why) { fail("safetensors tensor " + name + ": " + why); };
    if (!t.is_object() || !t.contains("dtype") || !t.contains("shape") || !t.contains("data_offsets"))
      bad("needs dtype, shape and data_offsets");
    if (!t["dtype"].is_string()) bad("dtype is not a text");
    auto dt = dtype_from_safetensors(t["dtype"].get<std::string>());
    if (!dt) bad("dtype " + t["dtype"].get<std::string>() + " is not supported");
    const auto& shape = t["shape"];
    const auto& offs = t["data_offsets"];
    if (!shape.is_array() || shape.size() > 64) bad("shape is not a list of at most 64 sizes");
    if (!offs.is_array() || offs.size() != 2 || !offs[0].is_number_unsigned() || !offs[1].is_number_unsigned())
      bad("data_offsets is not a pair of byte offsets");
    TensorValue tv;
    int64_t numel = 1;
    for (const auto& d : shape) {
      if (!d.is_number_unsigned()) bad("shape holds something other than a size");
      uint64_t v = d.get<uint64_t>();
      if (v > static_cast<uint64_t>(INT64_MAX) || __builtin_mul_overflow(numel, static_cast<int64_t>(v), &numel))
        bad("shape is too large");
      tv.shape.push_back(static_cast<int64_t>(v));
    }
    uint64_t begin = offs[0].get<uint64_t>(), end = offs[1].get<uint64_t>();
    int64_t nbytes;
    if (__builtin_mul_overflow(numel, static_cast<int64_t>(dtype_size(*dt)), &nbytes)) bad("shape is too large");
    if (begin > end || end > data.size()) bad("data_offsets lie outside the file");
    if (end - begin != static_cast<uint64_t>(nbytes))
      bad("data_offsets span " + std::to_string(end - begin) + " bytes but the shape needs " + std::to_string(nbytes));
    tv.stride.assign(tv.shape.size(), 1);
    for (size_t d = tv.shape.size(); d-- > 1;) tv.stride[d - 1] = tv.stride[d] * std::max<int64_t>(tv.shape[d], 1);
    auto st = std::make_shared<Storage>();
    st->dtype = *dt;
    st->bytes = std::string(data.substr(begin, end - begin));
    tv.storage = std::move(st);
    out.items.emplace_back(Value(name), Value(std::move(tv)));
  }
  return out;
}

}  // namespace

Dict load_safetensors(const std::string& path) {
  MappedFile file(path);
  try {
    return parse(file.data());
  } catch (const WeightFileError& e) {
    throw WeightFileError(path + ": " + e.what());
  }
}

}  // namespace orvane::weights
