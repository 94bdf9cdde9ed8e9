// The decoders' bound for the formats whose own library reads a header
// alone: each library reads it from the source's bytes (never reopening a
// file by its name) as the decoder that uses it will, its messages silenced
// per call (no process-wide handler is touched), and the size is the one the
// decoder then takes from it, with its integer types.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
#include <openjpeg.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfTileDescription.h>
#include <ImfVersion.h>
#include <ImathBox.h>

#include "common/errors.h"
#include "common/image_header_source.h"

namespace orvane::images::header_detail {

namespace {

using Size = PixelSize;

// A decoder's int width and height from the library's unsigned ones (as
// C++ converts them: modulo 2^32), when both are positive.
std::optional<Size> decoder_ints(uint64_t width, uint64_t height) {
  const auto w = static_cast<int32_t>(static_cast<uint32_t>(width));
  const auto h = static_cast<int32_t>(static_cast<uint32_t>(height));
  if (w <= 0 || h <= 0) return std::nullopt;
  return Size{w, h};
}

// ---- JPEG: libjpeg ---------------------------------------------------------------

// The data source of the decoders' file reader (libjpeg's stdio source):
// the file in chunks, and at its end, a warning and an inserted EOI marker,
// as often as asked; an empty file is an error. A truncated file is thus
// read as the file reader reads it (the in-memory reader, which stops
// there, reads no more than it).
struct JpegSource {
  jpeg_source_mgr pub;
  Source* src;
  uint64_t pos;
  bool start_of_file;
  JOCTET buffer[4096];
};

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void jpeg_init_source(j_decompress_ptr) {}
void jpeg_term_source(j_decompress_ptr) {}

boolean jpeg_fill_input(j_decompress_ptr cinfo) {
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t n = read_some(*s->src, s->pos, s->buffer, sizeof s->buffer);
  s->pos += n;
  if (n == 0) {
    if (s->start_of_file) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->buffer[0] = 0xFF;
    s->buffer[1] = JPEG_EOI;
    n = 2;
  }
  s->pub.next_input_byte = s->buffer;
  s->pub.bytes_in_buffer = n;
  s->start_of_file = false;
  return TRUE;
}

// As the stdio source skips (chunk after chunk, then inserted EOIs), but
// without reading the bytes skipped within the file.
void jpeg_skip_input(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
  auto rest = static_cast<uint64_t>(num_bytes);
  if (rest <= s->pub.bytes_in_buffer) {
    s->pub.next_input_byte += rest;
    s->pub.bytes_in_buffer -= rest;
    return;
  }
  rest -= s->pub.bytes_in_buffer;
  s->pub.bytes_in_buffer = 0;
  const uint64_t size = source_size(*s->src);
  const uint64_t in_file = size > s->pos ? size - s->pos : 0;
  if (rest <= in_file) {
    s->pos += rest;
    return;
  }
  s->pos += in_file;
  rest -= in_file;
  for (;;) {
    jpeg_fill_input(cinfo);
    if (rest <= s->pub.bytes_in_buffer) break;
    rest -= s->pub.bytes_in_buffer;
  }
  s->pub.next_input_byte += rest;
  s->pub.bytes_in_buffer -= rest;
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_no_output(j_common_ptr) {}

// Kept out of the function that calls setjmp: nothing there lives across it.
bool jpeg_read(jpeg_decompress_struct& cinfo, JpegErrors& errors, Source& src, JpegSource& source) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  source.pub.init_source = jpeg_init_source;
  source.pub.fill_input_buffer = jpeg_fill_input;
  source.pub.skip_input_data = jpeg_skip_input;
  source.pub.resync_to_restart = jpeg_resync_to_restart;
  source.pub.term_source = jpeg_term_source;
  source.pub.bytes_in_buffer = 0;
  source.pub.next_input_byte = nullptr;
  source.src = &src;
  source.pos = 0;
  source.start_of_file = true;
  cinfo.src = &source.pub;
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = 1;
  cinfo.scale_denom = 1;
  jpeg_calc_output_dimensions(&cinfo);
  return true;
}

// ---- PNG: libpng -----------------------------------------------------------------

struct PngInput {
  Source* src;
  uint64_t pos;
};

void png_input(png_structp png, png_bytep data, size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  if (!read_at(*in->src, in->pos, data, n)) png_error(png, "Read Error");
  in->pos += n;
}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

bool png_read(png_structp png, png_infop info, PngInput& input, png_uint_32& width, png_uint_32& height,
              int& bit_depth) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_read_fn(png, &input, png_input);
  // Chunks whose contents would be inflated and kept, or read whole into a
  // buffer of the length they declare (which a file that ends first never
  // backs: 2 GB for a 50-byte file), and which tell nothing of the size, are
  // passed over unread (their errors are warnings).
  static const png_byte kPassedOver[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kPassedOver, 7);
  png_read_info(png, info);
  int colour_type = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &colour_type, nullptr, nullptr, nullptr);
  return true;
}

// ---- TIFF: libtiff ---------------------------------------------------------------

struct TiffInput {
  Source* src;
  uint64_t pos;
  uint64_t size;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* in = static_cast<TiffInput*>(h);
  if (n <= 0) return 0;
  const size_t got = read_some(*in->src, in->pos, buf, static_cast<size_t>(n));
  in->pos += got;
  return static_cast<tmsize_t>(got);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* in = static_cast<TiffInput*>(h);
  if (whence == SEEK_CUR) offset += in->pos;
  if (whence == SEEK_END) offset += in->size;
  in->pos = offset;
  return offset;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffInput*>(h)->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// ---- JPEG 2000: OpenJPEG ---------------------------------------------------------

// As the library's own file stream reads: fewer bytes at the end, none
// there as -1; skips and seeks anywhere.
struct OpjInput {
  Source* src;
  uint64_t pos;
};

OPJ_SIZE_T opj_input_read(void* buf, OPJ_SIZE_T n, void* user) {
  auto* in = static_cast<OpjInput*>(user);
  const size_t got = read_some(*in->src, in->pos, buf, n);
  in->pos += got;
  return got > 0 ? got : static_cast<OPJ_SIZE_T>(-1);
}
OPJ_OFF_T opj_input_skip(OPJ_OFF_T n, void* user) {
  auto* in = static_cast<OpjInput*>(user);
  if (n < 0 && static_cast<uint64_t>(-n) > in->pos) return -1;
  in->pos = std::min<uint64_t>(in->pos + static_cast<uint64_t>(n), kFarOffset);
  return n;
}
OPJ_BOOL opj_input_seek(OPJ_OFF_T n, void* user) {
  if (n < 0) return OPJ_FALSE;
  static_cast<OpjInput*>(user)->pos = std::min<uint64_t>(static_cast<uint64_t>(n), kFarOffset);
  return OPJ_TRUE;
}
void opj_quiet(const char*, void*) {}

// ---- OpenEXR: a stream over the source ---------------------------------------------

class ExrInput : public Imf::IStream {
 public:
  explicit ExrInput(Source& src) : Imf::IStream("image"), src_(src), size_(source_size(src)) {}
  bool read(char c[], int n) override {
    if (n < 0 || !read_at(src_, pos_, c, static_cast<size_t>(n))) throw Iex::InputExc("Unexpected end of file.");
    pos_ += static_cast<uint64_t>(n);
    return pos_ < size_;
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  Source& src_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

}  // namespace

std::optional<PixelSize> jpeg_decoder_size(Source& src) {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  JpegSource source{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_fail;
  errors.pub.emit_message = jpeg_quiet;
  errors.pub.output_message = jpeg_no_output;
  const bool ok = jpeg_read(cinfo, errors, src, source);
  std::optional<PixelSize> size;
  if (ok) size = decoder_ints(cinfo.output_width, cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
  return size;
}

// libwebp's features of the first 32 bytes: the decoder's signature, and
// all of its header.
bool webp_signature(const unsigned char* head, size_t len) {
  WebPBitstreamFeatures features;
  return len >= 32 && WebPGetFeatures(head, 32, &features) == VP8_STATUS_OK;
}

std::optional<PixelSize> webp_decoder_size(Source& src) {
  unsigned char head[32];
  WebPBitstreamFeatures features;
  if (!read_at(src, 0, head, sizeof head) || WebPGetFeatures(head, sizeof head, &features) != VP8_STATUS_OK) {
    return std::nullopt;
  }
  return decoder_ints(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height));
}

std::optional<PixelSize> png_decoder_size(Source& src) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  PngInput input{&src, 0};
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0;
  const bool ok = info != nullptr && png_read(png, info, input, width, height, bit_depth);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  if (!ok || !(bit_depth <= 8 || bit_depth == 16)) return std::nullopt;
  return decoder_ints(width, height);
}

// The first directory as libtiff reads it, quietly; nullptr where it
// refuses it.
TIFF* tiff_open(TiffInput& input) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &input, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

// The first directory's ImageWidth and ImageLength as libtiff reads them.
std::optional<PixelSize> tiff_decoder_size(Source& src) {
  TiffInput input{&src, 0, source_size(src)};
  TIFF* tif = tiff_open(input);
  if (tif == nullptr) return std::nullopt;
  uint32_t width = 0, height = 0;
  const bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) == 1 && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) == 1;
  TIFFClose(tif);
  if (!ok) return std::nullopt;
  return decoder_ints(width, height);
}

