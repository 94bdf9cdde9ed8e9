// Image pixel sizes from the file header alone, never decoding pixels. The
// size is the one stored in the header (no EXIF rotation), as the image
// library of the readers reports it. PNG, BMP, GIF, PSD and PNM go through
// stb's header probe; JPEG, TIFF and WebP headers are read here (stb knows
// only the baseline and progressive JPEG frames, the image library every
// frame kind).
#include <cstdio>
#include <cstring>
#include <memory>

#include "orvane_engine/orvane_data/readers_detail.h"

// stb is compiled into this file only, with internal linkage, so no other
// library's copy can clash with it.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_ONLY_PSD
#define STBI_ONLY_PNM
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace orvane::data {

namespace {

using Size = std::pair<int64_t, int64_t>;

// The image library refuses to open images of more than twice this many
// pixels (a decompression-bomb guard); such files count as unreadable.
constexpr int64_t kMaxImagePixels = 1024LL * 1024 * 1024 / 4 / 3;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool read_at(FILE* f, uint64_t offset, void* buf, size_t n) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

uint64_t get_uint(const unsigned char* p, int bytes, bool little) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) {
    int idx = little ? bytes - 1 - k : k;
    v = (v << 8) | p[idx];
  }
  return v;
}

// First image file directory of a TIFF or BigTIFF: ImageWidth (256) and
// ImageLength (257).
std::optional<Size> tiff_size(FILE* f, const unsigned char* head, size_t head_len) {
  if (head_len < 8) return std::nullopt;
  bool little = head[0] == 'I';
  uint64_t version = get_uint(head + 2, 2, little);
  bool big = version == 43;
  uint64_t ifd;
  if (big) {
    if (head_len < 16 || get_uint(head + 4, 2, little) != 8) return std::nullopt;
    ifd = get_uint(head + 8, 8, little);
  } else {
    ifd = get_uint(head + 4, 4, little);
  }
  unsigned char cnt[8];
  int count_bytes = big ? 8 : 2;
  if (!read_at(f, ifd, cnt, static_cast<size_t>(count_bytes))) return std::nullopt;
  uint64_t n = get_uint(cnt, count_bytes, little);
  size_t entry_len = big ? 20 : 12;
  if (n == 0 || n > 65535) return std::nullopt;
  std::vector<unsigned char> entries(static_cast<size_t>(n) * entry_len);
  if (!read_at(f, ifd + static_cast<uint64_t>(count_bytes), entries.data(), entries.size())) return std::nullopt;
  std::optional<int64_t> width, height;
  for (uint64_t e = 0; e < n; ++e) {
    const unsigned char* p = entries.data() + e * entry_len;
    uint64_t tag = get_uint(p, 2, little);
    if (tag != 256 && tag != 257) continue;
    uint64_t type = get_uint(p + 2, 2, little);
    const unsigned char* val = p + (big ? 12 : 8);
    int64_t v;
    if (type == 3) {
      v = static_cast<int64_t>(get_uint(val, 2, little));
    } else if (type == 4) {
      v = static_cast<int64_t>(get_uint(val, 4, little));
    } else if (type == 16 && big) {
      v = static_cast<int64_t>(get_uint(val, 8, little));
    } else if (type == 1) {
      v = val[0];
    } else {
      return std::nullopt;
    }
    (tag == 256 ? width : height) = v;
  }
  if (!width || !height) return std::nullopt;
  return Size{*width, *height};
}

std::optional<Size> webp_size(FILE* f) {
  unsigned char b[30];
  if (!read_at(f, 0, b, sizeof b)) return std::nullopt;
  const unsigned char* d = b + 20;
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    if (d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return std::nullopt;
    return Size{static_cast<int64_t>(get_uint(d + 6, 2, true) & 0x3fff),
                static_cast<int64_t>(get_uint(d + 8, 2, true) & 0x3fff)};
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    if (d[0] != 0x2f) return std::nullopt;
    uint64_t bits = get_uint(d + 1, 4, true);
    return Size{static_cast<int64_t>((bits & 0x3fff) + 1), static_cast<int64_t>(((bits >> 14) & 0x3fff) + 1)};
  }
  if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    // The canvas size, which is also an animation's size.
    return Size{static_cast<int64_t>(get_uint(d + 4, 3, true) + 1),
                static_cast<int64_t>(get_uint(d + 7, 3, true) + 1)};
  }
  return std::nullopt;
}

// Frame header markers: SOF0-SOF3, SOF5-SOF7, SOF9-SOF11, SOF13-SOF15. C4
// (DHT), C8 (JPG) and CC (DAC) share the range but are no frames.
bool is_frame_marker(unsigned m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Walks the marker segments after SOI up to the first frame header.
std::optional<Size> jpeg_size(FILE* f) {
  if (fseeko(f, 2, SEEK_SET) != 0) return std::nullopt;
  for (;;) {
    int c = std::fgetc(f);
    if (c != 0xff) return std::nullopt;
    while (c == 0xff) c = std::fgetc(f);  // fill bytes
    if (c == EOF) return std::nullopt;
    unsigned marker = static_cast<unsigned>(c);
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // no length field
    if (marker == 0xd9 || marker == 0xda) return std::nullopt;             // image data before any frame
    unsigned char len_bytes[2];
    if (std::fread(len_bytes, 1, 2, f) != 2) return std::nullopt;
    uint64_t len = get_uint(len_bytes, 2, false);
    if (len < 2) return std::nullopt;
    if (is_frame_marker(marker)) {
      unsigned char frame[5];  // precision, height, width
      if (len < 2 + sizeof frame || std::fread(frame, 1, sizeof frame, f) != sizeof frame) return std::nullopt;
      int64_t height = static_cast<int64_t>(get_uint(frame + 1, 2, false));
      int64_t width = static_cast<int64_t>(get_uint(frame + 3, 2, false));
      if (width == 0 || height == 0) return std::nullopt;
      return Size{width, height};
    }
    if (fseeko(f, static_cast<off_t>(len - 2), SEEK_CUR) != 0) return std::nullopt;
  }
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> read_image_size(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::nullopt;
  unsigned char head[16] = {};
  size_t got = std::fread(head, 1, sizeof head, f.get());
  std::optional<Size> size;
  if (got >= 8 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                   (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))) {
    size = tiff_size(f.get(), head, got);
  } else if (got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    size = webp_size(f.get());
  } else if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) {
    size = jpeg_size(f.get());
  } else {
    if (fseeko(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
    int w = 0, h = 0, comp = 0;
    if (stbi_info_from_file(f.get(), &w, &h, &comp)) size = Size{w, h};
    // A negative BMP height marks rows stored top-down; the size is its magnitude.
    if (size && head[0] == 'B' && head[1] == 'M' && size->second < 0) size->second = -size->second;
  }
  if (!size || size->first < 0 || size->second < 0) return std::nullopt;
  if (static_cast<__int128>(size->first) * size->second > 2 * kMaxImagePixels) return std::nullopt;
  return size;
}

}  // namespace orvane::data
