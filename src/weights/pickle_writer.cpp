// Protocol 2 as Python's pickler writes it for torch.save: the same opcodes,
// batching and memo entries, so that Python reads the result back unchanged.
// The memo only ever reuses what Python itself shares: globals, the constant
// texts of storage ids and of bytes, and each storage's key.
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "common/errors.h"
#include "common/utf8.h"
#include "weights/latin1.h"
#include "weights/pickle.h"

namespace orvane::weights {
namespace {

constexpr size_t kBatch = 1000;     // Python's pickler batch size
constexpr size_t kBuffer = 1 << 20;

class Writer {
 public:
  // Without `out`, a sizing pass: nothing is written or encoded, and
  // `measure` receives the length and the text length of each bytes value.
  // With `known` (what a sizing pass measured), those lengths are not
  // counted again.
  Writer(const std::function<void(const char*, size_t)>* out, PickleSize* measure, const PickleSize* known)
      : out_(out), measure_(measure), known_(known) {
    if (out_) buf_ = std::make_unique<char[]>(kBuffer);
  }

  std::vector<PickledStorage> dump(const Value& v) {
    put("\x80\x02", 2);
    save(v, 0);
    put(".", 1);
    flush();
    if (measure_) measure_->bytes = sized_;
    return std::move(storages_);
  }

 private:
  // ------------------------------------------------------------ output
  void put(const char* p, size_t n) {
    if (!out_) {
      sized_ += n;
      return;
    }
    if (n > kBuffer - len_) {
      flush();
      if (n >= kBuffer) return (*out_)(p, n);
    }
    std::memcpy(buf_.get() + len_, p, n);
    len_ += n;
  }
  void put(char c) {
    if (!out_) {
      ++sized_;
      return;
    }
    if (len_ == kBuffer) flush();
    buf_[len_++] = c;
  }
  void flush() {
    if (out_ && len_ > 0) (*out_)(buf_.get(), len_);
    len_ = 0;
  }
  void le(uint64_t v, int n) {
    char b[8];
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    put(b, n);
  }

  // ------------------------------------------------------------ memo
  void memoize() {
    uint64_t idx = next_memo_++;
    if (idx < 256) {
      put('q');
      le(idx, 1);
    } else {
      put('r');
      le(idx, 4);
    }
  }
  void get(uint64_t idx) {
    if (idx < 256) {
      put('h');
      le(idx, 1);
    } else {
      put('j');
      le(idx, 4);
    }
  }
  // Writes a global once, then refers to it through the memo.
  void global(const std::string& module, const std::string& name) {
    std::string key = module + "\n" + name + "\n";
    auto it = globals_.find(key);
    if (it != globals_.end()) return get(it->second);
    put('c');
    put(key.data(), key.size());
    globals_.emplace(key, next_memo_);
    memoize();
  }
  // A text Python's pickler shares (one string object): written once.
  void shared_text(const std::string& s) {
    auto it = texts_.find(s);
    if (it != texts_.end()) return get(it->second);
    texts_.emplace(s, next_memo_);
    text(s);
  }

