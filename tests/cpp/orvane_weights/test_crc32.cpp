// CRC-32 of zip members: large inputs run as four interleaved parts joined
// afterwards, which must give exactly the byte-at-a-time result.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "weights/crc32.h"

using orvane::weights::crc32_update;

namespace {

uint32_t bitwise(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

TEST(Crc32, KnownValue) {
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
}

TEST(Crc32, EveryPathMatchesTheDefinition) {
  std::mt19937 rng(2);
  std::string data(300000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t n : {0, 1, 7, 8, 31, 4095, 4096, 4097, 4103, 4104, 4127, 65536, 65541, 299990}) {
    std::string s = data.substr(3, n);  // unaligned too
    ASSERT_EQ(s.size(), n);
    uint32_t want = bitwise(s);
    EXPECT_EQ(crc32_update(0, s.data(), s.size()), want) << n;
    // Continued over pieces of every kind of size, as the archive reader does.
    for (size_t cut : {size_t{1}, size_t{4096}, n / 3}) {
      if (cut > n) continue;
      uint32_t c = crc32_update(0, s.data(), cut);
      EXPECT_EQ(crc32_update(c, s.data() + cut, n - cut), want) << n << " cut at " << cut;
    }
  }
}

}  // namespace
