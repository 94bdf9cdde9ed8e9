// PNG files written by hand for the tests and benches of PNG reads: a
// chunk with its length and CRC, and zlib's deflate of a text.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

namespace crafted_png {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string chunk(const std::string& name, const std::string& body) {
  const std::string named = name + body;
  const uLong crc =
      crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(named.data()), static_cast<uInt>(named.size()));
  return be32(static_cast<uint32_t>(body.size())) + named + be32(static_cast<uint32_t>(crc));
}

inline std::string deflated(const std::string& text) {
  uLongf n = compressBound(static_cast<uLong>(text.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 9);
  out.resize(n);
  return out;
}

}  // namespace crafted_png