  // ------------------------------------------------------------ values
  void integer(int64_t v) {
    if (v >= 0 && v <= 0xFF) {
      put('K');
      le(static_cast<uint64_t>(v), 1);
    } else if (v >= 0 && v <= 0xFFFF) {
      put('M');
      le(static_cast<uint64_t>(v), 2);
    } else if (v >= -0x80000000LL && v <= 0x7FFFFFFFLL) {
      put('J');
      le(static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(v))), 4);
    } else {
      // LONG1 with the shortest two's complement, as Python's encode_long.
      unsigned char b[8];
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
      int n = 8;
      while (n > 1) {
        unsigned char top = b[n - 1], next = b[n - 2];
        if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80))) --n;
        else break;
      }
      put('\x8a');
      le(static_cast<uint64_t>(n), 1);
      put(reinterpret_cast<const char*>(b), n);
    }
  }

  void real(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((bits >> (8 * (7 - i))) & 0xFF);
    put('G');
    put(b, 8);
  }

  void text(std::string_view s) {
    // The host pickles a str with "surrogatepass": an undecodable byte of a
    // text is its lone surrogate's three-byte form there.
    const std::string encoded = utf8::to_surrogatepass(s);
    if (encoded.size() > 0xFFFFFFFFull) throw ValueError("cannot save a text larger than 4 GiB in a weight file");
    put('X');
    le(encoded.size(), 4);
    put(encoded.data(), encoded.size());
    memoize();
  }

  // _codecs.encode(<the bytes as latin-1 text>, 'latin1'), empty bytes too:
  // Python's restricted loader accepts this form and not builtins.bytes.
  void bytes(const std::string& b) {
    global("_codecs", "encode");
    uint64_t len;
    if (known_) {
      if (next_text_ >= known_->texts.size()) throw std::logic_error("pickle writer: value differs from its sizing pass");
      len = known_->texts[next_text_++];
    } else {
      len = utf8_size_of_latin1(b);
    }
    if (measure_) measure_->texts.push_back(len);
    if (len > 0xFFFFFFFFull) throw ValueError("cannot save a bytes value larger than 4 GiB (as text) in a weight file");
    put('X');
    le(len, 4);
    if (!out_) {
      sized_ += len;
    } else {
      // Encoded straight into the output buffer, as much at a time as the
      // room left can take (at most two bytes out per byte in).
      std::string_view rest = b;
      uint64_t written = 0;
      while (!rest.empty()) {
        if (kBuffer - len_ < 64) flush();
        size_t take = std::min(rest.size(), (kBuffer - len_) / 2);
        char* at = buf_.get() + len_;
        size_t produced = static_cast<size_t>(latin1_to_utf8(rest.substr(0, take), at) - at);
        len_ += produced;
        written += produced;
        rest.remove_prefix(take);
      }
      if (written != len) throw std::logic_error("pickle writer: value differs from its sizing pass");
    }
    memoize();
    shared_text("latin1");
    put('\x86');
    memoize();
    put('R');
    memoize();
  }

  void ordered_dict_call() {
    global("collections", "OrderedDict");
    put(')');
    put('R');
    memoize();
  }

  // CPython's pickler: a one-item list is APPEND; longer lists go in
  // MARK ... APPENDS batches of up to 1000, a one-item last batch included.
  void items_of(const std::vector<Value>& items, int depth) {
    if (items.size() == 1) {
      save(items[0], depth + 1);
      return put('a');
    }
    for (size_t i = 0; i < items.size(); i += kBatch) {
      put('(');
      for (size_t j = i; j < std::min(items.size(), i + kBatch); ++j) save(items[j], depth + 1);
      put('e');
    }
  }

  void pair(const Dict& d, size_t j, int depth) {
    save(d.items[j].first, depth + 1);
    save(d.items[j].second, depth + 1);
  }

  // A plain dict: one item is SETITEM; otherwise MARK ... SETITEMS batches,
  // and a size that is a multiple of 1000 ends with an empty batch, as
  // CPython writes it.
  void dict_items(const Dict& d, int depth) {
    size_t n = d.items.size();
    if (n == 0) return;
    if (n == 1) {
      pair(d, 0, depth);
      return put('s');
    }
    size_t i = 0, batch;
    do {
      put('(');
      for (batch = 0; i < n && batch < kBatch; ++i, ++batch) pair(d, i, depth);
      put('u');
    } while (batch == kBatch);
  }

  // An OrderedDict's items come through its reduce iterator: a batch of one
  // is SETITEM, longer batches MARK ... SETITEMS, no empty batch.
  void ordered_items(const Dict& d, int depth) {
    size_t n = d.items.size();
    for (size_t i = 0; i < n; i += kBatch) {
      size_t m = std::min(kBatch, n - i);
      if (m == 1) {
        pair(d, i, depth);
        put('s');
        break;
      }
      put('(');
      for (size_t j = i; j < i + m; ++j) pair(d, j, depth);
      put('u');
    }
  }

  void int_tuple(const std::vector<int64_t>& v) {
    if (v.empty()) return put(')');
    if (v.size() > 3) put('(');
    for (int64_t x : v) integer(x);
    put(v.size() == 1 ? '\x85' : v.size() == 2 ? '\x86' : v.size() == 3 ? '\x87' : 't');
    memoize();
  }

  static void check_tensor(const TensorValue& t) {
    if (!t.storage) throw ValueError("cannot save a tensor without storage");
    size_t size = dtype_size(t.storage->dtype);
    if (t.storage->bytes.size() % size)
      throw ValueError("cannot save a tensor whose storage is not a whole number of elements");
    int64_t numel = static_cast<int64_t>(t.storage->bytes.size() / size);
    if (t.shape.size() != t.stride.size()) throw ValueError("cannot save a tensor whose shape and stride differ in length");
    if (t.offset < 0 || t.offset > numel) throw ValueError("cannot save a tensor whose offset lies outside its storage");
    int64_t count = 1, last = t.offset;
    bool overflow = false;
    for (size_t d = 0; d < t.shape.size(); ++d) {
      if (t.shape[d] < 0 || t.stride[d] < 0) throw ValueError("cannot save a tensor with a negative size or stride");
      overflow |= __builtin_mul_overflow(count, t.shape[d], &count);
      int64_t step = 0;
      if (t.shape[d] > 0) overflow |= __builtin_mul_overflow(t.shape[d] - 1, t.stride[d], &step) ||
                                      __builtin_add_overflow(last, step, &last);
    }
    if (overflow || (count > 0 && last >= numel))
      throw ValueError("cannot save a tensor whose elements lie outside its storage");
  }

  void tensor(const TensorValue& t) {
    check_tensor(t);
    if (t.is_parameter) global("torch._utils", "_rebuild_parameter");
    global("torch._utils", "_rebuild_tensor_v2");
    put('(');
    // The storage's persistent id: ('storage', torch.<X>Storage, key, 'cpu', numel).
    put('(');
    shared_text("storage");
    global("torch", dtype_storage_name(t.storage->dtype));
    auto it = storage_keys_.find(t.storage.get());
    if (it == storage_keys_.end()) {
      std::string key = std::to_string(storages_.size());
      storages_.push_back({key, t.storage});
      it = storage_keys_.emplace(t.storage.get(), next_memo_).first;
      text(key);
    } else {
      get(it->second);
    }
    shared_text("cpu");
    integer(static_cast<int64_t>(t.storage->bytes.size() / dtype_size(t.storage->dtype)));
    put('t');
    memoize();
    put('Q');
    integer(t.offset);
    int_tuple(t.shape);
    int_tuple(t.stride);
    // A parameter's data is a plain tensor; requires_grad goes on the parameter.
    put(t.requires_grad && !t.is_parameter ? '\x88' : '\x89');
    ordered_dict_call();
    put('t');
    memoize();
    put('R');
    memoize();
    if (t.is_parameter) {
      put(t.requires_grad ? '\x88' : '\x89');
      ordered_dict_call();
      put('\x87');
      memoize();
      put('R');
      memoize();
    }
  }

  void save(const Value& v, int depth) {
    if (depth > kMaxDepth) throw ValueError("cannot save values nested deeper than " + std::to_string(kMaxDepth) + " levels");
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, NoneValue>) {
            put('N');
          } else if constexpr (std::is_same_v<T, bool>) {
            put(x ? '\x88' : '\x89');
          } else if constexpr (std::is_same_v<T, int64_t>) {
            integer(x);
          } else if constexpr (std::is_same_v<T, double>) {
            real(x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(x);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            bytes(x.data);
          } else if constexpr (std::is_same_v<T, List>) {
            put(']');
            memoize();
            items_of(x.items, depth);
          } else if constexpr (std::is_same_v<T, Tuple>) {
            if (x.items.empty()) return put(')');
            if (x.items.size() > 3) put('(');
            for (const auto& item : x.items) save(item, depth + 1);
            size_t n = x.items.size();
            put(n == 1 ? '\x85' : n == 2 ? '\x86' : n == 3 ? '\x87' : 't');
            memoize();
          } else if constexpr (std::is_same_v<T, Dict>) {
            if (x.ordered_dict) {
              ordered_dict_call();
              ordered_items(x, depth);
            } else {
              put('}');
              memoize();
              dict_items(x, depth);
            }
          } else if constexpr (std::is_same_v<T, TensorValue>) {
            tensor(x);
          }
        },
        v.v);
  }

  const std::function<void(const char*, size_t)>* out_;
  PickleSize* measure_;
  const PickleSize* known_;
  size_t next_text_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  uint64_t sized_ = 0;
  uint64_t next_memo_ = 0;
  std::map<std::string, uint64_t> globals_, texts_;
  std::unordered_map<const Storage*, uint64_t> storage_keys_;  // storage -> memo index of its key
  std::vector<PickledStorage> storages_;
};

}  // namespace

PickleSize pickle_size(const Value& value) {
  PickleSize size;
  Writer w(nullptr, &size, nullptr);
  w.dump(value);
  return size;
}

std::vector<PickledStorage> pickle(const Value& value, const std::function<void(const char*, size_t)>& out,
                                   const PickleSize* size) {
  Writer w(&out, nullptr, size);
  return w.dump(value);
}

}  // namespace orvane::weights
