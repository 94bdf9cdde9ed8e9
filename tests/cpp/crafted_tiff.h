// A TIFF written by hand, byte by byte, for the tests and benches that need
// one no encoder writes (a tile larger than its image, a strip of millions of
// rows): little-endian, one directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace crafted_tiff {

inline std::string le16(unsigned v) { return std::string{char(v & 255), char((v >> 8) & 255)}; }
inline std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

struct Entry {
  unsigned tag, type;  // 3 SHORT, 4 LONG
  std::vector<uint32_t> values;
};

// The file of `entries` (sorted by tag), the values that do not fit an
// entry after the directory, then `tail`, at which every StripOffsets and
// TileOffsets value points.
inline std::string file(std::vector<Entry> entries, const std::string& tail) {
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const size_t ifd_end = 8 + 2 + 12 * entries.size() + 4;
  auto layout = [&](uint32_t data_offset) {
    std::string body, extra;
    for (const Entry& e : entries) {
      std::string packed;
      for (uint32_t v : e.values) {
        if (e.tag == 273 || e.tag == 324) v = data_offset;
        packed += e.type == 3 ? le16(v) : le32(v);
      }
      std::string field = packed;
      if (packed.size() <= 4) {
        field.resize(4, '\0');
      } else {
        field = le32(static_cast<uint32_t>(ifd_end + extra.size()));
        extra += packed;
      }
      body += le16(e.tag) + le16(e.type) + le32(static_cast<uint32_t>(e.values.size())) + field;
    }
    return std::string("II*\0", 4) + le32(8) + le16(static_cast<unsigned>(entries.size())) + body + le32(0) + extra;
  };
  return layout(static_cast<uint32_t>(layout(0).size())) + tail;
}

}  // namespace crafted_tiff
