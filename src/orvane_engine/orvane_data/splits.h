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

// (train, val) copies of the items, each in input order. `name_of` is called
// once per item, in order, and only when there are two or more items.
template <typename T, typename NameOf>
std::pair<std::vector<T>, std::vector<T>> stable_split(const std::vector<T>& items, NameOf&& name_of,
                                                       double val_ratio, int64_t seed) {
  std::pair<std::vector<T>, std::vector<T>> out;
  if (items.size() < 2) {
    out.second = items;
    return out;
  }
  std::vector<std::string> names;
  names.reserve(items.size());
  for (const auto& it : items) names.push_back(name_of(it));
  auto idx = split_indices(names, val_ratio, seed);
  for (size_t i : idx.train) out.first.push_back(items[i]);
  for (size_t i : idx.val) out.second.push_back(items[i]);
  return out;
}

}  // namespace orvane::data
