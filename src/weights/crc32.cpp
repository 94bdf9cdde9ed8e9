#include "weights/crc32.h"

#include <array>
#include <cstring>

namespace orvane::weights {
namespace {

constexpr uint32_t kPoly = 0xEDB88320u;  // reflected

// Slicing-by-8 tables: storages run to hundreds of megabytes, and a
// byte-at-a-time loop would dominate reading time.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  // x^(2^k) modulo the polynomial, for combining the CRCs of adjacent parts.
  std::array<uint32_t, 32> x2n{};
  Tables();
};

// a * b modulo the polynomial, both reflected (bit 31 is x^0).
uint32_t multmodp(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = b & 1 ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

Tables::Tables() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? kPoly ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; ++i)
    for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  uint32_t p = 1u << 30;  // x^1
  x2n[0] = p;
  for (int k = 1; k < 32; ++k) x2n[k] = p = multmodp(p, p);
}

const Tables& tables() {
  static const Tables tb;
  return tb;
}

// x^(8n) modulo the polynomial: what n zero bytes do to a CRC register.
uint32_t shift_of_bytes(uint64_t n) {
  const auto& x2n = tables().x2n;
  uint32_t p = 1u << 31;  // x^0
  for (int k = 3; n; n >>= 1, ++k)
    if (n & 1) p = multmodp(x2n[k & 31], p);
  return p;
}

// One slicing-by-8 step of the raw register (no pre- or post-inversion).
inline uint32_t step8(const std::array<std::array<uint32_t, 256>, 8>& t, uint32_t c, const unsigned char* p) {
  uint32_t lo, hi;
  std::memcpy(&lo, p, 4);
  std::memcpy(&hi, p + 4, 4);
  lo ^= c;
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

uint32_t raw_update(uint32_t c, const unsigned char* p, size_t n) {
  const auto& t = tables().t;
  for (; n >= 8; p += 8, n -= 8) c = step8(t, c, p);
  while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

constexpr size_t kLanes = 4;
constexpr size_t kParallelFrom = 4096;

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (n < kParallelFrom) return ~raw_update(~crc, p, n);
  // One register's steps form a chain of table loads; four registers over
  // four parts of the data keep the loads in flight together. The parts'
  // CRCs are then joined: shifting a register over the bytes that follow
  // it is a multiplication by x^(8 * their length).
  const auto& t = tables().t;
  const size_t part = n / kLanes / 8 * 8;
  uint32_t c[kLanes] = {~crc, 0, 0, 0};
  for (size_t i = 0; i < part; i += 8) {
    c[0] = step8(t, c[0], p + i);
    c[1] = step8(t, c[1], p + part + i);
    c[2] = step8(t, c[2], p + 2 * part + i);
    c[3] = step8(t, c[3], p + 3 * part + i);
  }
  c[3] = raw_update(c[3], p + 4 * part, n - 4 * part);
  const uint32_t shift = shift_of_bytes(part);
  uint32_t r = c[0];
  r = multmodp(shift, r) ^ c[1];
  r = multmodp(shift, r) ^ c[2];
  r = multmodp(shift_of_bytes(n - 3 * part), r) ^ c[3];
  return ~r;
}

}  // namespace orvane::weights