// The decoder reads an image tile by tile, or strip by strip, into one
// buffer of a whole tile (strip) that it allocates first, whatever the
// image's size: 4-byte RGBA pixels for 8-bit output, the samples otherwise.
// Its tile is the file's TileWidth by TileLength; a strip is the image's
// width by RowsPerStrip (the image's height where that is absent or
// 2^32 - 1; libtiff cuts a single uncompressed strip into ones of some 8 kB
// and reports their rows). It refuses, before allocating, a side above 2^24
// (or past INT_MAX) and a tile of 1 GB of samples or more (samples per
// pixel times bytes per sample, at least 1). Every tile is read and cleared
// whole, also where it reaches past the image: the tiles' cover, the
// image's sides rounded up to whole tiles, is what the decoder walks. A
// strip is read only as far as the image's rows, however many it declares
// (tiffcp -r 100000 writes 100000 for a 1081-row image): the rest of its
// allocation is address space that no read touches.
std::optional<TiffTile> tiff_decoder_tile(Source& src, const PixelSize& image) {
  TiffInput input{&src, 0, source_size(src)};
  TIFF* tif = tiff_open(input);
  if (tif == nullptr) return std::nullopt;
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t width = static_cast<uint32_t>(image.first), height = 0;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &height);
  } else {
    TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &height);
  }
  uint16_t samples = 1, bits = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFClose(tif);
  if (width == 0) width = static_cast<uint32_t>(image.first);
  if (height == 0 || (!tiled && height == UINT32_MAX)) height = static_cast<uint32_t>(image.second);
  constexpr uint32_t kMaxSide = uint32_t{1} << 24;
  constexpr uint64_t kMaxBytes = uint64_t{1} << 30;
  const uint64_t bytes = uint64_t{width} * height * samples * std::max(1, bits / 8);
  const bool refused = width > kMaxSide || height > kMaxSide || bytes >= kMaxBytes;
  auto cover = [](int64_t side, int64_t tile) { return (side + tile - 1) / tile * tile; };
  const PixelSize walked = tiled ? PixelSize{cover(image.first, width), cover(image.second, height)} : image;
  return TiffTile{PixelSize{width, height}, walked, !tiled, refused};
}

// The boxes from `at` to `end`, in order: `visit(type, body, body_end)`
// for each until it returns true, or the boxes end. Where it returned
// true, the body's place; nullopt otherwise.
template <typename Visit>
std::optional<uint64_t> jp2_boxes(Source& src, uint64_t at, uint64_t end, Visit visit) {
  while (at + 8 <= end) {
    unsigned char box[16];
    if (!read_at(src, at, box, 8)) return std::nullopt;
    uint64_t length = get_uint(box, 4, false), header = 8;
    if (length == 1) {
      if (!read_at(src, at + 8, box + 8, 8)) return std::nullopt;
      length = get_uint(box + 8, 8, false);
      header = 16;
    } else if (length == 0) {
      length = end - at;
    }
    if (length < header || length > end - at) {
      // Cut short: the codestream's box alone may run past the end.
      if (visit(box + 4, at + header, end)) return at + header;
      return std::nullopt;
    }
    if (visit(box + 4, at + header, at + length)) return at + header;
    at += length;
  }
  return std::nullopt;
}

// Where a JP2 file's codestream begins: its top-level boxes up to jp2c.
std::optional<uint64_t> jp2_codestream(Source& src, uint64_t size) {
  return jp2_boxes(src, 0, size,
                   [](const unsigned char* type, uint64_t, uint64_t) { return std::memcmp(type, "jp2c", 4) == 0; });
}

// The components a JP2 file's palette makes of one (the pclr and cmap boxes
// of its header boxes, the most any names; 0 without a palette): the
// decoder allocates a plane of 4-byte samples for each, whichever ones
// OpenCV keeps. OpenJPEG reads every header box before the codestream's
// box, a palette in a second one as in the first (and a pclr in one with
// the cmap in another), and none after it.
int64_t jp2_palette_components(Source& src, uint64_t size) {
  int64_t palette = 0, mapped = 0;
  jp2_boxes(src, 0, size, [&](const unsigned char* type, uint64_t body, uint64_t body_end) {
    if (std::memcmp(type, "jp2c", 4) == 0) return true;
    if (std::memcmp(type, "jp2h", 4) != 0) return false;
    jp2_boxes(src, body, body_end, [&](const unsigned char* inner, uint64_t at, uint64_t inner_end) {
      unsigned char npc;
      if (std::memcmp(inner, "pclr", 4) == 0 && read_at(src, at + 2, &npc, 1)) {
        palette = std::max<int64_t>(palette, npc);
      }
      if (std::memcmp(inner, "cmap", 4) == 0) {
        mapped = std::max<int64_t>(mapped, static_cast<int64_t>((inner_end - at) / 4));
      }
      return false;
    });
    return false;
  });
  return palette == 0 ? 0 : std::max(palette, mapped);
}

