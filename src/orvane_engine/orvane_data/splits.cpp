/*
 * Assigns names to train or validation by hashing, with no random generator or shared state.
 * split_flags normalises each name, hashes it with the seed text to a number and compares that
 * with the ratio; split_indices turns the flags into positions. With two or more names, a side
 * depends on the rest of the list only when the comparison leaves one side empty.
 */
#include "orvane_engine/orvane_data/splits.h"

#include <openssl/sha.h>

#include <algorithm>

namespace orvane::data {

std::string _split_key(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  bool absolute = !key.empty() && key[0] == '/';
  bool drive = key.size() >= 3 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z')) &&
               key[1] == ':' && key[2] == '/';
  // "C:\a\b.jpg" becomes "b.jpg", while the relative "a/b.jpg" keeps its folder.
  if (absolute || drive) key = key.substr(key.rfind('/') + 1);
  return key;
}

double _unit(std::string_view key, std::string_view seed_text) {
  std::string text(seed_text);
  // Without the NUL, seed "1" with key "2a" would hash the same bytes as seed "12" with key "a".
  text.push_back('\0');
  text.append(key);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
  // uint64 -> double rounds to nearest, ties to even; the division by 2^64
  // is exact.
  return static_cast<double>(v) / 18446744073709551616.0;
}

double _unit(std::string_view key, int64_t seed) { return _unit(key, std::to_string(seed)); }

std::vector<bool> split_flags(const std::vector<std::string>& names, double val_ratio, std::string_view seed_text) {
  size_t n = names.size();
  if (n < 2) return std::vector<bool>(n, true);
  std::vector<std::string> keys(n);
  std::vector<double> u(n);
  std::vector<bool> is_val(n);
  size_t n_val = 0;
  for (size_t i = 0; i < n; ++i) {
    keys[i] = _split_key(names[i]);
    u[i] = _unit(keys[i], seed_text);
    is_val[i] = u[i] < val_ratio;
    n_val += is_val[i];
  }
  if (n_val == 0 || n_val == n) {
    bool to_val = n_val == 0;
    size_t pick = 0;
    for (size_t i = 1; i < n; ++i) {
      // Picks the value nearest to crossing the ratio; strict comparisons keep the earliest on
      // ties.
      if (to_val ? u[i] < u[pick] : u[i] > u[pick]) pick = i;
    }
    std::vector<bool> moved = is_val;
    for (size_t i = 0; i < n; ++i) {
      // Equal keys move together, so duplicates stay on one side.
      if (keys[i] == keys[pick]) moved[i] = to_val;
    }
    bool any_true = std::find(moved.begin(), moved.end(), true) != moved.end();
    bool any_false = std::find(moved.begin(), moved.end(), false) != moved.end();
    if (any_true && any_false) {
      is_val = std::move(moved);
    } else {
      // Reached when all names share one key: moving them all would only empty the other side, so
      // one position moves alone.
      is_val[pick] = to_val;
    }
  }
  return is_val;
}

SplitIndices split_indices(const std::vector<std::string>& names, double val_ratio, int64_t seed) {
  SplitIndices out;
  auto flags = split_flags(names, val_ratio, std::to_string(seed));
  for (size_t i = 0; i < flags.size(); ++i) (flags[i] ? out.val : out.train).push_back(i);
  return out;
}

}  // namespace orvane::data
