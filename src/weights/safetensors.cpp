// .safetensors: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and byte range, then the raw data.
#include <nlohmann/json.hpp>

#include "weights/dtype_table.h"
#include "weights/mapped_file.h"
#include "weights/weights_file.h"

namespace orvane::weights {
namespace {

constexpr uint64_t kMaxHeader = 100u << 20;

// "[2, 3]", as the header writes a shape.
std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t d = 0; d < shape.size(); ++d) out += (d ? ", " : "") + std::to_string(shape[d]);
  return out + "]";
}

// The JSON reader's own tree builder, noting the names of the top-level
// object in their order. (Its callback form scans an object's members after
// each nested object ends: quadratic again.) The value of a top-level
// "__metadata__" is read but not built: it holds no tensor, and may hold any
// number of keys.
class HeaderReader {
 public:
  using Json = nlohmann::json;

  HeaderReader(Json& out, std::vector<std::string>& order) : tree_(out), order_(order) {}

  bool null() { return scalar([&] { return tree_.null(); }); }
  bool boolean(bool v) { return scalar([&] { return tree_.boolean(v); }); }
  bool number_integer(Json::number_integer_t v) { return scalar([&] { return tree_.number_integer(v); }); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar([&] { return tree_.number_unsigned(v); }); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return scalar([&] { return tree_.number_float(v, text); });
  }
  bool string(Json::string_t& v) { return scalar([&] { return tree_.string(v); }); }
  bool binary(Json::binary_t& v) { return scalar([&] { return tree_.binary(v); }); }
  bool start_object(std::size_t size) { return open([&] { return tree_.start_object(size); }); }
  bool key(Json::string_t& name) {
    if (skip_depth_ > 0) return true;
    if (depth_ == 1) {
      order_.push_back(name);
      skip_next_ = name == "__metadata__";
    }
    return tree_.key(name);
  }
  bool end_object() { return close([&] { return tree_.end_object(); }); }
  bool start_array(std::size_t size) { return open([&] { return tree_.start_array(size); }); }
  bool end_array() { return close([&] { return tree_.end_array(); }); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& error) {
    return tree_.parse_error(at, token, error);
  }

 private:
  // A skipped value stands in the tree as null.
  template <typename Build>
  bool scalar(Build&& build) {
    if (skip_depth_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return tree_.null();
    }
    return build();
  }
  template <typename Build>
  bool open(Build&& build) {
    ++depth_;
    if (skip_depth_ > 0 || skip_next_) {
      skip_next_ = false;
      ++skip_depth_;
      return true;
    }
    return build();
  }
  template <typename Build>
  bool close(Build&& build) {
    --depth_;
    if (skip_depth_ > 0) return --skip_depth_ > 0 || tree_.null();
    return build();
  }

  nlohmann::detail::json_sax_dom_parser<Json> tree_;
  std::vector<std::string>& order_;
  int depth_ = 0;       // containers open
  int skip_depth_ = 0;  // containers open inside a skipped value
  bool skip_next_ = false;
};

Dict parse(std::string_view file) {
  if (file.size() < 8) fail("not a safetensors file (too short)");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(file[i]);
  if (n > kMaxHeader || n > file.size() - 8)
    fail("safetensors header length " + std::to_string(n) + " exceeds the file");
  std::string_view data = file.substr(8 + n);
  // The tensors keep the header's order. An insertion-ordered JSON object
  // searches its keys on every insert (quadratic in the number of tensors),
  // so the header is read into a sorted one and the order of its top-level
  // names is noted on the way. A repeated name keeps its first place and
  // takes its last entry, as an insertion-ordered object does.
  nlohmann::json header;
  std::vector<std::string> order;
  try {
    HeaderReader reader(header, order);
    nlohmann::json::sax_parse(file.substr(8, n), &reader);
  } catch (const std::exception& e) {
    fail(std::string("safetensors header is not valid JSON: ") + e.what());
  }
  if (!header.is_object()) fail("safetensors header is not a JSON object");
  Dict out;
  for (const std::string& name : order) {
    // A repeated name was read at its first place (its last entry).
    if (name == "__metadata__" || out.find(name) != nullptr) continue;
    const auto& t = header.find(name).value();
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
    // Contiguous strides. With a size of 0 the element count stays small
    // whatever the other sizes are, so the strides are checked on their own.
    tv.stride.assign(tv.shape.size(), 1);
    for (size_t d = tv.shape.size(); d-- > 1;) {
      if (__builtin_mul_overflow(tv.stride[d], std::max<int64_t>(tv.shape[d], 1), &tv.stride[d - 1]))
        bad("shape " + shape_text(tv.shape) + " has strides beyond 64 bits");
    }
    auto st = std::make_shared<Storage>();
    st->dtype = *dt;
    st->bytes = std::string(data.substr(begin, end - begin));
    tv.storage = std::move(st);
    out.set(Value(name), Value(std::move(tv)));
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
