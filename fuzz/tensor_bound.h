// A check of what a weight file's reader accepted: the tensors of the value
// show at most what a caller may copy out in proportion to the file (twice
// its size and 1 MB), whether they are views larger than their storage or
// one storage shown many times. A breach stops the run with what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/value.h"
#include "fuzz_files.h"

namespace orvane::fuzz {

inline void check_tensor_bytes(const Value& value, uint64_t file_size) {
  const uint64_t bound = 2 * file_size + (uint64_t{1} << 20);
  uint64_t shown = 0;
  std::vector<const Value*> todo{&value};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    if (const auto* t = v->get_if<TensorValue>()) {
      const unsigned __int128 bytes = static_cast<unsigned __int128>(t->numel()) * dtype_size(t->dtype());
      shown = bytes > bound ? bound + 1 : shown + static_cast<uint64_t>(bytes);
    } else if (const auto* l = v->get_if<List>()) {
      for (const auto& x : l->items) todo.push_back(&x);
    } else if (const auto* u = v->get_if<Tuple>()) {
      for (const auto& x : u->items) todo.push_back(&x);
    } else if (const auto* d = v->get_if<Dict>()) {
      for (const auto& kv : d->items) todo.push_back(&kv.second);
    }
    if (shown > bound)
      harness_failure("a file of " + std::to_string(file_size) + " bytes was accepted with tensors showing more than " +
                      std::to_string(bound) + " bytes");
  }
}

}  // namespace orvane::fuzz