namespace {

// Counts past any real file's stay here, so that sums and products of them
// cannot wrap.
constexpr uint64_t kCountCap = uint64_t{1} << 62;

uint64_t capped(unsigned __int128 n) { return n > kCountCap ? kCountCap : static_cast<uint64_t>(n); }
uint64_t add_capped(uint64_t a, uint64_t b) { return capped(static_cast<unsigned __int128>(a) + b); }
uint64_t mul_capped(uint64_t a, uint64_t b) { return capped(static_cast<unsigned __int128>(a) * b); }

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
int64_t ceil_pow2(int64_t a, unsigned b) { return (a + (int64_t{1} << b) - 1) >> b; }
int64_t floor_pow2(int64_t a, unsigned b) { return a >> b; }

// A component's coding style as the decoder keeps it: its resolutions (the
// decomposition levels and one), code-block and precinct sides as powers
// of two.
struct J2kStyle {
  unsigned resolutions = 1;
  unsigned cblk_w = 6, cblk_h = 6;
  unsigned char prc_w[33] = {}, prc_h[33] = {};
};

// A tile's coding: its layers, its progression changes, each component's
// style. A COD gives every component its style, a COC one component until
// the next COD: each is kept in constant time, however many components and
// segments a file declares.
struct J2kCoding {
  uint64_t layers = 1;
  uint64_t progressions = 0;
  J2kStyle every;
  uint64_t cods = 0;
  // Per component: its COC's style, and 1 + the CODs read before it (0:
  // none).
  std::vector<std::pair<uint64_t, J2kStyle>> own;

