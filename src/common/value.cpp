#include "common/value.h"

#include <cmath>
#include <cstring>

namespace orvane {

size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::Float64:
    case DType::Int64:
      return 8;
    case DType::Float32:
    case DType::Int32:
      return 4;
    case DType::Float16:
    case DType::BFloat16:
    case DType::Int16:
      return 2;
    case DType::Int8:
    case DType::UInt8:
    case DType::Bool:
      return 1;
  }
  return 1;
}

const char* dtype_storage_name(DType dtype) {
  switch (dtype) {
    case DType::Float32: return "FloatStorage";
    case DType::Float64: return "DoubleStorage";
    case DType::Float16: return "HalfStorage";
    case DType::BFloat16: return "BFloat16Storage";
    case DType::Int64: return "LongStorage";
    case DType::Int32: return "IntStorage";
    case DType::Int16: return "ShortStorage";
    case DType::Int8: return "CharStorage";
    case DType::UInt8: return "ByteStorage";
    case DType::Bool: return "BoolStorage";
  }
  return "FloatStorage";
}

int64_t TensorValue::numel() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

namespace {

// Exact comparison of an integer with a float, as the host does it (no
// rounding of the integer to the float's precision).
bool int_equals_float(int64_t i, double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return false;
  // [-2^63, 2^63) is exactly the range of int64.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == i;
}

// The numeric view of bool/int/float for cross-type equality.
struct Number {
  bool is_float = false;
  int64_t i = 0;
  double d = 0;
};

bool as_number(const Value& v, Number& out) {
  if (auto b = v.get_if<bool>()) {
    out.i = *b ? 1 : 0;
    return true;
  }
  if (auto i = v.get_if<int64_t>()) {
    out.i = *i;
    return true;
  }
  if (auto d = v.get_if<double>()) {
    out.is_float = true;
    out.d = *d;
    return true;
  }
  return false;
}

bool sequence_equal(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!key_equal(a[i], b[i])) return false;
  }
  return true;
}

// The single element of a one-element tensor is non-zero.
bool tensor_element_nonzero(const TensorValue& t) {
  if (!t.storage) return false;
  size_t size = dtype_size(t.dtype());
  size_t at = static_cast<size_t>(t.offset) * size;
  if (at + size > t.storage->bytes.size()) return false;
  const char* p = t.storage->bytes.data() + at;
  switch (t.dtype()) {
    case DType::Float32: {
      float f;
      std::memcpy(&f, p, 4);
      return f != 0.0f;
    }
    case DType::Float64: {
      double d;
      std::memcpy(&d, p, 8);
      return d != 0.0;
    }
    case DType::Float16:
    case DType::BFloat16: {
      uint16_t h;
      std::memcpy(&h, p, 2);
      return (h & 0x7fff) != 0;  // +0 and -0 are the only zeros
    }
    default:
      for (size_t k = 0; k < size; ++k) {
        if (p[k] != 0) return true;
      }
      return false;
  }
}

}  // namespace

bool key_equal(const Value& a, const Value& b) {
  Number na, nb;
  if (as_number(a, na) && as_number(b, nb)) {
    if (!na.is_float && !nb.is_float) return na.i == nb.i;
    if (na.is_float && nb.is_float) return na.d == nb.d;
    return na.is_float ? int_equals_float(nb.i, na.d) : int_equals_float(na.i, nb.d);
  }
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, NoneValue>) {
          return true;
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
          return x == y;
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          return sequence_equal(x.items, y.items);
        } else if constexpr (std::is_same_v<T, Dict>) {
          if (x.items.size() != y.items.size()) return false;
          for (const auto& [k, v] : x.items) {
            const Value* other = y.find(k);
            if (!other || !key_equal(v, *other)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, TensorValue>) {
          return x.storage == y.storage && x.offset == y.offset && x.shape == y.shape &&
                 x.stride == y.stride;
        } else {
          return false;  // numbers were handled above
        }
      },
      a.v);
}

const Value* Dict::find(const Value& key) const {
  for (const auto& item : items) {
    if (key_equal(item.first, key)) return &item.second;
  }
  return nullptr;
}

Value* Dict::find(const Value& key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

const Value* Dict::find(std::string_view key) const {
  for (const auto& item : items) {
    if (auto s = item.first.get_if<std::string>(); s && *s == key) return &item.second;
  }
  return nullptr;
}

Value* Dict::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

void Dict::set(Value key, Value value) {
  if (Value* slot = find(key)) {
    // The host keeps the first key object and replaces only the value.
    *slot = std::move(value);
    return;
  }
  items.emplace_back(std::move(key), std::move(value));
}

const char* Value::type_name() const {
  switch (v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5: return "bytes";
    case 6: return "list";
    case 7: return "tuple";
    case 8: return "dict";
    case 9: return "Tensor";
  }
  return "object";
}

bool Value::truthy() const {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoneValue>) {
          return false;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return x != 0;
        } else if constexpr (std::is_same_v<T, double>) {
          return x != 0.0;  // NaN is true, as in the host
        } else if constexpr (std::is_same_v<T, std::string>) {
          return !x.empty();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return !x.data.empty();
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          return !x.items.empty();
        } else if constexpr (std::is_same_v<T, Dict>) {
          return !x.items.empty();
        } else {
          // A one-element tensor is its element's truth; the host refuses
          // others, taken here as true so a present tensor counts as given.
          return x.numel() == 1 ? tensor_element_nonzero(x) : true;
        }
      },
      v);
}

}  // namespace orvane
