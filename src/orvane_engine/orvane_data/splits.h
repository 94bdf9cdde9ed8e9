// The one train/validation split of the system: each item's side follows
// from a SHA-1 digest of the seed and its normalised name, so an image lands
// on the same side in every run, on every machine and in every head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::data {

// Names exactly this rule (key normalisation, hashed text, digest bytes,
// comparison, empty-side repair).
inline const std::string SPLIT_SCHEME = "name-sha1-v1";

// Backslashes become "/"; an absolute or drive path keeps only its file name.
std::string _split_key(std::string_view name);

// First 8 bytes of SHA-1(seed text + NUL + key), big-endian, over 2^64.
// `seed_text` is the seed's decimal text ("42", "-1").
double _unit(std::string_view key, std::string_view seed_text);
double _unit(std::string_view key, int64_t seed);

// For every name, whether it goes to validation (unit value < val_ratio),
// with the empty-side repair: with two or more names neither side is empty;
// a single name goes to validation.
std::vector<bool> split_flags(const std::vector<std::string>& names, double val_ratio, std::string_view seed_text);

struct SplitIndices {
  std::vector<size_t> train;  // positions, in input order
  std::vector<size_t> val;
};

SplitIndices split_indices(const std::vector<std::string>& names, double val_ratio, int64_t seed);

// (train, val) copies of the items by the sides that `sides_of(items)` gives
// (true: validation), each part in input order. Fewer than two items all go
// to validation and `sides_of` is not called.
template <typename T, typename SidesOf>
std::pair<std::vector<T>, std::vector<T>> split_by_sides(const std::vector<T>& items, SidesOf&& sides_of) {
  std::pair<std::vector<T>, std::vector<T>> out;
  if (items.size() < 2) {
    out.second = items;
    return out;
  }
  const std::vector<bool> is_val = sides_of(items);
  for (size_t i = 0; i < items.size(); ++i) (is_val[i] ? out.second : out.first).push_back(items[i]);
  return out;
}

// (train, val) copies of the items, each in input order. `name_of` is called
// once per item, in order, and only when there are two or more items.
template <typename T, typename NameOf>
std::pair<std::vector<T>, std::vector<T>> stable_split(const std::vector<T>& items, NameOf&& name_of,
                                                       double val_ratio, int64_t seed) {
  return split_by_sides(items, [&](const std::vector<T>& all) {
    std::vector<std::string> names;
    names.reserve(all.size());
    for (const auto& it : all) names.push_back(name_of(it));
    return split_flags(names, val_ratio, std::to_string(seed));
  });
}

}  // namespace orvane::data