  size_t components() const { return own.size(); }
  const J2kStyle& style(size_t c) const { return own[c].first == cods + 1 ? own[c].second : every; }
};

// The SIZ segment: image and tile grid on the reference grid, and each
// component's subsampling.
struct J2kSiz {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int64_t tile_w = 0, tile_h = 0, tile_x0 = 0, tile_y0 = 0;
  uint64_t tiles_x = 0, tiles_y = 0;
  std::vector<std::pair<int64_t, int64_t>> sampling;
};

struct J2kHeader {
  J2kSiz siz;
  Jpeg2000Cost cost;
};

// The markers the decoder knows: it walks past any other two bytes at a
// time until it meets one of these.
bool j2k_known_marker(unsigned m) {
  static const unsigned char kKnown[] = {0x4f, 0x50, 0x51, 0x52, 0x53, 0x55, 0x57, 0x58, 0x59, 0x5c, 0x5d, 0x5e,
                                         0x5f, 0x60, 0x61, 0x63, 0x64, 0x74, 0x75, 0x77, 0x78, 0x90, 0x91, 0x93, 0xd9};
  return (m >> 8) == 0xff && std::memchr(kKnown, static_cast<int>(m & 0xff), sizeof kKnown) != nullptr;
}

// The SIZ segment right after SOC at `at`, with the decoder's own checks;
// nullopt where it refuses it.
std::optional<J2kSiz> j2k_siz(Source& src, uint64_t at, uint64_t& next) {
  unsigned char head[42];
  if (!read_at(src, at, head, sizeof head) || get_uint(head, 4, false) != 0xff4fff51) return std::nullopt;
  const uint64_t length = get_uint(head + 4, 2, false);
  const unsigned char* p = head + 8;  // past Rsiz
  const uint64_t comps = get_uint(p + 32, 2, false);
  if (length < 41 || (length - 38) % 3 != 0 || (length - 38) / 3 != comps || comps == 0 || comps > 16384) {
    return std::nullopt;
  }
  J2kSiz siz;
  siz.x1 = static_cast<int64_t>(get_uint(p, 4, false));
  siz.y1 = static_cast<int64_t>(get_uint(p + 4, 4, false));
  siz.x0 = static_cast<int64_t>(get_uint(p + 8, 4, false));
  siz.y0 = static_cast<int64_t>(get_uint(p + 12, 4, false));
  siz.tile_w = static_cast<int64_t>(get_uint(p + 16, 4, false));
  siz.tile_h = static_cast<int64_t>(get_uint(p + 20, 4, false));
  siz.tile_x0 = static_cast<int64_t>(get_uint(p + 24, 4, false));
  siz.tile_y0 = static_cast<int64_t>(get_uint(p + 28, 4, false));
  if (siz.x0 >= siz.x1 || siz.y0 >= siz.y1 || siz.tile_w == 0 || siz.tile_h == 0 || siz.tile_x0 > siz.x0 ||
      siz.tile_y0 > siz.y0 || siz.tile_x0 + siz.tile_w <= siz.x0 || siz.tile_y0 + siz.tile_h <= siz.y0) {
    return std::nullopt;
  }
  siz.tiles_x = static_cast<uint64_t>(ceil_div(siz.x1 - siz.tile_x0, siz.tile_w));
  siz.tiles_y = static_cast<uint64_t>(ceil_div(siz.y1 - siz.tile_y0, siz.tile_h));
  if (siz.tiles_x > 65535 / siz.tiles_y) return std::nullopt;  // the decoder takes 65535 tiles at most
  std::vector<unsigned char> sampling(3 * comps);
  if (!read_at(src, at + 42, sampling.data(), sampling.size())) return std::nullopt;
  for (uint64_t c = 0; c < comps; ++c) {
    const int64_t dx = sampling[3 * c + 1], dy = sampling[3 * c + 2];
    if (dx == 0 || dy == 0) return std::nullopt;
    siz.sampling.emplace_back(dx, dy);
  }
  next = at + 4 + length;
  return siz;
}

// A COD's or COC's coding style of a component (SPcod, SPcoc) as the
// decoder reads it; false where it refuses it.
bool j2k_style(const unsigned char* p, size_t n, bool precincts, J2kStyle& style) {
  if (n < 5) return false;
  const unsigned levels = p[0];
  style.resolutions = levels + 1;
  style.cblk_w = p[1] + 2u;
  style.cblk_h = p[2] + 2u;
  if (levels > 32 || style.cblk_w > 10 || style.cblk_h > 10 || style.cblk_w + style.cblk_h > 12) return false;
  if (precincts && n < 5 + style.resolutions) return false;
  for (unsigned r = 0; r < style.resolutions; ++r) {
    const unsigned sides = precincts ? p[5 + r] : 0xff;
    style.prc_w[r] = static_cast<unsigned char>(precincts ? sides & 0xf : 15);
    style.prc_h[r] = static_cast<unsigned char>(precincts ? sides >> 4 : 15);
    if (r > 0 && (style.prc_w[r] == 0 || style.prc_h[r] == 0)) return false;
  }
  return true;
}

// One marker segment of a main or tile-part header that bears on the
// decoder's structures: COD (every component), COC (one), POC (progression
// changes, each walked anew); false where the decoder refuses it.
bool j2k_segment(unsigned marker, const unsigned char* p, size_t n, J2kCoding& coding) {
  const size_t comps = coding.components();
  if (marker == 0xff52) {  // COD: Scod, progression, layers, colour transform, SPcod
    J2kStyle style;
    if (n < 5 || !j2k_style(p + 5, n - 5, (p[0] & 1) != 0, style)) return false;
    coding.layers = get_uint(p + 2, 2, false);
    if (coding.layers == 0) return false;
    coding.every = style;
    ++coding.cods;
  } else if (marker == 0xff53) {  // COC: component, Scoc, SPcoc
    const size_t index_bytes = comps < 257 ? 1 : 2;
    if (n < index_bytes + 1) return false;
    const uint64_t c = get_uint(p, static_cast<int>(index_bytes), false);
    if (c >= comps) return false;
    J2kStyle style;
    if (!j2k_style(p + index_bytes + 1, n - index_bytes - 1, (p[index_bytes] & 1) != 0, style)) return false;
    coding.own[c] = {coding.cods + 1, style};
  } else if (marker == 0xff5f) {  // POC: entries of 7 bytes, or 9 with 2-byte component indices
    const size_t entry = comps < 257 ? 7 : 9;
    coding.progressions += n / entry;
  }
  return true;
}

// Walks a header's marker segments from `at` as the decoder does, handing
// each to j2k_segment, up to the marker `last` (SOT for the main header,
// SOD for a tile-part's), whose position it gives; nullopt where the
// decoder fails first. In the main header an unknown marker is walked past
// two bytes at a time to the next marker the decoder knows; in a
// tile-part's, it fails the decoder, as do segments reaching past `end`,
// the tile-part's end (0: none). Each step is taken from `steps`, which a
// file's headers, walked once each, never use up; nullopt, with `steps` 0,
// where they run out.
std::optional<uint64_t> j2k_walk_header(Source& src, uint64_t at, unsigned last, uint64_t end, J2kCoding& coding,
                                        uint64_t& steps) {
  const bool tile_part = last == 0xff93;
  unsigned char field[2];
  if (!read_at(src, at, field, 2)) return std::nullopt;
  unsigned marker = static_cast<unsigned>(get_uint(field, 2, false));
  for (;;) {
    if (steps == 0) return std::nullopt;
    --steps;
    if (marker == last) return at;
    if (marker < 0xff00 || marker == 0xff4f || marker == 0xff51 || marker == 0xff90 || marker == 0xff93 ||
        marker == 0xffd9) {
      return std::nullopt;  // no marker, or one out of place
    }
    at += 2;
    if (!j2k_known_marker(marker)) {
      if (tile_part) return std::nullopt;
      do {
        if (steps == 0) return std::nullopt;
        --steps;
        if (!read_at(src, at, field, 2)) return std::nullopt;
        at += 2;
        marker = static_cast<unsigned>(get_uint(field, 2, false));
      } while (!j2k_known_marker(marker));
      at -= 2;
      continue;
    }
    if (!read_at(src, at, field, 2)) return std::nullopt;
    const uint64_t length = get_uint(field, 2, false);
    if (length < 2 || (end != 0 && at + length > end)) return std::nullopt;
    if (marker == 0xff52 || marker == 0xff53 || marker == 0xff5f) {
      std::vector<unsigned char> body(length - 2);
      if (!read_at(src, at + 2, body.data(), body.size()) || !j2k_segment(marker, body.data(), body.size(), coding)) {
        return std::nullopt;
      }
    }
    at += length;
    if (!read_at(src, at, field, 2)) return std::nullopt;
    marker = static_cast<unsigned>(get_uint(field, 2, false));
  }
}

// The tile-parts from the first SOT at `at`, each at its predecessor's
// place and length (Psot), as far as the decoder reads them: the coding of
// each tile whose headers change it, begun from the main header's; nullopt
// where the walks run out of steps. An empty tile-part (Psot 12, its SOT
// alone) the decoder passes with a warning: it reads on to the SOD that
// follows, as this tile-part's, and the next tile-part after it; a header
// there (unbounded by the length) it reads, then fails at its SOD.
std::optional<std::unordered_map<uint64_t, J2kCoding>> j2k_tile_codings(Source& src, uint64_t at, uint64_t tiles,
                                                                        const J2kCoding& main, uint64_t& steps) {
  std::unordered_map<uint64_t, J2kCoding> codings;
  const uint64_t size = source_size(src);
  unsigned char sot[12];
  while (at < size && read_at(src, at, sot, sizeof sot) && get_uint(sot, 2, false) == 0xff90 &&
         get_uint(sot + 2, 2, false) == 10) {
    const uint64_t tile = get_uint(sot + 4, 2, false), length = get_uint(sot + 6, 4, false);
    if (tile >= tiles || (length != 0 && length < 12)) break;
    // Copied from the main header's once a tile, then changed in place.
    J2kCoding& coding = codings.try_emplace(tile, main).first->second;
    const bool empty = length == 12;
    const std::optional<uint64_t> sod =
        j2k_walk_header(src, at + 12, 0xff93, length == 0 || empty ? 0 : at + length, coding, steps);
    if (!sod) {
      if (steps == 0) return std::nullopt;
      break;
    }
    if (length == 0) break;  // the last tile-part: to the end of the codestream
    if (empty && *sod != at + 12) break;
    at = empty ? *sod + 2 : at + length;
  }
  return codings;
}

// What the decoder builds for one tile of `coding`: the precincts of each
// component's resolutions, the code-blocks of their bands, and the packets
// its iterator reserves and walks; as it lays them out (a tile cut by the
// image's edge, each component's by its subsampling, each resolution's
// precincts from the grid of their size, each band's code-blocks from the
// grid of theirs within its precincts).
void j2k_add_tile(const J2kSiz& siz, uint64_t tile, const J2kCoding& coding, Jpeg2000Cost& cost) {
  const auto px = static_cast<int64_t>(tile % siz.tiles_x), py = static_cast<int64_t>(tile / siz.tiles_x);
  const int64_t tx0 = std::max(siz.tile_x0 + px * siz.tile_w, siz.x0);
  const int64_t ty0 = std::max(siz.tile_y0 + py * siz.tile_h, siz.y0);
  const int64_t tx1 = std::min(siz.tile_x0 + (px + 1) * siz.tile_w, siz.x1);
  const int64_t ty1 = std::min(siz.tile_y0 + (py + 1) * siz.tile_h, siz.y1);
  uint64_t blocks = 0, most_precincts = 1;
  unsigned most_resolutions = 1;
  for (size_t c = 0; c < coding.components(); ++c) {
    const J2kStyle& style = coding.style(c);
    const auto [dx, dy] = siz.sampling[c];
    const int64_t cx0 = ceil_div(tx0, dx), cy0 = ceil_div(ty0, dy), cx1 = ceil_div(tx1, dx), cy1 = ceil_div(ty1, dy);
    most_resolutions = std::max(most_resolutions, style.resolutions);
    for (unsigned r = 0; r < style.resolutions; ++r) {
      const unsigned level = style.resolutions - 1 - r;
      const int64_t rx0 = ceil_pow2(cx0, level), ry0 = ceil_pow2(cy0, level);
      const int64_t rx1 = ceil_pow2(cx1, level), ry1 = ceil_pow2(cy1, level);
      const unsigned pw_exp = style.prc_w[r], ph_exp = style.prc_h[r];
      const int64_t pw = rx0 == rx1 ? 0 : ceil_pow2(rx1, pw_exp) - floor_pow2(rx0, pw_exp);
      const int64_t ph = ry0 == ry1 ? 0 : ceil_pow2(ry1, ph_exp) - floor_pow2(ry0, ph_exp);
      const uint64_t precincts = mul_capped(static_cast<uint64_t>(pw), static_cast<uint64_t>(ph));
      most_precincts = std::max(most_precincts, precincts);
      blocks = add_capped(blocks, precincts);
      const unsigned group_w = r == 0 ? pw_exp : pw_exp - 1, group_h = r == 0 ? ph_exp : ph_exp - 1;
      const unsigned cb_w = std::min(style.cblk_w, group_w), cb_h = std::min(style.cblk_h, group_h);
      for (unsigned band = r == 0 ? 0 : 1; band <= (r == 0 ? 0u : 3u); ++band) {
        int64_t bx0 = rx0, by0 = ry0, bx1 = rx1, by1 = ry1;
        if (band > 0) {
          const int64_t ox = int64_t{band & 1} << level, oy = int64_t{band >> 1} << level;
          bx0 = ceil_pow2(cx0 - ox, level + 1);
          by0 = ceil_pow2(cy0 - oy, level + 1);
          bx1 = ceil_pow2(cx1 - ox, level + 1);
          by1 = ceil_pow2(cy1 - oy, level + 1);
        }
        if (bx0 >= bx1 || by0 >= by1) continue;
        const int64_t cols = ceil_pow2(bx1, cb_w) - floor_pow2(bx0, cb_w);
        const int64_t rows = ceil_pow2(by1, cb_h) - floor_pow2(by0, cb_h);
        blocks = add_capped(blocks, mul_capped(static_cast<uint64_t>(cols), static_cast<uint64_t>(rows)));
      }
    }
  }
  uint64_t packets = mul_capped(mul_capped(coding.layers + 1, most_resolutions),
                                mul_capped(coding.components(), most_precincts));
  packets = mul_capped(packets, std::max<uint64_t>(1, coding.progressions));
  cost.blocks = static_cast<int64_t>(add_capped(static_cast<uint64_t>(cost.blocks), blocks));
  cost.packets = static_cast<int64_t>(add_capped(static_cast<uint64_t>(cost.packets), packets));
  cost.layers = std::max(cost.layers, static_cast<int64_t>(coding.layers));
}

// The codestream's main header and its tile-parts' headers, with what the
// decoder builds from them; nullopt where the decoder refuses the main
// header. Read for its fields only, the tiles and components alone: the
// tile-parts, which may change any tile's coding, lie through the file.
std::optional<J2kHeader> j2k_header(Source& src, bool codestream) {
  const std::optional<uint64_t> start = codestream ? std::optional<uint64_t>(0) : jp2_codestream(src, source_size(src));
  if (!start) return std::nullopt;
  uint64_t at = 0;
  std::optional<J2kSiz> siz = j2k_siz(src, *start, at);
  if (!siz) return std::nullopt;
  J2kCoding main;
  main.own.resize(siz->sampling.size());
  J2kCoding probe = main;
  probe.layers = 0;
  // A file's headers, walked once each, take at most half its bytes' steps.
  uint64_t steps = source_size(src) / 2 + 16;
  const std::optional<uint64_t> first_tile = j2k_walk_header(src, at, 0xff90, 0, probe, steps);
  if (!first_tile || probe.layers == 0) return std::nullopt;  // the decoder requires a COD
  main = std::move(probe);
  J2kHeader header;
  header.siz = std::move(*siz);
  const J2kSiz& s = header.siz;
  Jpeg2000Cost& cost = header.cost;
  cost.components = static_cast<int64_t>(s.sampling.size());
  cost.tiles = static_cast<int64_t>(mul_capped(s.tiles_x, s.tiles_y));
  cost.tile_components = static_cast<int64_t>(mul_capped(static_cast<uint64_t>(cost.tiles), s.sampling.size()));
  if (!codestream) cost.palette_components = jp2_palette_components(src, source_size(src));
  const PixelSize area{s.x1 - s.x0, s.y1 - s.y0};
  const Jpeg2000Limits limits = jpeg2000_limits(area, cost.components);
  if (cost.tile_components > limits.tile_components || cost.tiles > limits.tiles) return header;
  if (src.fields_only) return header;
  const auto tiles = static_cast<uint64_t>(cost.tiles);
  const std::optional<std::unordered_map<uint64_t, J2kCoding>> found_codings =
      j2k_tile_codings(src, *first_tile, tiles, main, steps);
  if (!found_codings) return std::nullopt;  // headers nothing wrote on purpose
  const std::unordered_map<uint64_t, J2kCoding>& codings = *found_codings;
  for (uint64_t t = 0; t < tiles; ++t) {
    const auto found = codings.find(t);
    j2k_add_tile(s, t, found == codings.end() ? main : found->second, cost);
  }
  return header;
}

}  // namespace

