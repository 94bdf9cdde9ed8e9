// The pickle layer of torch-format weight files (internal to the codec).
//
// unpickle() is an allow-list reader: plain values, containers, memo and
// framing opcodes, and only the globals a weight file needs (bytes as Python
// writes them, OrderedDict, tensors, parameters, typed storages through
// persistent ids). pickle() writes protocol 2 as Python's pickler does for
// torch.save.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace orvane::weights {

// Called once per distinct storage key met in the pickle; returns the
// storage holding exactly numel elements of dtype, or throws.
using StorageLookup =
    std::function<std::shared_ptr<const Storage>(const std::string& key, DType dtype, int64_t numel)>;

// Limits of the reader (hostile input).
inline constexpr int kMaxDepth = 1000;   // container nesting
inline constexpr int kMaxDims = 64;      // tensor dimensions

// Throws WeightFileError (no file name in the message). `release`, when
// given, is told of pickle bytes that have been copied out (a mapped file
// can drop those pages).
Value unpickle(std::string_view pickle, const StorageLookup& storages,
               const std::function<void(std::string_view)>& release = {});

struct PickledStorage {
  std::string key;
  std::shared_ptr<const Storage> storage;
};

// What a sizing pass learns of a value without encoding anything: the
// pickle's length, and the text length of each bytes value in order of
// writing (so that the writing pass need not count them again).
struct PickleSize {
  uint64_t bytes = 0;
  std::vector<uint64_t> texts;
};
PickleSize pickle_size(const Value& value);

// Writes `value` as protocol 2 to `out` in chunks; returns the storages the
// tensors referred to, in order of first use (keys "0", "1", ...). The same
// value always gives the same bytes. `size`, when given, is what
// pickle_size() measured of this same value.
std::vector<PickledStorage> pickle(const Value& value, const std::function<void(const char*, size_t)>& out,
                                   const PickleSize* size = nullptr);

}  // namespace orvane::weights
