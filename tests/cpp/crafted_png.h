// PNG files written by hand for the tests and benches of PNG reads: a
// chunk with its length and CRC, zlib's deflate of a text, and the deflate
// of small encoders that know only the fixed codes.
#pragma once

#include <zlib.h>

#include <algorithm>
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

// A zlib stream of `data` in one block of deflate's fixed Huffman codes,
// every byte a literal (no match searched): as small PNG writers make it.
// Noise grows by some 6%: bytes above 143 take 9 bits.
inline std::string fixed_code_zlib(const std::string& data) {
  std::string out("\x78\x01", 2);
  uint64_t bits = 0;
  int count = 0;
  auto put = [&](uint32_t value, int n) {  // least significant bit first
    bits |= uint64_t{value} << count;
    for (count += n; count >= 8; count -= 8, bits >>= 8) out.push_back(static_cast<char>(bits & 0xff));
  };
  auto code = [&](uint32_t c, int n) {  // a Huffman code, most significant bit first
    uint32_t reversed = 0;
    for (int k = 0; k < n; ++k) reversed |= ((c >> k) & 1u) << (n - 1 - k);
    put(reversed, n);
  };
  put(1, 1);  // the last block
  put(1, 2);  // of fixed codes
  for (const char ch : data) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 144) code(0x30u + c, 8);
    else code(0x190u + c - 144u, 9);
  }
  code(0, 7);  // end of block
  if (count > 0) put(0, 8 - count);
  const uLong sum = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uInt>(data.size()));
  return out + be32(static_cast<uint32_t>(sum));
}

// zlib's deflate of `data` with its fixed codes alone (Z_FIXED), at a level
// and a memory level.
inline std::string zlib_fixed(const std::string& data, int level, int mem_level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, mem_level, Z_FIXED);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + data.size() / 4 + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's deflate of `data` at `level`, its stream going on for `zeros`
// zero bytes more past it: image data that inflate past a PNG's rows.
inline std::string deflated_then_zeros(const std::string& data, size_t zeros, int level) {
  z_stream z{};
  deflateInit(&z, level);
  std::string out, buf(1 << 20, '\0');
  const std::string block(1 << 20, '\0');
  auto feed = [&](const std::string& in, size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(data, data.size(), Z_NO_FLUSH);
  for (size_t done = 0; done < zeros; done += block.size()) feed(block, std::min(block.size(), zeros - done), Z_NO_FLUSH);
  feed("", 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

}  // namespace crafted_png
