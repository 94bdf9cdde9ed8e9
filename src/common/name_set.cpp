#include "common/name_set.h"

#include <algorithm>
#include <cstring>

#include "common/hash.h"

namespace orvane {

namespace {

// A free slot is marked by a null pointer, so an empty name must point somewhere.
constexpr char kEmpty[] = "";

bool same(std::string_view a, const char* data, size_t size) {
  return a.size() == size && (size == 0 || std::memcmp(a.data(), data, size) == 0);
}

}  // namespace

bool NameSet::insert(std::string_view name) {
  if (slots_.empty()) {
    const auto few_end = few_.begin() + static_cast<ptrdiff_t>(count_);
    if (std::find(few_.begin(), few_end, name) != few_end) return false;
    if (count_ < kFew) {
      few_[count_++] = name;
      return true;
    }
    rebuild(4 * kFew);
  }
  return insert_hashed(name, hash::bytes(name));
}

bool NameSet::insert_hashed(std::string_view name, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  // Linear probing: the keyed hash spreads the names, so runs stay short.
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.data == nullptr) {
      s = Slot{hash, name.empty() ? kEmpty : name.data(), name.size()};
      if (++count_ * 2 > slots_.size()) rebuild(slots_.size() * 2);
      return true;
    }
    if (s.hash == hash && same(name, s.data, s.size)) return false;
  }
}

// Moves every name into a free table of `capacity` slots (the few kept in
// place on the first call), each name's hash reused rather than recomputed.
void NameSet::rebuild(size_t capacity) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  const size_t mask = capacity - 1;
  auto place = [&](const Slot& s) {
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].data != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  };
  if (old.empty()) {
    for (size_t k = 0; k < count_; ++k) {
      const std::string_view n = few_[k];
      place(Slot{hash::bytes(n), n.empty() ? kEmpty : n.data(), n.size()});
    }
    return;
  }
  for (const Slot& s : old)
    if (s.data != nullptr) place(s);
}

}  // namespace orvane
