/*
 * Hashes byte strings and single words under one process-wide key, and shortens long names with an
 * unkeyed mark. Both keyed functions start a fresh Sip state, feed it 64-bit blocks and end with
 * finish(). fit_name() takes stable() instead, so its names don't vary with the key.
 */
#include "common/hash.h"

#include <cstdio>
#include <cstring>
#include <random>

namespace orvane::hash {

namespace {

struct Key {
  uint64_t k0, k1;
};

const Key& process_key() {
  // Initialised once, even when threads race here; a key that changed later would make filled
  // tables miss their entries.
  static const Key key = [] {
    std::random_device rd;
    auto draw = [&] { return (static_cast<uint64_t>(rd()) << 32) ^ rd(); };
    return Key{draw(), draw()};
  }();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0, v1, v2, v3;

  explicit Sip(const Key& k)
      : v0(k.k0 ^ 0x736f6d6570736575ULL),
        v1(k.k1 ^ 0x646f72616e646f6dULL),
        v2(k.k0 ^ 0x6c7967656e657261ULL),
        v3(k.k1 ^ 0x7465646279746573ULL) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  // One compression round per block, three at the end (SipHash-1-3).
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  uint64_t finish(uint64_t last) {
    block(last);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

inline uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t bytes(std::string_view data) {
  Sip s(process_key());
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, p + i, 8);
    if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) m = __builtin_bswap64(m);
    s.block(m);
  }
  // The last block holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte: 11
  // bytes make one full block, then 3 bytes below 11 << 56.
  return s.finish((static_cast<uint64_t>(n) << 56) | load_le(p + i, n - i));
}

uint64_t word(uint64_t v) {
  Sip s(process_key());
  s.block(v);
  // Matches bytes() over v's eight little-endian bytes: length 8, no tail.
  return s.finish(uint64_t{8} << 56);
}

std::string fit_name(std::string_view name, size_t max) {
  if (name.size() <= max) return std::string(name);
  const uint64_t h = stable(name);
  char mark[10];
  std::snprintf(mark, sizeof mark, "~%08x", static_cast<unsigned>(h ^ (h >> 32)));
  const size_t marked = sizeof mark - 1;
  // With max 12, 3 bytes stay before the 9-byte mark; if name[3] continues a UTF-8 character, the
  // cut moves back to its start.
  size_t keep = max > marked ? max - marked : 0;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(name.substr(0, keep)) + mark;
}

}  // namespace orvane::hash
