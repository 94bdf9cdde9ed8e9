// The decoders' bound by their library's (OpenCV's) own rules: which of its
// decoders takes a file (the first, in its order, whose signature the
// file's first bytes match: no other decoder is tried when that one's header
// is refused), and, for the formats whose header no library of their own
// reads, the size its hand-written reader takes: BMP, Radiance HDR, Sun
// raster, PBM/PGM/PPM, PAM and PFM. Each reader below follows that
// reader's code: the bytes it reads (a read past the end of the data fails
// it, as its stream throws there), its integer types and what it refuses.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/image_header_source.h"

namespace orvane::images::header_detail {

namespace {

using Size = PixelSize;

// Thrown where the decoder's stream would throw: a read past the end.
struct EndOfData {};

// The decoders' byte stream: sequential reads that fail past the end.
class Cursor {
 public:
  explicit Cursor(Source& src) : src_(src) {}
  int byte() {
    unsigned char c;
    if (!read_at(src_, pos_, &c, 1)) throw EndOfData{};
    ++pos_;
    return c;
  }
  void bytes(void* out, size_t n) {
    if (n > 0 && !read_at(src_, pos_, out, n)) throw EndOfData{};
    pos_ += n;
  }
  // Bytes that must be there, not kept.
  void need(uint64_t n) {
    unsigned char c;
    if (n > 0 && (pos_ + n - 1 >= kFarOffset || !read_at(src_, pos_ + n - 1, &c, 1))) throw EndOfData{};
    pos_ += n;
  }
  void skip(uint64_t n) { pos_ = std::min<uint64_t>(pos_ + n, kFarOffset); }
  // Little- and big-endian words, as signed ints as the decoders take them.
  int le16() {
    int v = byte();
    return v | byte() << 8;
  }
  int32_t le32() {
    uint32_t v = static_cast<uint32_t>(byte());
    v |= static_cast<uint32_t>(byte()) << 8;
    v |= static_cast<uint32_t>(byte()) << 16;
    v |= static_cast<uint32_t>(byte()) << 24;
    return static_cast<int32_t>(v);
  }
  int32_t be32() {
    uint32_t v = static_cast<uint32_t>(byte()) << 24;
    v |= static_cast<uint32_t>(byte()) << 16;
    v |= static_cast<uint32_t>(byte()) << 8;
    v |= static_cast<uint32_t>(byte());
    return static_cast<int32_t>(v);
  }
  uint64_t pos() const { return pos_; }