std::optional<Jpeg2000Cost> jpeg2000_decoder_cost(Source& src, bool codestream) {
  std::optional<J2kHeader> header = j2k_header(src, codestream);
  if (!header) return std::nullopt;
  return header->cost;
}

// The image area of the main header, x1 - x0 by y1 - y0: counted by hand
// first, and read by OpenJPEG (whose reader makes structures for every
// tile) only where what it would build is within the limits, and the
// source is not read for its fields only. Where it is not, the size is the
// header's, and the check refuses it with the reason.
std::optional<PixelSize> jpeg2000_decoder_size(Source& src, bool codestream) {
  const std::optional<J2kHeader> header = j2k_header(src, codestream);
  if (!header) return std::nullopt;
  const std::optional<PixelSize> declared =
      decoder_ints(static_cast<uint64_t>(header->siz.x1 - header->siz.x0),
                   static_cast<uint64_t>(header->siz.y1 - header->siz.y0));
  if (!declared || src.fields_only) return declared;
  DecodeCost cost;
  cost.size = *declared;
  cost.jpeg2000 = header->cost;
  try {
    if (!decode_refusal(cost, pixel_limit()).empty()) return declared;
  } catch (const Error&) {  // a limit set wrongly: the check fails with it
    return declared;
  }
  OpjInput input{&src, 0};
  opj_stream_t* stream = opj_stream_create(64 * 1024, OPJ_TRUE);
  if (stream == nullptr) return std::nullopt;
  opj_stream_set_user_data(stream, &input, nullptr);
  opj_stream_set_user_data_length(stream, source_size(src));
  opj_stream_set_read_function(stream, opj_input_read);
  opj_stream_set_skip_function(stream, opj_input_skip);
  opj_stream_set_seek_function(stream, opj_input_seek);
  std::optional<PixelSize> size;
  opj_codec_t* codec = opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  if (codec != nullptr) {
    opj_set_error_handler(codec, opj_quiet, nullptr);
    opj_set_warning_handler(codec, opj_quiet, nullptr);
    opj_set_info_handler(codec, opj_quiet, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_image_t* image = nullptr;
    if (opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) && image != nullptr) {
      size = decoder_ints(image->x1 - image->x0, image->y1 - image->y0);
    }
    if (image != nullptr) opj_image_destroy(image);
    opj_destroy_codec(codec);
  }
  opj_stream_destroy(stream);
  return size;
}

