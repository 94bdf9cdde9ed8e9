#include "common/value.h"

#include <cmath>
#include <cstring>

#include "common/hash.h"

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

namespace {

// Type tags folded into hashes, so that values of different kinds that key_equal
// keeps apart rarely share a hash.
enum : uint64_t { kTagNone = 1, kTagNaN, kTagFloat, kTagBytes, kTagSequence, kTagDict, kTagTensor };

uint64_t hash_float(double d) {
  if (std::isnan(d)) return hash::word(kTagNaN);
  // A float equal to an integer hashes as that integer (-0.0 as 0).
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
    return hash::word(static_cast<uint64_t>(static_cast<int64_t>(d)));
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return hash::combine(hash::word(bits), kTagFloat);
}

}  // namespace

uint64_t hash_value(const Value& v) {
  return std::visit(
      [](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoneValue>) {
          return hash::combine(hash::word(0), kTagNone);
        } else if constexpr (std::is_same_v<T, bool>) {
          return hash::word(x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return hash::word(static_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return hash_float(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return hash::bytes(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return hash::combine(hash::bytes(x.data), kTagBytes);
        } else if constexpr (std::is_same_v<T, List> || std::is_same_v<T, Tuple>) {
          uint64_t h = hash::word(kTagSequence + x.items.size());
          for (const Value& e : x.items) h = hash::combine(h, hash_value(e));
          return h;
        } else if constexpr (std::is_same_v<T, Dict>) {
          // key_equal ignores a dict's order: a sum of its items' hashes does too.
          uint64_t h = hash::word(kTagDict + x.items.size());
          for (const auto& [k, e] : x.items) h += hash::combine(hash_value(k), hash_value(e));
          return h;
        } else {
          uint64_t h = hash::word(reinterpret_cast<uintptr_t>(x.storage.get()));
          h = hash::combine(h, static_cast<uint64_t>(x.offset));
          for (int64_t d : x.shape) h = hash::combine(h, static_cast<uint64_t>(d));
          for (int64_t d : x.stride) h = hash::combine(h, static_cast<uint64_t>(d));
          return hash::combine(h, kTagTensor);
        }
      },
      v.v);
}

// ---------------------------------------------------------------- Dict

namespace {

// Below this many keys a dict is searched in order: a small dict (most are)
// costs no table, and a scan of a few keys is as quick as hashing one.
constexpr size_t kIndexFrom = 16;

}  // namespace

// Open addressing over positions in `items`, linear probing, at most half full.
struct DictIndex::Table {
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0;  // position in items + 1; 0 is an empty slot
  };
  const void* data = nullptr;  // items.data() when last brought up to date
  size_t covered = 0;          // items [0, covered) are in the table
  std::vector<Slot> slots;

  // Whether the table still describes the first `covered` items.
  bool holds_prefix_of(const std::vector<std::pair<Value, Value>>& items) const {
    return data == items.data() && covered <= items.size();
  }

  // The position of the first key equal to `key` among the covered items.
  template <typename Same>
  const Slot* probe(uint64_t h, Same&& same) const {
    const size_t mask = slots.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.at == 0) return nullptr;
      if (s.hash == h && same(s.at - 1)) return &s;
    }
  }

  void place(uint64_t h, size_t at) {
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots[i].at != 0) i = (i + 1) & mask;
    slots[i] = Slot{h, at + 1};
  }

  void grow_for(size_t n) {
    if (2 * n <= slots.size()) return;
    size_t cap = 32;
    while (cap < 2 * n) cap *= 2;
    std::vector<Slot> old = std::move(slots);
    slots.assign(cap, Slot{});
    for (const Slot& s : old) {
      if (s.at != 0) place(s.hash, s.at - 1);
    }
  }

  // Brings the table up to date with `items`: from scratch when they were
  // reallocated or shrunk, else by adding the items appended since.
  void catch_up(const std::vector<std::pair<Value, Value>>& items) {
    if (!holds_prefix_of(items)) {
      slots.clear();
      covered = 0;
    }
    grow_for(items.size());
    for (size_t k = covered; k < items.size(); ++k) {
      const Value& key = items[k].first;
      // A key no lookup can find (NaN, or holding one) stays out, so that
      // many of them make no run of equal hashes in the table.
      if (!key_equal(key, key)) continue;
      const uint64_t h = hash_value(key);
      // Only a key's first occurrence is indexed: lookups find that one.
      if (!probe(h, [&](size_t at) { return key_equal(items[at].first, key); })) place(h, k);
    }
    covered = items.size();
    data = items.data();
  }
};

DictIndex& DictIndex::operator=(const DictIndex& other) noexcept {
  // The dict's items were copied over: nothing of this table holds.
  if (this != &other) {
    delete table_;
    table_ = nullptr;
  }
  return *this;
}

DictIndex& DictIndex::operator=(DictIndex&& other) noexcept {
  if (this != &other) {
    delete table_;
    table_ = other.table_;
    other.table_ = nullptr;
  }
  return *this;
}

DictIndex::~DictIndex() { delete table_; }

namespace {

using Items = std::vector<std::pair<Value, Value>>;

// The first item from position `from` on whose key satisfies `same`.
template <typename Same>
const Value* scan(const Items& items, size_t from, Same&& same) {
  for (size_t k = from; k < items.size(); ++k) {
    if (same(items[k].first)) return &items[k].second;
  }
  return nullptr;
}

// A lookup through the table where it still describes a prefix of the
// items, the rest searched in order; without a table, all in order.
template <typename HashOf, typename Same>
const Value* lookup(const Items& items, const DictIndex::Table* table, HashOf&& hash_of, Same&& same) {
  if (table == nullptr || !table->holds_prefix_of(items)) return scan(items, 0, same);
  const auto* slot = table->probe(hash_of(), [&](size_t at) { return same(items[at].first); });
  if (slot != nullptr) return &items[slot->at - 1].second;
  return scan(items, table->covered, same);
}

}  // namespace

const Value* Dict::find(const Value& key) const {
  return lookup(
      items, index.table_, [&] { return hash_value(key); },
      [&](const Value& item_key) { return key_equal(item_key, key); });
}

Value* Dict::find(const Value& key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

const Value* Dict::find(std::string_view key) const {
  return lookup(
      items, index.table_, [&] { return hash::bytes(key); },
      [&](const Value& item_key) {
        auto s = item_key.get_if<std::string>();
        return s != nullptr && *s == key;
      });
}

Value* Dict::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Dict*>(this)->find(key));
}

void Dict::set(Value key, Value value) {
  if (items.size() < kIndexFrom) {
    if (Value* slot = find(key)) {
      // The host keeps the first key object and replaces only the value.
      *slot = std::move(value);
      return;
    }
    items.emplace_back(std::move(key), std::move(value));
    return;
  }
  if (index.table_ == nullptr) index.table_ = new DictIndex::Table;
  DictIndex::Table& table = *index.table_;
  table.catch_up(items);
  const bool findable = key_equal(key, key);
  const uint64_t h = findable ? hash_value(key) : 0;
  if (findable) {
    if (const auto* slot = table.probe(h, [&](size_t at) { return key_equal(items[at].first, key); })) {
      items[slot->at - 1].second = std::move(value);
      return;
    }
  }
  items.emplace_back(std::move(key), std::move(value));
  table.grow_for(items.size());
  if (findable) table.place(h, items.size() - 1);
  table.covered = items.size();
  table.data = items.data();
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
