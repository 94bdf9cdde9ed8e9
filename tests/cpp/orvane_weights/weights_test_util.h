// Helpers shared by the weight-file tests: building tensors, comparing
// values element by element, wrapping a hand-made pickle in an archive and
// running Debian's Python.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/value.h"
#include "weights/dtype_table.h"
#include "weights/weights_file.h"
#include "weights/zip_archive.h"
#include "temp_dir.h"
#include "test_files.h"

namespace wt {

using namespace orvane;

// Builds test inputs and compares results for the weight-file tests. Storages and views make
// tensors directly, while the pickle helpers return opcode fragments that are joined by
// concatenation, closed by pickle() and wrapped by archive(). diff() walks two values together and
// relies on elements() to compare tensors whatever their strides. Scratch files and Python scripts
// share the folder from temp_dir().
template <typename T>
std::shared_ptr<Storage> storage_of(DType d, const std::vector<T>& v) {
  auto s = std::make_shared<Storage>();
  s->dtype = d;
  // Copies the raw bytes, so sizeof(T) must equal the size of dtype d; nothing here checks it. T
  // cannot be bool, as std::vector<bool> has no data().
  s->bytes.assign(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  return s;
}

// Offset and strides are in elements. Bounds are not checked, which lets a test build a view that
// runs past its storage, but elements() must not be called on such a view.
inline TensorValue view(std::shared_ptr<const Storage> s, int64_t offset, std::vector<int64_t> shape,
                        std::vector<int64_t> stride) {
  TensorValue t;
  t.storage = std::move(s);
  t.offset = offset;
  t.shape = std::move(shape);
  t.stride = std::move(stride);
  return t;
}

inline TensorValue contiguous(std::shared_ptr<const Storage> s, std::vector<int64_t> shape) {
  std::vector<int64_t> stride(shape.size(), 1);
  // Each stride is the product of the sizes after it: {2, 3, 4} gives {12, 4, 1}. Shapes with
  // fewer than two dimensions skip the loop.
  for (size_t d = shape.size(); d-- > 1;) stride[d - 1] = stride[d] * shape[d];
  return view(std::move(s), 0, std::move(shape), std::move(stride));
}

// The elements a tensor shows, in row-major order, as raw bytes.
inline std::string elements(const TensorValue& t) {
  size_t es = dtype_size(t.dtype());
  // Starting at 1 makes a scalar yield one element; a size of 0 makes the result empty.
  int64_t n = 1;
  for (auto s : t.shape) n *= s;
  std::string out;
  std::vector<int64_t> idx(t.shape.size(), 0);
  for (int64_t k = 0; k < n; ++k) {
    int64_t off = t.offset;
    for (size_t d = 0; d < idx.size(); ++d) off += idx[d] * t.stride[d];
    out.append(t.storage->bytes.data() + off * static_cast<int64_t>(es), es);
    // Counts up like an odometer, last dimension fastest, carrying to the left when one wraps.
    // Shape {4, 3} with strides {1, 4} visits 0, 4, 8, 1, 5, 9 and so on.
    for (size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] < t.shape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}

// Deep equality, tensors by dtype, shape, flags and elements; "" when equal,
// else where they differ.
inline std::string diff(const Value& a, const Value& b, const std::string& at = "$") {
  // Values of different types differ even when equal as numbers, such as 1 and 1.0. Past this
  // line, b.as<T>() matches the type found in a.
  if (a.v.index() != b.v.index()) return at + ": " + a.type_name() + " vs " + b.type_name();
  if (auto x = a.get_if<bool>()) return *x == b.as<bool>() ? "" : at + ": bool";
  if (auto x = a.get_if<int64_t>()) return *x == b.as<int64_t>() ? "" : at + ": " + std::to_string(*x) + " vs " + std::to_string(b.as<int64_t>());
  if (auto x = a.get_if<double>()) {
    double y = b.as<double>();
    // Two NaNs count as equal, and the sign bit tells 0.0 from -0.0.
    return (*x == y || (*x != *x && y != y)) && std::signbit(*x) == std::signbit(y) ? "" : at + ": float";
  }
  if (auto x = a.get_if<std::string>()) return *x == b.as<std::string>() ? "" : at + ": '" + *x + "' vs '" + b.as<std::string>() + "'";
  if (auto x = a.get_if<Bytes>()) return x->data == b.as<Bytes>().data ? "" : at + ": bytes differ";
  auto seq = [&](const std::vector<Value>& p, const std::vector<Value>& q) -> std::string {
    if (p.size() != q.size()) return at + ": length " + std::to_string(p.size()) + " vs " + std::to_string(q.size());
    for (size_t i = 0; i < p.size(); ++i)
      if (auto d = diff(p[i], q[i], at + "[" + std::to_string(i) + "]"); !d.empty()) return d;
    return "";
  };
  if (auto x = a.get_if<List>()) return seq(x->items, b.as<List>().items);
  if (auto x = a.get_if<Tuple>()) return seq(x->items, b.as<Tuple>().items);
  if (auto x = a.get_if<Dict>()) {
    const auto& y = b.as<Dict>();
    if (x->ordered_dict != y.ordered_dict) return at + ": OrderedDict flag";
    if (x->items.size() != y.items.size()) return at + ": dict size";
    // Entries are paired by position, so the same keys in another order count as a difference.
    for (size_t i = 0; i < x->items.size(); ++i) {
      if (auto d = diff(x->items[i].first, y.items[i].first, at + ".key" + std::to_string(i)); !d.empty()) return d;
      if (auto d = diff(x->items[i].second, y.items[i].second, at + "." + std::to_string(i)); !d.empty()) return d;
    }
    return "";
  }
  if (auto x = a.get_if<TensorValue>()) {
    const auto& y = b.as<TensorValue>();
    if (x->dtype() != y.dtype()) return at + ": dtype";
    if (x->shape != y.shape) return at + ": shape";
    if (x->requires_grad != y.requires_grad) return at + ": requires_grad";
    if (x->is_parameter != y.is_parameter) return at + ": is_parameter";
    // Strides and offsets are not compared, so a transposed view equals its compact copy.
    if (elements(*x) != elements(y)) return at + ": elements";
    return "";
  }
  return "";
}

// Building blocks of hand-written pickles.
inline std::string le(uint64_t v, int n) {
  std::string out;
  // Lowest byte first: 1000 is 0x3E8, so le(1000, 2) gives E8 03. n may be at most 8, the width of
  // v.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string op(int code) { return std::string(1, static_cast<char>(code)); }
inline std::string text(std::string_view s) { return "X" + le(s.size(), 4) + std::string(s); }
// One unsigned byte: v must lie in 0 to 255, as higher bits are dropped.
inline std::string int1(int v) { return "K" + le(static_cast<uint64_t>(v), 1); }
// Any 64-bit integer, as LONG1 of 8 bytes.
inline std::string long8(int64_t v) { return op(0x8a) + "\x08" + le(static_cast<uint64_t>(v), 8); }
inline std::string global(std::string_view module, std::string_view name) {
  return "c" + std::string(module) + "\n" + std::string(name) + "\n";
}
inline const std::string kProto = "\x80\x02";
inline std::string pickle(const std::string& body) { return kProto + body + "."; }
// The persistent id of a storage and a _rebuild_tensor_v2 call on it.
inline std::string storage_pid(const std::string& cls, const std::string& key, int numel) {
  // A mark, five items, then t to gather them into a tuple and Q to use it as a persistent id. J
  // takes four bytes, signed.
  return "(" + text("storage") + global("torch", cls) + text(key) + text("cpu") + "J" + le(static_cast<uint32_t>(numel), 4) +
         "tQ";
}
inline std::string tensor_call(const std::string& pid, int offset, const std::string& size, const std::string& stride) {
  // size and stride are pickle fragments that must each push one tuple. After them come False for
  // requires_grad and an empty OrderedDict, made by calling the class with no arguments; the last
  // R makes the rebuild call.
  return global("torch._utils", "_rebuild_tensor_v2") + "(" + pid + "J" + le(static_cast<uint32_t>(offset), 4) + size +
         stride + "\x89" + global("collections", "OrderedDict") + ")Rt" + "R";
}

// An archive holding `pickle` as archive/data.pkl plus the given records.
inline std::string archive(const std::string& pickle,
                           const std::vector<std::pair<std::string, std::string>>& records = {}) {
  std::string out;
  // The writer appends to out through a reference, so finish() must come before out is returned.
  weights::zip::Writer w([&](const char* p, size_t n) { out.append(p, n); });
  w.add("archive/data.pkl", pickle);
  for (const auto& [k, v] : records) w.add("archive/" + k, v);
  w.add("archive/version", "3\n");
  w.finish();
  return out;
}

// One scratch folder per test program, removed when the program ends.
inline std::filesystem::path temp_dir() {
  // Created on the first call and shared by every source file of the program, since the function
  // is inline.
  static TempDir dir;
  return dir.path;
}

using test_files::read_file;
using test_files::write_file;

// Runs a Python script with Debian's interpreter; returns its exit status
// and puts its merged output in `output`.
inline int run_python(const std::string& script, std::string& output) {
  auto path = temp_dir() / "script.py";
  write_file(path, script);
  // Changing folder first lets a script use relative names for files in the scratch folder. The
  // single quotes hold as long as the path contains none itself.
  std::string cmd = "cd '" + temp_dir().string() + "' && /usr/bin/python3 '" + path.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  output.clear();
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = pclose(p);
  // A child that did not exit normally gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace wt