// The bytes OpenEXR's reader of an attribute of `type` takes from the file
// at `at`, of which the attribute declares `declared`; nullopt where it fails
// or the file ends first. Most types read a value of their own length
// whatever the declaration says (a float 4 bytes, declared 0 or 36: the next
// attribute begins where the value ends, not where the declaration says); a
// channel list reads its entries up to an empty name; a float vector reads
// its whole floats; an ID manifest 4 bytes more than declared; a preview
// its sides and 4 bytes a pixel, which must make up the declaration; a
// string, a string vector and a value of a type it does not know read the
// declared length.
std::optional<uint64_t> exr_value_length(Source& src, uint64_t at, uint64_t file_size, const std::string& type,
                                         uint64_t declared) {
  static const struct {
    const char* type;
    uint64_t length;
  } kFixed[] = {{"box2i", 16}, {"box2f", 16},    {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
                {"double", 8}, {"envmap", 1},    {"float", 4},           {"int", 4},         {"keycode", 28},
                {"lineOrder", 1}, {"m33f", 36}, {"m33d", 72},           {"m44f", 64},       {"m44d", 128},
                {"rational", 8}, {"tiledesc", 9}, {"timecode", 8},      {"v2i", 8},         {"v2f", 8},
                {"v2d", 16},   {"v3i", 12},      {"v3f", 12},            {"v3d", 24}};
  uint64_t length = declared;
  for (const auto& f : kFixed) {
    if (type == f.type) length = f.length;
  }
  if (type == "chlist") {
    for (length = 0;;) {  // name, NUL, then type, pLinear, reserved, xSampling, ySampling
      unsigned char c = 1;
      uint64_t name = 0;
      while (read_at(src, at + length, &c, 1) && c != 0) {
        if (++name > 255) return std::nullopt;
        ++length;
      }
      ++length;
      if (c != 0) return std::nullopt;
      if (name == 0) break;
      length += 16;
    }
  } else if (type == "floatvector") {
    length = declared / 4 * 4;
  } else if (type == "idmanifest") {
    length = declared + 4;
  } else if (type == "preview") {
    unsigned char sides[8];
    if (declared < 8 || !read_at(src, at, sides, 8)) return std::nullopt;
    const uint64_t pixels = get_uint(sides, 4, true) * get_uint(sides + 4, 4, true);
    if (pixels > (declared - 8) / 4) return std::nullopt;
  }
  if (length > file_size || at > file_size - length) return std::nullopt;
  return length;
}

// Where the attributes of every header (those of each part of a
// multi-part file, which the decoder reads all) end, walked as OpenEXR
// reads them: the first byte past them, where the offset tables begin;
// nullopt where they do not fit in the file. The library allocates a
// string's, a vector's, an unknown type's value by the length the file
// declares, and a preview by its declared sides, before it reads them (a
// 25-byte file declaring a 2 GB string takes it 2 GB and 29 s), and fails
// when the file ends first: such a file is refused unread.
std::optional<uint64_t> exr_headers_end(Source& src, uint64_t size, bool multi_part) {
  uint64_t at = 8;
  bool header_empty = true;
  for (;;) {
    std::string name, type;
    for (std::string* text : {&name, &type}) {
      unsigned char c;
      while (read_at(src, at++, &c, 1) && c != 0) {
        if (text->size() >= 255) return std::nullopt;
        text->push_back(static_cast<char>(c));
      }
      if (at > size) return std::nullopt;
      if (text == &name && name.empty()) {  // the end of a header
        if (!multi_part || header_empty) return at;
        header_empty = true;
        break;
      }
    }
    if (name.empty()) continue;
    header_empty = false;
    unsigned char field[4];
    if (!read_at(src, at, field, 4)) return std::nullopt;
    at += 4;
    const uint64_t declared = get_uint(field, 4, true);
    if (declared > 0x7fffffff) return std::nullopt;  // negative: the library fails
    const std::optional<uint64_t> length = exr_value_length(src, at, size, type, declared);
    if (!length) return std::nullopt;
    at += *length;
  }
}

// The header of the first part, as OpenEXR reads it, and where the offset
// tables begin.
struct ExrHead {
  Imf::Header header;
  uint64_t tables = 0;
  bool multi_part = false;
};

// The header of the first part alone, as OpenEXR reads it (the decoder's
// reader goes on to the offset tables, which tell nothing of the size);
// nullopt where it refuses it.
std::optional<ExrHead> exr_header(Source& src) {
  unsigned char version[4];
  if (!read_at(src, 4, version, sizeof version)) return std::nullopt;
  ExrHead head;
  head.multi_part = (get_uint(version, 4, true) & 0x1000) != 0;
  const std::optional<uint64_t> tables = exr_headers_end(src, source_size(src), head.multi_part);
  if (!tables) return std::nullopt;
  head.tables = *tables;
  try {
    ExrInput in(src);
    unsigned char field[8];
    in.read(reinterpret_cast<char*>(field), sizeof field);
    int version = static_cast<int>(get_uint(field + 4, 4, true));
    if (!Imf::isImfMagic(reinterpret_cast<const char*>(field)) || Imf::getVersion(version) != Imf::EXR_VERSION ||
        !Imf::supportsFlags(Imf::getFlags(version))) {
      return std::nullopt;
    }
    head.header.readFrom(in, version);
    return head;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Its data window, max - min + 1 in ints.
std::optional<PixelSize> exr_decoder_size(Source& src) {
  const std::optional<ExrHead> head = exr_header(src);
  if (!head) return std::nullopt;
  const Imath::Box2i window = head->header.dataWindow();
  return decoder_ints(static_cast<uint32_t>(window.max.x) - static_cast<uint32_t>(window.min.x) + 1,
                      static_cast<uint32_t>(window.max.y) - static_cast<uint32_t>(window.min.y) + 1);
}

// The lines OpenEXR decompresses together under each compression (one for
// none, RLE and ZIPS; 256 for DWAB); nullopt for one it does not know.
std::optional<int64_t> exr_lines_per_block(Imf::Compression compression) {
  static const int64_t kLines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  const auto k = static_cast<size_t>(compression);
  if (k >= std::size(kLines)) return std::nullopt;
  return kLines[k];
}

namespace {

// What a zlib stream inflates to, counted as its bytes are fed, up to
// `most` + 1 bytes: the inflating stops there, at the stream's end, or
// where zlib fails on it, as a decoder's inflating stops. Its own memory is
// zlib's window and a buffer of some kilobytes, whatever the stream.
class InflatedCount {
 public:
  explicit InflatedCount(unsigned __int128 most);
  ~InflatedCount();
  InflatedCount(const InflatedCount&) = delete;
  InflatedCount& operator=(const InflatedCount&) = delete;
  // Feeds the stream's next `n` bytes; false once the count is done.
  bool feed(const unsigned char* bytes, size_t n);
  unsigned __int128 total() const { return total_; }

 private:
  z_stream z_{};
  unsigned __int128 most_ = 0;
  unsigned __int128 total_ = 0;
  bool ready_ = false;
  bool done_ = false;
};

InflatedCount::InflatedCount(unsigned __int128 most) : most_(most) {
  ready_ = inflateInit(&z_) == Z_OK;
  done_ = !ready_;
}

InflatedCount::~InflatedCount() {
  if (ready_) inflateEnd(&z_);
}

bool InflatedCount::feed(const unsigned char* bytes, size_t n) {
  unsigned char out[16 * 1024];
  while (!done_ && n > 0) {
    const auto step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    z_.next_in = const_cast<Bytef*>(bytes);
    z_.avail_in = step;
    while (!done_ && z_.avail_in > 0) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      const int r = inflate(&z_, Z_NO_FLUSH);
      total_ += sizeof out - z_.avail_out;
      done_ = total_ > most_ || (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_in == 0));
    }
    bytes += step - z_.avail_in;
    n -= step - z_.avail_in;
    if (z_.avail_in > 0) break;
  }
  return !done_;
}

// How many bytes the zlib stream of `n` bytes at `at` inflates to,
// counted up to `most` + 1.
uint64_t exr_inflated(Source& src, uint64_t at, uint64_t n, uint64_t most) {
  InflatedCount count(most);
  std::vector<unsigned char> in(64 * 1024);
  while (n > 0) {
    const size_t got = read_some(src, at, in.data(), static_cast<size_t>(std::min<uint64_t>(n, in.size())));
    if (got == 0 || !count.feed(in.data(), got)) break;
    at += got;
    n -= got;
  }
  return static_cast<uint64_t>(count.total());
}

// The bytes the one block of a scanline file shorter than a block fills
// from its data, counted up to `most` + 1, where they are counted: its
// compression's data may fill the block's every line, whatever the lines
// of the image (a ZIP block of 16 lines of a 786453 x 1 image: 150 MB for
// 313 bytes), where an honest block holds the image's lines alone. ZIP and
// PXR24 data are inflated whole (the decoder inflates all of them before
// it looks at what they hold); DWAA and DWAB data declare the sizes of
// what the decoder inflates (its raw samples, its run-length ones, and its
// coefficients, which cover the image's lines rounded up to 8) and
// allocates by them. 0 where nothing is counted: other compressions (PIZ
// and B44 decode the image's lines alone; the others have blocks of one
// line), data the decoder takes as they are (as long as the lines they
// hold), or no chunk where the offset table points.
uint64_t exr_block_data(Source& src, const ExrHead& head, int64_t width, int64_t height, uint64_t most) {
  const Imf::Compression compression = head.header.compression();
  const bool zlib = compression == Imf::ZIP_COMPRESSION || compression == Imf::PXR24_COMPRESSION;
  const bool dwa = compression == Imf::DWAA_COMPRESSION || compression == Imf::DWAB_COMPRESSION;
  if (!zlib && !dwa) return 0;
  // One block for the whole image: one offset, then its chunk (the part's
  // number first in a multi-part file), its first line and its size.
  unsigned char field[12];
  if (!read_at(src, head.tables, field, 8)) return 0;
  const uint64_t size = source_size(src);
  // The decoder follows any offset above 0, wherever it points (a chunk may
  // stand in the header's own bytes); one of 0 or less it takes for a table
  // a writer left unfinished, and finds the chunk after the table.
  const auto offset = static_cast<int64_t>(get_uint(field, 8, true));
  uint64_t at = offset > 0 ? static_cast<uint64_t>(offset) : head.tables + 8;
  if (head.multi_part) at += 4;
  if (!read_at(src, at, field, 8)) return 0;
  const uint64_t packed = get_uint(field + 4, 4, true);
  at += 8;
  if (packed >= most || packed > size - std::min(size, at)) return 0;
  if (zlib) return exr_inflated(src, at, packed, most);
  // DWA: a version, then the sizes of its parts: raw samples (unknown),
  // run-length samples (encoded and raw), AC and DC coefficients (two bytes
  // each).
  unsigned char sizes[88];
  if (packed < sizeof sizes || !read_at(src, at, sizes, sizeof sizes)) return 0;
  auto field_at = [&](int k) { return get_uint(sizes + 8 * k, 8, true); };
  const uint64_t unknown = field_at(1), rle = field_at(6), rle_raw = field_at(7), ac = field_at(8), dc = field_at(9);
  uint64_t channels = 0;
  for (auto c = head.header.channels().begin(); c != head.header.channels().end(); ++c) ++channels;
  const uint64_t dct_blocks = static_cast<uint64_t>((width + 7) / 8) * static_cast<uint64_t>((height + 7) / 8) * channels;
  if (unknown > kFarOffset || rle > kFarOffset || rle_raw > kFarOffset || dc > dct_blocks || ac > 63 * dct_blocks ||
      rle > 2 * rle_raw + 1024) {
    return most + 1;
  }
  return std::min(most + 1, unknown + rle_raw);
}

}  // namespace

// Every channel's samples over the data window, by its sampling, and their
// bytes; and the block the decoder's decompressor fills for them: every
// channel's bytes on a line as wide as the data window, times the lines of
// a block the window holds. The decompressor allocates its block for all
// its lines, whatever the window's height (some three times over: read,
// inflated, and its scratch), but an honest block of an image shorter than
// a block fills the image's lines alone, and the rest is address space no
// read touches: what the one block's data fill beyond is counted apart. A
// tiled file's decompressor takes a tile at a time: its block is a tile,
// filled whole, and the lines the reader gathers from the tiles are the
// image's own.
std::optional<ExrChannels> exr_decoder_channels(Source& src) {
  const std::optional<ExrHead> head = exr_header(src);
  if (!head) return std::nullopt;
  const Imf::Header& header = head->header;
  const Imath::Box2i window = header.dataWindow();
  const int64_t width = int64_t{window.max.x} - window.min.x + 1, height = int64_t{window.max.y} - window.min.y + 1;
  if (width <= 0 || height <= 0) return std::nullopt;
  ExrChannels channels;
  channels.block_width = width;
  int64_t allocated_lines = 0;
  if (header.hasTileDescription()) {
    const Imf::TileDescription& tile = header.tileDescription();
    channels.block_width = std::max<int64_t>(1, tile.xSize);
    channels.block_lines = allocated_lines = std::max<int64_t>(1, tile.ySize);
  } else {
    const std::optional<int64_t> lines = exr_lines_per_block(header.compression());
    if (!lines) return std::nullopt;
    allocated_lines = *lines;
    channels.block_lines = std::min(*lines, height);
  }
  constexpr unsigned __int128 kMost = uint64_t{1} << 62;
  unsigned __int128 line_bytes = 0, sample_bytes = 0;
  for (auto c = header.channels().begin(); c != header.channels().end(); ++c) {
    const int64_t xs = std::max(1, c.channel().xSampling), ys = std::max(1, c.channel().ySampling);
    const auto samples =
        static_cast<unsigned __int128>((width + xs - 1) / xs) * static_cast<uint64_t>((height + ys - 1) / ys);
    ++channels.channels;
    channels.samples = static_cast<int64_t>(std::min<unsigned __int128>(channels.samples + samples, kMost));
    const uint64_t bytes = c.channel().type == Imf::HALF ? 2 : 4;
    sample_bytes = std::min(kMost, sample_bytes + samples * bytes);
    line_bytes = std::min(kMost, line_bytes + static_cast<uint64_t>((channels.block_width + xs - 1) / xs) * bytes);
  }
  channels.sample_bytes = static_cast<int64_t>(sample_bytes);
  channels.block_bytes = static_cast<int64_t>(std::min(kMost, line_bytes * static_cast<uint64_t>(channels.block_lines)));
  channels.allocated_block_bytes =
      static_cast<int64_t>(std::min(kMost, line_bytes * static_cast<uint64_t>(allocated_lines)));
  if (!src.fields_only && !header.hasTileDescription() && height < allocated_lines) {
    channels.block_data_bytes =
        static_cast<int64_t>(exr_block_data(src, *head, width, height, static_cast<uint64_t>(channels.block_bytes)));
  }
  return channels;
}

// None. The decoder reads the whole file with GDCM, which allocates each
// element's value by the length the file declares before reading it: a
// 1 kB file whose pixel data declare 4 GB makes it take 4 GB (and it then
// decodes a 21 x 13 image), so no size of the image bounds its cost. Such a
// file is refused.
std::optional<PixelSize> dicom_decoder_size(Source&) { return std::nullopt; }

// None. The decoders hand such a file to the geospatial library, which
// opens it with whichever of its drivers claims it, among them ones that
// read other files the file names (a virtual raster's sources) or fetch
// URLs: no header read can do that safely, and no size read by one driver
// bounds what another would give. Such a file is refused.
std::optional<PixelSize> gdal_decoder_size(Source&) { return std::nullopt; }

}  // namespace orvane::images::header_detail

