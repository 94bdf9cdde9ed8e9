// A set of names read from outside (the attribute names of one XML start
// tag, say), for telling whether a name came before. A few names are
// compared in place; past that they go to an open-addressing table under the
// keyed hash of common/hash.h, so no input can crowd one bucket and n names
// cost O(n) with no allocation per name. The set holds views: the bytes of
// each name must outlive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane {

class NameSet {
 public:
  // False when an equal name was inserted before (the set is then unchanged).
  bool insert(std::string_view name);
  size_t size() const { return count_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;  // nullptr: the slot is free
    size_t size = 0;
  };

  // Up to kFew names a tag commonly has are compared one by one: cheaper
  // than hashing them, and no table is allocated.
  static constexpr size_t kFew = 16;

  bool insert_hashed(std::string_view name, uint64_t hash);
  void rebuild(size_t capacity);

  std::array<std::string_view, kFew> few_{};
  size_t count_ = 0;
  std::vector<Slot> slots_;  // a power of two in size, at most half full
};

}  // namespace orvane
