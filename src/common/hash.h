// Keyed hashing for tables whose keys come from outside (dict keys of a
// parsed file, attribute names, record ids). The key is drawn once per
// process, so no file can be written to pile its keys into one bucket: a
// table filled from n keys costs O(n), as the host's dict does. Results never
// depend on the key; only the layout of tables does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::hash {

// SipHash-1-3 of the bytes under the process key.
uint64_t bytes(std::string_view data);
// The same for one 64-bit word (a number, a pointer, a length).
uint64_t word(uint64_t v);
// FNV-1a of the bytes, without the key: the same in every process, for
// names made from a text that later runs must make alike. Not for tables
// whose keys come from outside.
inline uint64_t stable(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (const unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
  return h;
}
// `name` itself when it has at most `max` bytes; else cut to whole
// characters and ended in "~" and eight hex digits of stable(name), `max`
// bytes at most, so that two long names that differ only past the cut stay
// two names, alike in every run (`max` of 9 or less leaves the mark alone).
std::string fit_name(std::string_view name, size_t max);
// Folds `h` into the running hash `seed` (order matters).
inline uint64_t combine(uint64_t seed, uint64_t h) {
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 12) + (seed >> 4);
  return seed;
}

// For unordered containers keyed by text; transparent, so a string_view
// looks up a std::string key without a copy.
struct Text {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return static_cast<size_t>(bytes(s)); }
  size_t operator()(const std::string& s) const { return static_cast<size_t>(bytes(s)); }
  size_t operator()(const char* s) const { return static_cast<size_t>(bytes(s)); }
};

}  // namespace orvane::hash