// ---- PNG: the chunks no caller reads ------------------------------------------------

namespace orvane::images {

namespace {

// Chunks libpng inflates or keeps whole, whose contents no pixel depends on.
bool unread_chunk(const char* name) {
  static const char* const kUnread[] = {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT"};
  for (const char* u : kUnread) {
    if (std::memcmp(name, u, 4) == 0) return true;
  }
  return false;
}

// An empty chunk that libpng passes over: ancillary, private, safe to copy.
std::string passed_over_chunk() {
  static const unsigned char kName[] = {'u', 'n', 'R', 'd'};
  const uLong crc = crc32(crc32(0, nullptr, 0), kName, sizeof kName);
  std::string chunk(4, '\0');
  chunk.append(reinterpret_cast<const char*>(kName), sizeof kName);
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>((crc >> shift) & 0xff));
  return chunk;
}

}  // namespace

// The chunks as libpng walks them: from the signature, a chunk's length
// (refused above 2^31 - 1), name and data, to IEND. A text chunk before IHDR
// fails it ("missing IHDR"), where a private one does not: only those after
// IHDR are renamed. One longer than libpng's limit for a chunk it reads
// whole (8,000,000 bytes) it passes over with a warning, as it passes over
// a private one. An ancillary chunk the bytes do not hold whole is renamed,
// its length and bytes kept: libpng fails at the end of the data either
// way, but would first allocate and clear the length a text declares (2 GB
// for a few bytes).
std::vector<size_t> png_unread_chunks(std::string_view bytes) {
  std::vector<size_t> found;
  if (bytes.size() < 8 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return found;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool header = false;
  for (size_t at = 8; bytes.size() - at >= 8;) {
    const uint64_t length = header_detail::get_uint(data + at, 4, false);
    const char* name = bytes.data() + at + 4;
    if (length > 0x7fffffffu) break;
    if (12 + length > bytes.size() - at) {
      if (header && (name[0] & 0x20) != 0) found.push_back(at);  // ancillary
      break;
    }
    if (std::memcmp(name, "IEND", 4) == 0) break;
    if (std::memcmp(name, "IHDR", 4) == 0) header = true;
    if (header && unread_chunk(name)) found.push_back(at);
    at += 12 + static_cast<size_t>(length);
  }
  return found;
}

std::optional<std::string> png_without_unread_chunks(std::string_view bytes) {
  static const std::string kPassedOver = passed_over_chunk();
  const std::vector<size_t> found = png_unread_chunks(bytes);
  if (found.empty()) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t copied = 0;  // bytes up to here are in `out`
  for (const size_t at : found) {
    const uint64_t length = header_detail::get_uint(data + at, 4, false);
    if (12 + length > bytes.size() - at) {  // renamed alone
      out.append(bytes.data() + copied, at + 4 - copied);
      out += kPassedOver.substr(4, 4);
      copied = at + 8;
    } else {
      out.append(bytes.data() + copied, at - copied);
      out += kPassedOver;
      copied = at + 12 + static_cast<size_t>(length);
    }
  }
  out.append(bytes.data() + copied, bytes.size() - copied);
  return out;
}

void rename_png_chunks(char* bytes, size_t size, const std::vector<size_t>& chunks) {
  static const std::string kPassedOver = passed_over_chunk();
  auto* data = reinterpret_cast<unsigned char*>(bytes);
  for (const size_t at : chunks) {
    if (at > size || size - at < 8) continue;
    std::memcpy(bytes + at + 4, kPassedOver.data() + 4, 4);
    const uint64_t length = header_detail::get_uint(data + at, 4, false);
    if (12 + length > size - at) continue;  // no checksum in the bytes
    const uLong crc = crc32(crc32(0, nullptr, 0), data + at + 4, static_cast<uInt>(4 + length));
    for (int k = 0; k < 4; ++k) data[at + 8 + length + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
  }
}

namespace {

// The bytes of a PNG's rows as its decoder inflates them: a filter byte and
// the samples of each row, of each of Adam7's seven passes when interlaced;
// and the rows.
struct RawRows {
  unsigned __int128 bytes = 0;
  unsigned __int128 rows = 0;
};

RawRows png_raw_rows(uint64_t width, uint64_t height, unsigned bits_per_pixel, bool interlaced) {
  static const unsigned kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                         {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  static const unsigned kWhole[1][4] = {{0, 0, 1, 1}};
  RawRows raw;
  const unsigned(*passes)[4] = interlaced ? kPasses : kWhole;
  const int count = interlaced ? 7 : 1;
  for (int k = 0; k < count; ++k) {
    const uint64_t x0 = passes[k][0], y0 = passes[k][1], dx = passes[k][2], dy = passes[k][3];
    if (width <= x0 || height <= y0) continue;
    const uint64_t w = (width - x0 + dx - 1) / dx, h = (height - y0 + dy - 1) / dy;
    const unsigned __int128 row = 1 + (static_cast<unsigned __int128>(w) * bits_per_pixel + 7) / 8;
    raw.bytes += row * h;
    raw.rows += h;
  }
  return raw;
}

// The bytes the first run of IDAT chunks holds, as libpng reads them: each
// chunk's data in order, and of a chunk the bytes do not hold whole, what
// they hold (libpng inflates that much, then fails at their end); and the
// bytes the chunks declare.
struct ImageData {
  std::vector<std::string_view> pieces;
  unsigned __int128 declared = 0;
};

ImageData png_image_data(std::string_view bytes) {
  ImageData found;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool in_run = false;
  for (size_t at = 8; bytes.size() - at >= 8;) {
    const uint64_t length = header_detail::get_uint(data + at, 4, false);
    if (length > 0x7fffffffu) break;
    const bool idat = std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0;
    if (!idat && (in_run || std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0)) break;
    const bool whole = length <= bytes.size() - at - 8 && bytes.size() - at - 8 - length >= 4;
    if (idat) {
      found.declared += length;
      found.pieces.push_back(bytes.substr(at + 8, static_cast<size_t>(std::min<uint64_t>(length, bytes.size() - at - 8))));
      in_run = true;
    }
    if (!whole) break;
    at += 12 + static_cast<size_t>(length);
  }
  return found;
}

std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

}  // namespace

std::string png_data_refusal(std::string_view bytes) {
  if (bytes.size() < 33 || bytes.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
      bytes.substr(8, 8) != std::string_view("\0\0\0\x0dIHDR", 8)) {
    return "";  // libpng refuses it, or fails before any image data
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint64_t width = header_detail::get_uint(data + 16, 4, false);
  const uint64_t height = header_detail::get_uint(data + 20, 4, false);
  const unsigned depth = data[24], colour = data[25];
  const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const RawRows raw = png_raw_rows(width, height, channels * depth, data[28] == 1);
  const ImageData image_data = png_image_data(bytes);
  const std::string image = "a PNG of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
  // Deflate's Huffman codes make a byte up to 15 bits (9 in the fixed
  // codes, which noisy rows take at every byte above 143): twice the rows.
  // Then a dynamic block's header (at most 288 bytes) for every kilobyte of
  // them, a flush after each row (the end of its block and an empty stored
  // one), and zlib's header and checksum.
  const unsigned __int128 bound = 2 * raw.bytes + 288 * (raw.bytes / 1024 + 1) + 16 * raw.rows + 6;
  if (image_data.declared > bound) {
    return image + " whose image data take " + decimal(image_data.declared) +
           " bytes, more than deflate makes of its rows (at most " + decimal(bound) +
           " bytes); its decoder would inflate them all";
  }
  // Within that, data may still inflate to far more than the rows (1 MB of
  // zeros from 1 kB): the rows' bytes are what the decoder uses, and what
  // the data inflate to is counted only as far as one byte past them.
  header_detail::InflatedCount inflated(raw.bytes);
  for (const std::string_view piece : image_data.pieces) {
    if (!inflated.feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size())) break;
  }
  if (inflated.total() > raw.bytes) {
    return image + " whose image data inflate past its rows' " + decimal(raw.bytes) +
           " bytes; its decoder would inflate them all";
  }
  return "";
}

}  // namespace orvane::images