 private:
  Source& src_;
  uint64_t pos_ = 0;
};

// The C library's classes in the "C" locale, which the decoders run in.
bool c_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool c_digit(int c) { return c >= '0' && c <= '9'; }

std::optional<Size> positive(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  return Size{width, height};
}

// ---- BMP ----------------------------------------------------------------------

enum BmpCompression { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3 };

// An info header of 12 bytes (OS/2) or of any size from 36 up; 1, 4, 8, 24
// or 32 bits uncompressed, 16 or 32 uncompressed or with bit fields (16 bits
// only with the 5-5-5 or 5-6-5 masks), 4 bits RLE4, 8 bits RLE8; its palette
// in the file. A negative height marks rows stored top down.
std::optional<Size> bmp_size(Source& src) {
  Cursor s(src);
  s.skip(10);
  s.le32();  // offset of the pixels
  const int32_t size = s.le32();
  if (size <= 0) return std::nullopt;
  int32_t width = 0, height = 0;
  if (size >= 36) {
    width = s.le32();
    height = s.le32();
    const int32_t bpp = s.le32() >> 16;
    const int32_t compression = s.le32();
    if (compression < kRgb || compression > kBitfields) return std::nullopt;
    s.skip(12);
    const int32_t colours_used = s.le32();
    if (bpp == 32 && compression == kBitfields && size >= 56) {
      s.skip(4);
      s.need(16);  // the four masks
      s.skip(static_cast<uint64_t>(size - 56));
    } else {
      s.skip(static_cast<uint64_t>(size - 36));
    }
    const bool known = ((bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32) && compression == kRgb) ||
                       ((bpp == 16 || bpp == 32) && (compression == kRgb || compression == kBitfields)) ||
                       (bpp == 4 && compression == kRle4) || (bpp == 8 && compression == kRle8);
    if (width <= 0 || height == 0 || !known) return std::nullopt;
    if (bpp <= 8) {
      if (colours_used < 0 || colours_used > 256) return std::nullopt;
      s.need(static_cast<uint64_t>(colours_used == 0 ? 1 << bpp : colours_used) * 4);
    } else if (bpp == 16 && compression == kBitfields) {
      const int32_t red = s.le32(), green = s.le32(), blue = s.le32();
      const bool rgb555 = blue == 0x1f && green == 0x3e0 && red == 0x7c00;
      const bool rgb565 = blue == 0x1f && green == 0x7e0 && red == 0xf800;
      if (!rgb555 && !rgb565) return std::nullopt;
    }
  } else if (size == 12) {
    width = s.le16();
    height = s.le16();
    const int32_t bpp = s.le32() >> 16;
    if (width <= 0 || height == 0 || !(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32)) {
      return std::nullopt;
    }
    if (bpp <= 8) s.need(static_cast<uint64_t>(3) << bpp);
  } else {
    return std::nullopt;
  }
  // The decoder takes the magnitude of the height; that of INT_MIN is none.
  if (height == INT32_MIN) return std::nullopt;
  return positive(width, height < 0 ? -int64_t{height} : height);
}

// ---- Radiance HDR ---------------------------------------------------------------

// fgets() into a 128-byte buffer over the bytes: up to 127 of them, through
// the first newline; false at the end of the data with nothing read. The
// text is as the C string functions see it (up to a NUL it may hold).
class Lines {
 public:
  explicit Lines(Source& src) : src_(src) {}
  bool next(char (&buf)[128]) {
    size_t n = 0;
    unsigned char c;
    while (n < 127 && read_at(src_, pos_, &c, 1)) {
      ++pos_;
      buf[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    buf[n] = '\0';
    return n > 0;
  }

 private:
  Source& src_;
  uint64_t pos_ = 0;
};

// A first line of any content; lines up to an empty one, among which
// "FORMAT=32-bit_rle_rgbe"; then "-Y <height> +X <width>" as sscanf reads it.
std::optional<Size> hdr_size(Source& src) {
  Lines lines(src);
  char buf[128];
  if (!lines.next(buf)) return std::nullopt;
  bool has_format = false;
  for (;;) {
    if (!lines.next(buf)) return std::nullopt;
    if (buf[0] == '\n') break;
    if (buf[0] == '#') continue;
    if (std::strcmp(buf, "FORMAT=32-bit_rle_rgbe\n") == 0) has_format = true;
  }
  if (!has_format || !lines.next(buf)) return std::nullopt;
  int width = 0, height = 0;
  if (std::sscanf(buf, "-Y %d +X %d", &height, &width) < 2) return std::nullopt;
  return positive(width, height);
}

// ---- Sun raster -----------------------------------------------------------------

// Big-endian: width, height, depth 1, 8, 24 or 32, the old or standard
// encoding (the decoder compares the run-length and RGB encodings with its
// pixel type, which is not set yet, so it never takes them), and no colour
// map or an RGB one of at most 3 << depth bytes, there in the file.
std::optional<Size> sunras_size(Source& src) {
  Cursor s(src);
  s.skip(4);
  const int32_t width = s.be32(), height = s.be32(), bpp = s.be32();
  const int64_t palette_size = bpp > 0 && bpp <= 8 ? int64_t{3} << bpp : 0;
  s.skip(4);
  const int32_t encoding = s.be32(), map_type = s.be32(), map_length = s.be32();
  const bool depth_ok = bpp == 1 || bpp == 8 || bpp == 24 || bpp == 32;
  const bool encoding_ok = encoding == 0 || encoding == 1;
  const bool map_ok = (map_type == 0 && map_length == 0) ||
                      (map_type == 1 && map_length <= palette_size && map_length > 0 && bpp <= 8);
  if (width <= 0 || height <= 0 || !depth_ok || !encoding_ok || !map_ok) return std::nullopt;
  s.need(static_cast<uint64_t>(map_length));
  return positive(width, height);
}

// ---- PBM, PGM, PPM --------------------------------------------------------------

// The decoder's ReadNumber(): white space and comments ('#' to the end of
// its line) before the digits, none other; at most INT_MAX; the byte after
// the digits is read (and dropped), so a number cannot end the data.
int read_number(Cursor& s) {
  int code = s.byte();
  while (!c_digit(code)) {
    if (code == '#') {
      do {
        code = s.byte();
      } while (code != '\n' && code != '\r');
      code = s.byte();
    } else if (c_space(code)) {
      while (c_space(code)) code = s.byte();
    } else {
      throw EndOfData{};  // the decoder's error: not a number
    }
  }
  int64_t value = 0;
  do {
    value = value * 10 + (code - '0');
    if (value > INT_MAX) throw EndOfData{};
    code = s.byte();
  } while (c_digit(code));
  return static_cast<int>(value);
}

// P1 to P6: width, height and (but for P1 and P4) a maxval of 1 to 65535.
std::optional<Size> pxm_size(Source& src) {
  Cursor s(src);
  if (s.byte() != 'P') return std::nullopt;
  const int kind = s.byte();
  if (kind < '1' || kind > '6') return std::nullopt;
  const int width = read_number(s);
  const int height = read_number(s);
  const int maxval = kind == '1' || kind == '4' ? 1 : read_number(s);
  if (maxval > 65535 || maxval <= 0) return std::nullopt;
  return positive(width, height);
}

// ---- PAM ------------------------------------------------------------------------

enum class PamField { None, Comment, EndHeader, Height, Width, Depth, Maxval, TupleType };

// One header line as the decoder's ReadPAMHeaderLine() reads it: white space
// (line ends too) before it; a comment; or an identifier of at most 8
// characters ended by white space, and unless that is a line end, a value of
// at most 255 characters after more white space, up to a line end. False
// where the decoder's reader fails.
bool pam_line(Cursor& s, PamField& field, std::string& value) {
  int code;
  do {
    code = s.byte();
  } while (c_space(code));
  if (code == '#') {
    do {
      code = s.byte();
    } while (code != '\n' && code != '\r');
    field = PamField::Comment;
    return true;
  }
  std::string ident;
  for (; ident.size() < 8; code = s.byte()) {
    if (c_space(code)) break;
    ident.push_back(static_cast<char>(code));
  }
  if (!c_space(code)) return false;
  // The identifier as a C string: up to a NUL it may hold.
  const std::string name = ident.substr(0, ident.find('\0'));
  static const struct {
    const char* name;
    PamField field;
  } kFields[] = {{"ENDHDR", PamField::EndHeader}, {"HEIGHT", PamField::Height}, {"WIDTH", PamField::Width},
                 {"DEPTH", PamField::Depth},      {"MAXVAL", PamField::Maxval}, {"TUPLTYPE", PamField::TupleType}};
  bool found = false;
  for (const auto& f : kFields) {
    if (name == f.name) {
      field = f.field;
      found = true;
      break;
    }
  }
  if (!found) return false;
  value.clear();
  if (code == '\n' || code == '\r') return true;
  do {
    code = s.byte();
  } while (c_space(code));
  for (; value.size() < 255; code = s.byte()) {
    if (code == '\n' || code == '\r') break;
    value.push_back(static_cast<char>(code));
  }
  if (code != '\n' && code != '\r') return false;
  value = value.substr(0, value.find('\0'));
  while (!value.empty() && c_space(static_cast<unsigned char>(value.back()))) value.pop_back();
  return true;
}

// The decoder's ParseInt(): an optional '-' and digits, nothing after them,
// below INT_MAX; an empty value is 0.
std::optional<int> pam_int(const std::string& value) {
  size_t pos = 0;
  bool negative = false;
  if (!value.empty() && value[0] == '-') {
    negative = true;
    pos = 1;
    if (pos >= value.size() || !c_digit(static_cast<unsigned char>(value[pos]))) return std::nullopt;
  }
  uint64_t number = 0;
  for (; pos < value.size() && c_digit(static_cast<unsigned char>(value[pos])); ++pos) {
    number = number * 10 + static_cast<uint64_t>(value[pos] - '0');
    if (number >= INT_MAX) return std::nullopt;
  }
  if (pos < value.size()) return std::nullopt;
  return negative ? -static_cast<int>(number) : static_cast<int>(number);
}

// What a PAM header declares, as the decoder reads it.
struct PamHeader {
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::string type;  // the last TUPLTYPE's, "" for none
  uint64_t offset = 0;  // where the samples begin: past the ENDHDR line
};

// "P7" and a line end; fields up to ENDHDR, each of HEIGHT, WIDTH, DEPTH and
// MAXVAL once (MAXVAL at most 65535), a TUPLTYPE among the decoder's;
// without one, a depth and maxval it can name a tuple type for; a depth of
// 1 to 4.
std::optional<PamHeader> pam_header(Source& src) {
  Cursor s(src);
  if (s.byte() != 'P' || s.byte() != '7') return std::nullopt;
  const int eol = s.byte();
  if (eol != '\n' && eol != '\r') return std::nullopt;
  bool has_height = false, has_width = false, has_depth = false, has_maxval = false;
  PamHeader h;
  PamField field = PamField::None;
  std::string value;
  do {
    if (!pam_line(s, field, value)) return std::nullopt;
    bool* seen = nullptr;
    int* target = nullptr;
    switch (field) {
      case PamField::Height:
        seen = &has_height;
        target = &h.height;
        break;
      case PamField::Width:
        seen = &has_width;
        target = &h.width;
        break;
      case PamField::Depth:
        seen = &has_depth;
        target = &h.depth;
        break;
      case PamField::Maxval:
        seen = &has_maxval;
        target = &h.maxval;
        break;
      case PamField::TupleType: {
        static const char* const kTypes[] = {"", "BLACKANDWHITE", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        bool known = false;
        for (const char* t : kTypes) known = known || value == t;
        if (!known) return std::nullopt;
        h.type = value;  // the last one counts; an empty one names none
        break;
      }
      default:
        break;
    }
    if (seen != nullptr) {
      if (*seen) return std::nullopt;
      const std::optional<int> v = pam_int(value);
      if (!v) return std::nullopt;
      *target = *v;
      *seen = true;
      if (field == PamField::Maxval && h.maxval > 65535) return std::nullopt;
    }
  } while (field != PamField::EndHeader);
  if (!has_height || !has_width || !has_depth || !has_maxval) return std::nullopt;
  if (h.type.empty() && !((h.depth == 1 && h.maxval < 256) || (h.depth == 3 && h.maxval < 256))) return std::nullopt;
  if (h.depth < 1 || h.depth > 4) return std::nullopt;
  if (!positive(h.width, h.height)) return std::nullopt;
  h.offset = s.pos();
  return h;
}

std::optional<Size> pam_size(Source& src) {
  const std::optional<PamHeader> h = pam_header(src);
  if (!h) return std::nullopt;
  return Size{h->width, h->height};
}

// ---- PFM ------------------------------------------------------------------------

// One token of the decoder's read_number(): bytes up to white space (which
// is dropped) or 2048 of them; a byte above 127 fails it.
std::string pfm_token(Cursor& s) {
  std::string token;
  while (token.size() < 2048) {
    const int c = s.byte();
    if (c >= 128) throw EndOfData{};
    if (c_space(c)) break;
    token.push_back(static_cast<char>(c));
  }
  return token;
}

// "Pf" or "PF" and a newline; width, height and scale, read with atoi() and
// atof() as the decoder reads them.
std::optional<Size> pfm_size(Source& src) {
  Cursor s(src);
  if (s.byte() != 'P') return std::nullopt;
  const int kind = s.byte();
  if ((kind != 'f' && kind != 'F') || s.byte() != '\n') return std::nullopt;
  const int width = std::atoi(pfm_token(s).c_str());
  const int height = std::atoi(pfm_token(s).c_str());
  pfm_token(s);  // the scale
  return positive(width, height);
}

template <typename Reader>
std::optional<Size> guarded(Reader reader, Source& src) {
  try {
    return reader(src);
  } catch (const EndOfData&) {
    return std::nullopt;
  }
}

bool starts(const unsigned char* head, size_t len, const char* magic, size_t n) {
  return len >= n && std::memcmp(head, magic, n) == 0;
}

}  // namespace

std::optional<PixelSize> bmp_decoder_size(Source& src) { return guarded(bmp_size, src); }
std::optional<PixelSize> hdr_decoder_size(Source& src) { return guarded(hdr_size, src); }
std::optional<PixelSize> sunras_decoder_size(Source& src) { return guarded(sunras_size, src); }
std::optional<PixelSize> pxm_decoder_size(Source& src) { return guarded(pxm_size, src); }
std::optional<PixelSize> pam_decoder_size(Source& src) { return guarded(pam_size, src); }
std::optional<PixelSize> pfm_decoder_size(Source& src) { return guarded(pfm_size, src); }

Decoder decoder_for(Source& src) {
  unsigned char head[kSignatureLength];
  const size_t n = read_some(src, 0, head, sizeof head);
  auto is = [&](const char* magic, size_t len) { return starts(head, n, magic, len); };
  if (is("BM", 2)) return Decoder::Bmp;
  if (is("#?RGBE", 6) || is("#?RADIANCE", 10)) return Decoder::Hdr;
  if (is("\xff\xd8\xff", 3)) return Decoder::Jpeg;
  if (n >= 32 && webp_signature(head, 32)) return Decoder::WebP;
  if (is("\x59\xa6\x6a\x95", 4)) return Decoder::SunRaster;
  if (n >= 3 && head[0] == 'P' && c_space(head[2])) {
    if (head[1] >= '1' && head[1] <= '6') return Decoder::Pxm;
    if (head[1] == '7') return Decoder::Pam;
    if (head[1] == 'f' || head[1] == 'F') return Decoder::Pfm;
  }
  if (is("II\x2a\x00", 4) || is("MM\x00\x2a", 4) || is("II\x2b\x00", 4) || is("MM\x00\x2b", 4)) return Decoder::Tiff;
  if (is("\x89PNG\r\n\x1a\n", 8)) return Decoder::Png;
  if (n >= 132 && std::memcmp(head + 128, "DICM", 4) == 0) return Decoder::Dicom;
  if (is("\x00\x00\x00\x0cjP  \r\n\x87\n", 12)) return Decoder::Jp2;
  if (is("\xff\x4f\xff\x51", 4)) return Decoder::J2k;
  if (is("\x76\x2f\x31\x01", 4)) return Decoder::Exr;
  // The geospatial library's decoder, last: a file it opens by any of its
  // drivers.
  if (is("NITF", 4) || (n > 144 && std::memcmp(head + 140, "DTED", 4) == 0)) return Decoder::Gdal;
  return Decoder::None;
}

std::optional<PixelSize> decoder_size(Source& src) {
  switch (decoder_for(src)) {
    case Decoder::Bmp: return bmp_decoder_size(src);
    case Decoder::Hdr: return hdr_decoder_size(src);
    case Decoder::Jpeg: return jpeg_decoder_size(src);
    case Decoder::WebP: return webp_decoder_size(src);
    case Decoder::SunRaster: return sunras_decoder_size(src);
    case Decoder::Pxm: return pxm_decoder_size(src);
    case Decoder::Pam: return pam_decoder_size(src);
    case Decoder::Pfm: return pfm_decoder_size(src);
    case Decoder::Tiff: return tiff_decoder_size(src);
    case Decoder::Png: return png_decoder_size(src);
    case Decoder::Dicom: return dicom_decoder_size(src);
    case Decoder::Jp2: return jpeg2000_decoder_size(src, false);
    case Decoder::J2k: return jpeg2000_decoder_size(src, true);
    case Decoder::Exr: return exr_decoder_size(src);
    case Decoder::Gdal: return gdal_decoder_size(src);
    case Decoder::None: break;
  }
  return std::nullopt;
}

}  // namespace orvane::images::header_detail

namespace orvane::images {

bool decoder_reads_memory(std::string_view bytes) {
  using header_detail::Decoder;
  header_detail::Source src;
  src.bytes = bytes;
  // As the library behaves (its test asks it): these decoders read a
  // buffer; the others are handed the bytes in a temporary file.
  switch (header_detail::decoder_for(src)) {
    case Decoder::Bmp:
    case Decoder::Jpeg:
    case Decoder::WebP:
    case Decoder::Pxm:
    case Decoder::Pam:
    case Decoder::Tiff:
    case Decoder::Png:
    case Decoder::Jp2:
    case Decoder::J2k:
      return true;
    case Decoder::Hdr:
    case Decoder::SunRaster:
    case Decoder::Pfm:
    case Decoder::Exr:
    case Decoder::Dicom:
    case Decoder::Gdal:
    case Decoder::None:
      return false;
  }
  return false;
}

}  // namespace orvane::images

namespace orvane::images {

std::optional<PamSamples> pam_read_wrongly(std::string_view bytes) {
  header_detail::Source src;
  src.bytes = bytes;
  if (header_detail::decoder_for(src) != header_detail::Decoder::Pam) return std::nullopt;
  std::optional<header_detail::PamHeader> h;
  try {
    h = header_detail::pam_header(src);
  } catch (const header_detail::EndOfData&) {
    return std::nullopt;
  }
  if (!h) return std::nullopt;
  const bool grey = h->type.empty() || h->type == "BLACKANDWHITE" || h->type == "GRAYSCALE" ||
                    h->type == "GRAYSCALE_ALPHA";
  const bool read_right = h->depth == 3 || h->maxval == 1 || (h->depth == 1 && grey) ||
                          (h->depth == 4 && h->type == "RGB");
  if (read_right) return std::nullopt;
  PamSamples p;
  p.size = PixelSize{h->width, h->height};
  p.depth = h->depth;
  p.two_bytes = h->maxval > 255;
  p.colour = !grey;
  p.offset = h->offset;
  if (p.colour && p.depth < 3) {
    p.refusal = "a PAM of DEPTH " + std::to_string(p.depth) + " and TUPLTYPE " + h->type +
                ", fewer samples a pixel than its tuple type names, which OpenCV's reader decodes wrongly (its "
                "pixels differ at every read)";
  }
  return p;
}

}  // namespace orvane::images
