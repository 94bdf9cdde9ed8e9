// Image pixel sizes from the file header alone, never decoding pixels. The
// size is the one stored in the header (no EXIF rotation).
//
// By the readers' image library's rule, the file's first bytes choose its
// one reader: PNG, GIF and PSD headers go through stb's header probe for
// that format alone; JPEG, TIFF, WebP, BMP and binary PNM headers are read
// here. A header that library would refuse, or that gives no positive size,
// makes no size.
//
// The decoders' bound is read by the decoders' own rules
// (image_header_decoders.cpp, image_header_codecs.cpp).
#include "common/image_header.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/errors.h"
#include "common/files.h"
#include "common/image_header_source.h"
#include "common/pytext.h"

// stb is compiled into this file only, with internal linkage, so no other
// library's copy can clash with it. Its JPEG and PNM readers are left out:
// their header parsing overruns a table and overflows on hostile files, and
// this file reads those headers itself.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_PSD
#define STBI_NO_STDIO
// No failure texts: nothing reads them, and stb writes its unknown-chunk text
// into one static buffer that threads would share.
#define STBI_NO_FAILURE_STRINGS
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

namespace orvane::images {

namespace header_detail {

namespace {

// pread() until n bytes or the end of the file; what it read.
size_t pread_full(int fd, unsigned char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  return got;
}

}  // namespace

size_t read_some(Source& src, uint64_t offset, void* buf, size_t n) {
  // An empty read may be handed an empty buffer's null pointer, which no
  // copy may be given, even of nothing.
  if (n == 0) return 0;
  if (src.fd < 0) {
    if (offset >= src.bytes.size()) return 0;
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, src.bytes.size() - offset));
    std::memcpy(buf, src.bytes.data() + offset, k);
    return k;
  }
  if (offset >= kFarOffset) return 0;
  if (n > sizeof src.window) return pread_full(src.fd, static_cast<unsigned char*>(buf), n, offset);
  if (offset < src.window_offset || offset + n > src.window_offset + src.window_len) {
    src.window_offset = offset;
    src.window_len = pread_full(src.fd, src.window, sizeof src.window, offset);
  }
  const uint64_t start = offset - src.window_offset;
  size_t k = start >= src.window_len ? 0 : std::min<size_t>(n, src.window_len - static_cast<size_t>(start));
  std::memcpy(buf, src.window + start, k);
  return k;
}

bool read_at(Source& src, uint64_t offset, void* buf, size_t n) { return read_some(src, offset, buf, n) == n; }

