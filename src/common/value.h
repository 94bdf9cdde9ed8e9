// A plain value as the Python host has them: None, bool, int, float, str,
// bytes, list, tuple, dict (insertion-ordered; keys are values, normally str
// or int) and CPU tensors. It is the model of everything the weight files
// (bundles, checkpoints) hold, of configuration knob values and of keyword
// values crossing the Python boundary.
//
// Tensors here are plain data (dtype, shape, strides, offset into a shared
// storage) with no torch dependency; the weight-file library converts them to
// and from torch::Tensor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvane {

enum class DType { Float32, Float64, Float16, BFloat16, Int64, Int32, Int16, Int8, UInt8, Bool };

// Bytes per element.
size_t dtype_size(DType dtype);
// The torch storage class name, e.g. "FloatStorage", "LongStorage".
const char* dtype_storage_name(DType dtype);

// A tensor storage: the raw little-endian bytes of `nbytes / dtype_size`
// elements. Shared between tensors that view the same storage.
struct Storage {
  DType dtype = DType::Float32;
  std::string bytes;
};

struct TensorValue {
  std::shared_ptr<const Storage> storage;
  int64_t offset = 0;             // in elements
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;    // in elements
  bool requires_grad = false;
  bool is_parameter = false;      // stored as torch.nn.Parameter
  DType dtype() const { return storage ? storage->dtype : DType::Float32; }
  int64_t numel() const;
};

struct Value;

struct NoneValue {
  bool operator==(const NoneValue&) const = default;
};

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct List {
  std::vector<Value> items;
};

struct Tuple {
  std::vector<Value> items;
};

// The hashed index of a dict's keys that set() keeps once the dict is past a
// few keys, so that filling a dict from n keys costs O(n), not O(n^2). A copy
// starts without one (set() builds it again); a move takes it along.
class DictIndex {
 public:
  DictIndex() noexcept = default;
  DictIndex(const DictIndex&) noexcept {}
  DictIndex(DictIndex&& other) noexcept : table_(other.table_) { other.table_ = nullptr; }
  DictIndex& operator=(const DictIndex& other) noexcept;
  DictIndex& operator=(DictIndex&& other) noexcept;
  ~DictIndex();

  struct Table;  // defined where it is used (value.cpp)

 private:
  friend struct Dict;
  Table* table_ = nullptr;
};

// Insertion-ordered mapping. Lookup follows the host's key equality
// (1, 1.0 and True are one key).
//
// Callers may read `items`, append to it and change values in place: the
// index notices appends (and any reallocation or shrinking of `items`) and
// catches up, and lookups are right either way. Keys already in `items` are
// changed only through set(), or by assigning the whole Dict.
struct Dict {
  std::vector<std::pair<Value, Value>> items;
  bool ordered_dict = false;  // written back as collections.OrderedDict
  DictIndex index{};  // the {} lets Dict{{...}} leave it out without a warning

  const Value* find(const Value& key) const;
  Value* find(const Value& key);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // A string literal is a str key (without these, "k" would be ambiguous).
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  Value* find(const char* key) { return find(std::string_view(key)); }
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  Value* find(const std::string& key) { return find(std::string_view(key)); }
  // Sets key to value: replaces in place when present, else appends.
  void set(Value key, Value value);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const;  // defined below, once Value is complete (clang needs it)
};

struct Value {
  using Variant = std::variant<NoneValue, bool, int64_t, double, std::string, Bytes, List, Tuple, Dict,
                               TensorValue>;
  Variant v;

  Value() : v(NoneValue{}) {}
  Value(NoneValue n) : v(n) {}
  Value(bool b) : v(b) {}
  Value(int i) : v(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v(i) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Tuple t) : v(std::move(t)) {}
  Value(Dict d) : v(std::move(d)) {}
  Value(TensorValue t) : v(std::move(t)) {}

  bool is_none() const { return std::holds_alternative<NoneValue>(v); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  const T& as() const { return std::get<T>(v); }
  template <typename T>
  T& as() { return std::get<T>(v); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v); }

  // The host's type name: "NoneType", "bool", "int", "float", "str", "bytes",
  // "list", "tuple", "dict", "Tensor".
  const char* type_name() const;
  // The host's truth rule: None, False, 0, 0.0, "", b"", [], (), {} are false.
  bool truthy() const;
};

inline size_t Dict::size() const { return items.size(); }

// The host's == for values used as keys or compared in lists (numbers compare
// by value across bool/int/float; tensors compare by identity of storage).
bool key_equal(const Value& a, const Value& b);

// A hash of a key consistent with key_equal: equal keys hash alike (1, 1.0
// and True; a str and the same text as a string_view, see hash::bytes). Every
// NaN hashes alike. Keyed per process (common/hash.h).
uint64_t hash_value(const Value& v);

}  // namespace orvane