uint64_t source_size(const Source& src) {
  if (src.fd < 0) return src.bytes.size();
  struct stat st;
  if (::fstat(src.fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t get_uint(const unsigned char* p, int bytes, bool little) {
  uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) {
    int idx = little ? bytes - 1 - k : k;
    v = (v << 8) | p[idx];
  }
  return v;
}

}  // namespace header_detail

namespace {

using Size = PixelSize;
using header_detail::get_uint;
using header_detail::kFarOffset;
using header_detail::read_at;
using header_detail::read_some;
using header_detail::Source;

// ---- TIFF --------------------------------------------------------------------

// The first value of a SHORT, LONG or (BigTIFF) LONG8 entry, stored in the
// entry or, when it does not fit there, at the offset the entry gives. The
// image library refuses other types (BYTE among them) and empty entries.
std::optional<int64_t> tiff_value(Source& src, const unsigned char* entry, bool big, bool little) {
  uint64_t type = get_uint(entry + 2, 2, little);
  uint64_t count = get_uint(entry + 4, big ? 8 : 4, little);
  int size = type == 3 ? 2 : type == 4 ? 4 : type == 16 && big ? 8 : 0;
  if (size == 0 || count == 0) return std::nullopt;
  const unsigned char* field = entry + (big ? 12 : 8);
  const int field_len = big ? 8 : 4;
  unsigned char value[8];
  if (count > static_cast<uint64_t>(field_len / size)) {
    uint64_t at = get_uint(field, field_len, little);
    if (!read_at(src, at, value, static_cast<size_t>(size))) return std::nullopt;
  } else {
    std::memcpy(value, field, static_cast<size_t>(size));
  }
  uint64_t v = get_uint(value, size, little);
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// First image file directory of a TIFF or BigTIFF: ImageWidth (256) and
// ImageLength (257). A tag given twice counts by its last entry, as the
// readers' image library takes it.
std::optional<Size> tiff_size(Source& src, const unsigned char* head, size_t head_len) {
  if (head_len < 8) return std::nullopt;
  bool little = head[0] == 'I';
  bool big = get_uint(head + 2, 2, little) == 43;
  uint64_t ifd;
  if (big) {
    if (head_len < 16 || get_uint(head + 4, 2, little) != 8) return std::nullopt;
    ifd = get_uint(head + 8, 8, little);
  } else {
    ifd = get_uint(head + 4, 4, little);
  }
  if (ifd >= kFarOffset) return std::nullopt;
  unsigned char cnt[8];
  const int count_bytes = big ? 8 : 2;
  if (!read_at(src, ifd, cnt, static_cast<size_t>(count_bytes))) return std::nullopt;
  uint64_t n = get_uint(cnt, count_bytes, little);
  const size_t entry_len = big ? 20 : 12;
  if (n == 0 || n > 65535) return std::nullopt;
  std::optional<int64_t> width, height;
  unsigned char entry[20];
  for (uint64_t e = 0; e < n; ++e) {
    if (!read_at(src, ifd + count_bytes + e * entry_len, entry, entry_len)) return std::nullopt;
    uint64_t tag = get_uint(entry, 2, little);
    if (tag != 256 && tag != 257) continue;
    std::optional<int64_t> v = tiff_value(src, entry, big, little);
    if (!v) return std::nullopt;
    (tag == 256 ? width : height) = *v;
  }
  if (!width || !height) return std::nullopt;
  return Size{*width, *height};
}

// ---- WebP --------------------------------------------------------------------

// The first chunk's header: a lossy key frame that is shown and of a known
// profile, a lossless stream of version 0, or the extended format's canvas.
std::optional<Size> webp_size(Source& src) {
  unsigned char b[30];
  if (!read_at(src, 0, b, sizeof b)) return std::nullopt;
  const unsigned char* d = b + 20;
  if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
    uint64_t tag = get_uint(d, 3, true);
    bool key_frame = (tag & 1) == 0, shown = (tag >> 4) & 1;
    if (!key_frame || ((tag >> 1) & 7) > 3 || !shown) return std::nullopt;
    if (d[3] != 0x9d || d[4] != 0x01 || d[5] != 0x2a) return std::nullopt;
    return Size{static_cast<int64_t>(get_uint(d + 6, 2, true) & 0x3fff),
                static_cast<int64_t>(get_uint(d + 8, 2, true) & 0x3fff)};
  }
  if (std::memcmp(b + 12, "VP8L", 4) == 0) {
    if (d[0] != 0x2f) return std::nullopt;
    uint64_t bits = get_uint(d + 1, 4, true);
    if ((bits >> 29) != 0) return std::nullopt;
    return Size{static_cast<int64_t>((bits & 0x3fff) + 1), static_cast<int64_t>(((bits >> 14) & 0x3fff) + 1)};
  }
  if (std::memcmp(b + 12, "VP8X", 4) == 0) {
    // The canvas size, which is also an animation's size.
    return Size{static_cast<int64_t>(get_uint(d + 4, 3, true) + 1),
                static_cast<int64_t>(get_uint(d + 7, 3, true) + 1)};
  }
  return std::nullopt;
}

// ---- JPEG --------------------------------------------------------------------

// Frame header markers: SOF0-SOF3, SOF5-SOF7, SOF9-SOF11, SOF13-SOF15. C4
// (DHT), C8 (JPG) and CC (DAC) share the range but are no frames.
bool is_frame_marker(unsigned m) {
  return m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc;
}

// Walks the marker segments after SOI to the first scan, as the image
// library does: every segment up to and including the scan header whole, the
// size that of the last frame header (or DHP) before the scan, whose samples
// are 8-bit in 1, 3 or 4 components. Restart markers, SOI and EOI stand
// alone; markers below C0 are none the library knows.
std::optional<Size> jpeg_size(Source& src) {
  uint64_t pos = 2;
  std::optional<Size> size;
  unsigned char c;
  for (;;) {
    if (!read_at(src, pos++, &c, 1) || c != 0xff) return std::nullopt;
    do {  // fill bytes
      if (!read_at(src, pos++, &c, 1)) return std::nullopt;
    } while (c == 0xff);
    const unsigned marker = c;
    if (marker >= 0xd0 && marker <= 0xd9) continue;  // RST0-7, SOI, EOI: no length field
    if (marker < 0xc0) return std::nullopt;
    unsigned char len_bytes[2];
    if (!read_at(src, pos, len_bytes, 2)) return std::nullopt;
    const uint64_t len = get_uint(len_bytes, 2, false);
    if (len < 2) return std::nullopt;
    if (is_frame_marker(marker) || marker == 0xde) {
      unsigned char frame[6];  // precision, height, width, components
      if (len < 2 + sizeof frame || !read_at(src, pos + 2, frame, sizeof frame)) return std::nullopt;
      if (frame[0] != 8 || (frame[5] != 1 && frame[5] != 3 && frame[5] != 4)) return std::nullopt;
      size = Size{static_cast<int64_t>(get_uint(frame + 3, 2, false)),
                  static_cast<int64_t>(get_uint(frame + 1, 2, false))};
    }
    // A segment cut short by the end of the file makes no image.
    if (!read_at(src, pos + len - 1, &c, 1)) return std::nullopt;
    if (marker == 0xda) return size;  // start of scan
    pos += len;
  }
}

// ---- binary PNM --------------------------------------------------------------

bool pnm_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// P5 (grey) and P6 (colour) headers as the image library reads them: the
// magic number ends in white space; width, height and maxval are tokens
// separated by white space, each of 1 to 10 digits, the last of which may
// end the file; a '#' drops the rest of its line wherever it stands. Maxval
// is 1 to 65535. Digits only: the numbers stay far below any overflow.
std::optional<Size> pnm_size(Source& src) {
  uint64_t pos = 2;
  unsigned char c;
  if (!read_at(src, pos++, &c, 1) || !pnm_space(c)) return std::nullopt;
  int64_t values[3];
  for (int64_t& value : values) {
    value = 0;
    int digits = 0;
    while (read_at(src, pos, &c, 1)) {
      ++pos;
      if (pnm_space(c)) {
        if (digits == 0) continue;
        break;
      }
      if (c == '#') {
        while (read_at(src, pos, &c, 1)) {
          ++pos;
          if (c == '\n' || c == '\r') break;
        }
        continue;
      }
      if (c < '0' || c > '9' || digits == 10) return std::nullopt;
      value = value * 10 + (c - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
  }
  if (values[2] < 1 || values[2] > 65535) return std::nullopt;
  return Size{values[0], values[1]};
}

// ---- BMP ---------------------------------------------------------------------

// As the image library's BMP reader takes the header: an info header of 12
// (OS/2: 16-bit width and height), 40, 64, 108 or 124 bytes, whole in the
// file (52- and 56-byte ones it refuses); 1, 4, 8, 16, 24 or 32 bits;
// uncompressed, RLE8 or RLE4 (whatever the depth: the reader checks none
// there), or bit fields of a layout it knows, whose masks follow a 40-byte
// header; a palette of 1 to 65536 colours. Width and height are unsigned;
// a height whose top byte is 0xFF is negative (rows stored top down) and
// counts by its magnitude.
std::optional<Size> bmp_size(Source& src) {
  unsigned char h[18];
  if (!read_at(src, 0, h, sizeof h)) return std::nullopt;
  const uint64_t header_size = get_uint(h + 14, 4, true);
  if (header_size != 12 && header_size != 40 && header_size != 64 && header_size != 108 && header_size != 124) {
    return std::nullopt;
  }
  unsigned char info[124];
  if (!read_at(src, 18, info, header_size - 4)) return std::nullopt;
  uint64_t width, height, bits, compression = 0, colours = 0;
  if (header_size == 12) {
    width = get_uint(info, 2, true);
    height = get_uint(info + 2, 2, true);
    bits = get_uint(info + 6, 2, true);
  } else {
    width = get_uint(info, 4, true);
    height = get_uint(info + 4, 4, true);
    if (info[7] == 0xff) height = (uint64_t{1} << 32) - height;
    bits = get_uint(info + 10, 2, true);
    compression = get_uint(info + 12, 4, true);
    colours = get_uint(info + 28, 4, true);
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return std::nullopt;
  if (compression == 3) {
    uint64_t masks[4] = {0, 0, 0, 0};
    if (header_size >= 56) {
      for (int k = 0; k < 4; ++k) masks[k] = get_uint(info + 36 + 4 * k, 4, true);
    } else {
      unsigned char m[12];
      if (!read_at(src, 14 + header_size, m, sizeof m)) return std::nullopt;
      for (int k = 0; k < 3; ++k) masks[k] = get_uint(m + 4 * k, 4, true);
    }
    auto is = [&](uint64_t r, uint64_t g, uint64_t b) { return masks[0] == r && masks[1] == g && masks[2] == b; };
    bool known;
    if (bits == 32) {
      const uint64_t a = masks[3];
      known = (is(0xff0000, 0xff00, 0xff) && (a == 0 || a == 0xff000000)) ||
              (is(0xff000000, 0xff0000, 0xff00) && (a == 0 || a == 0xff)) ||
              (is(0xff, 0xff00, 0xff0000) && a == 0xff000000) || (is(0, 0, 0) && a == 0);
    } else if (bits == 24) {
      known = is(0xff0000, 0xff00, 0xff);
    } else if (bits == 16) {
      known = is(0xf800, 0x7e0, 0x1f) || is(0x7c00, 0x3e0, 0x1f);
    } else {
      known = false;
    }
    if (!known) return std::nullopt;
  } else if (compression > 2) {
    return std::nullopt;
  }
  if (bits <= 8) {
    if (colours == 0) colours = uint64_t{1} << bits;
    if (colours > 65536) return std::nullopt;
  }
  return Size{static_cast<int64_t>(width), static_cast<int64_t>(height)};
}

// ---- stb's formats -------------------------------------------------------------

// What stb takes and the image library refuses: a header cut short by the
// end of the file (stb reads zeros past it); a PSD of other than 8 bits per
// channel or of fewer than 3 channels.
bool holds(Source& src, uint64_t n) {
  unsigned char c;
  return n > 0 && read_at(src, n - 1, &c, 1);
}

bool psd_header_ok(Source& src) {
  unsigned char h[26];
  if (!read_at(src, 0, h, sizeof h)) return false;
  return get_uint(h + 12, 2, false) >= 3 && get_uint(h + 22, 2, false) == 8;
}

// stb reads through callbacks over the source.
struct StbCursor {
  Source* src;
  uint64_t pos = 0;
  bool at_end = false;
};

int stb_read(void* user, char* data, int size) {
  auto* cur = static_cast<StbCursor*>(user);
  size_t want = size > 0 ? static_cast<size_t>(size) : 0;
  size_t got = read_some(*cur->src, cur->pos, data, want);
  cur->pos += got;
  cur->at_end = got < want;
  return static_cast<int>(got);
}

void stb_skip(void* user, int n) {
  auto* cur = static_cast<StbCursor*>(user);
  if (n < 0) {
    uint64_t back = static_cast<uint64_t>(-static_cast<int64_t>(n));
    cur->pos = back > cur->pos ? 0 : cur->pos - back;
  } else {
    cur->pos = std::min<uint64_t>(cur->pos + static_cast<uint64_t>(n), kFarOffset);
  }
  cur->at_end = false;
}

int stb_eof(void* user) { return static_cast<StbCursor*>(user)->at_end ? 1 : 0; }

using StbInfo = int (*)(stbi__context*, int*, int*, int*);

// One stb format's header probe alone: no other format's probe sees the
// bytes this one read.
std::optional<Size> stb_size(Source& src, StbInfo info) {
  StbCursor cur{&src};
  stbi_io_callbacks io{stb_read, stb_skip, stb_eof};
  stbi__context ctx;
  stbi__start_callbacks(&ctx, &io, &cur);
  int w = 0, h = 0, comp = 0;
  if (!info(&ctx, &w, &h, &comp)) return std::nullopt;
  return Size{w, h};
}

// stb refuses a PNG whose pixels would take more than 2^30 bytes before it
// gives the size; the readers' image library reads such a header, and the
// pixel limit then decides about the image (always above the default one).
// Its size is read from the IHDR chunk, which a PNG begins with.
std::optional<Size> png_size_beyond_stb(Source& src) {
  unsigned char h[24];
  if (!read_at(src, 0, h, sizeof h)) return std::nullopt;
  if (get_uint(h + 8, 4, false) != 13 || std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
  const uint64_t w = get_uint(h + 16, 4, false), ht = get_uint(h + 20, 4, false);
  constexpr uint64_t kMaxSide = (uint64_t{1} << 31) - 1;
  if (w == 0 || ht == 0 || w > kMaxSide || ht > kMaxSide) return std::nullopt;
  // Smaller: stb refused the header for another reason.
  if (static_cast<unsigned __int128>(w) * ht * 4 <= (uint64_t{1} << 30)) return std::nullopt;
  return Size{static_cast<int64_t>(w), static_cast<int64_t>(ht)};
}

// The size by the readers' image library's rule.
std::optional<Size> library_size(Source& src) {
  unsigned char head[16] = {};
  const size_t got = read_some(src, 0, head, sizeof head);
  auto starts = [&](const char* magic, size_t n) { return got >= n && std::memcmp(head, magic, n) == 0; };
  std::optional<Size> size;
  if (got >= 8 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                   (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43)))) {
    size = tiff_size(src, head, got);
  } else if (starts("RIFF", 4) && got >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0) {
    size = webp_size(src);
  } else if (starts("\xff\xd8\xff", 3)) {
    size = jpeg_size(src);
  } else if (starts("\x89PNG\r\n\x1a\n", 8)) {
    // The signature and a whole IHDR chunk with its checksum.
    if (holds(src, 33)) {
      size = stb_size(src, stbi__png_info);
      if (!size) size = png_size_beyond_stb(src);
    }
  } else if (starts("GIF8", 4)) {
    // The signature and the logical screen descriptor.
    if (holds(src, 13)) size = stb_size(src, stbi__gif_info);
  } else if (starts("BM", 2)) {
    size = bmp_size(src);
  } else if (starts("8BPS", 4)) {
    if (psd_header_ok(src)) size = stb_size(src, stbi__psd_info);
  } else if (starts("P5", 2) || starts("P6", 2)) {
    size = pnm_size(src);
  }
  if (!size || size->first <= 0 || size->second <= 0) return std::nullopt;
  return size;
}

std::optional<Size> image_size(Source& src, HeaderRule rule) {
  if (rule == HeaderRule::Library) return library_size(src);
  std::optional<Size> size = header_detail::decoder_size(src);
  if (!size || size->first <= 0 || size->second <= 0) return std::nullopt;
  return size;
}

// The image's size by the decoders' rule and its decoder's costs beyond it;
// the JPEG's scans where `whole` holds the whole file.
std::optional<DecodeCost> cost_of(Source& src, std::optional<std::string_view> whole) {
  const std::optional<Size> size = image_size(src, HeaderRule::Largest);
  if (!size) return std::nullopt;
  DecodeCost cost;
  cost.size = *size;
  const header_detail::Decoder decoder = header_detail::decoder_for(src);
  if (decoder == header_detail::Decoder::Tiff) {
    if (const std::optional<header_detail::TiffTile> tile = header_detail::tiff_decoder_tile(src, *size)) {
      cost.tile = tile->size;
      cost.tiles_walked = tile->walked;
      cost.strip = tile->strip;
      cost.tile_refused = tile->refused;
    }
  }
  if (decoder == header_detail::Decoder::Jp2 || decoder == header_detail::Decoder::J2k) {
    cost.jpeg2000 = header_detail::jpeg2000_decoder_cost(src, decoder == header_detail::Decoder::J2k);
  }
  if (decoder == header_detail::Decoder::Exr) {
    if (const std::optional<header_detail::ExrChannels> channels = header_detail::exr_decoder_channels(src)) {
      cost.exr_channels = channels->channels;
      cost.exr_channel_samples = channels->samples;
      cost.exr_sample_bytes = channels->sample_bytes;
      cost.exr_block_width = channels->block_width;
      cost.exr_block_lines = channels->block_lines;
      cost.exr_block_bytes = channels->block_bytes;
      cost.exr_allocated_block_bytes = channels->allocated_block_bytes;
      cost.exr_block_data_bytes = channels->block_data_bytes;
    }
  }
  if (whole && decoder == header_detail::Decoder::Jpeg) {
    const header_detail::JpegScans scans = header_detail::jpeg_decoder_scans(*whole);
    cost.scans = scans.count;
    cost.progressive = scans.progressive;
  }
  return cost;
}

// `read(src)` over the regular file at `path`, opened once; nullopt where
// there is none.
template <typename Read>
auto with_file(const std::string& path, Read read) -> decltype(read(std::declval<Source&>())) {
  // A name holding NUL names no file (the system would read it only up to
  // the NUL); a FIFO or a device is no image, and is never read.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const files::OpenedFile f = files::open_regular(path);
  if (f.fd < 0) return std::nullopt;
  Source src;
  src.fd = f.fd;
  return read(src);
}

}  // namespace

std::optional<PixelSize> header_size(const std::string& path, HeaderRule rule) {
  return with_file(path, [&](Source& src) { return image_size(src, rule); });
}

std::optional<PixelSize> header_size_of_bytes(std::string_view bytes, HeaderRule rule) {
  Source src;
  src.bytes = bytes;
  return image_size(src, rule);
}

std::optional<DecodeCost> decode_cost(const std::string& path) {
  return with_file(path, [](Source& src) { return cost_of(src, std::nullopt); });
}

std::optional<DecodeCost> decode_cost_of_fields(const std::string& path) {
  return with_file(path, [](Source& src) {
    src.fields_only = true;
    return cost_of(src, std::nullopt);
  });
}

std::optional<DecodeCost> decode_cost_of_bytes(std::string_view bytes) {
  Source src;
  src.bytes = bytes;
  return cost_of(src, bytes);
}

int64_t pixel_limit() {
  const char* text = std::getenv(kPixelLimitVariable);
  if (text == nullptr) return kDefaultPixelLimit;
  const std::optional<int64_t> limit = pytext::parse_int(text);
  if (!limit || *limit < 1) {
    throw ValueError(std::string(kPixelLimitVariable) + " must be a whole number of pixels of at least 1, not " +
                     pytext::repr_str(text));
  }
  return *limit;
}

bool above_limit(const PixelSize& size, int64_t limit) {
  return static_cast<__int128>(size.first) * size.second > limit;
}

std::string over_limit_reason(const PixelSize& size, int64_t limit) {
  return std::to_string(size.first) + " x " + std::to_string(size.second) + " pixels, above the limit of " +
         std::to_string(limit) + " pixels (set " + kPixelLimitVariable + " to raise it)";
}

}  // namespace orvane::images
