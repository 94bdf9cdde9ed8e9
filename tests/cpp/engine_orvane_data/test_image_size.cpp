// Header-only image sizes of hostile headers and of their well-formed
// neighbours: a header the image library refuses, or one of no positive
// size, gives none. Files and memory are read alike.
#include <optional>
#include <string>
#include <utility>

#include "orvane_engine/orvane_data/readers_detail.h"
#include "readers_test_util.h"

// A namespace of its own: the test files are built together in one unit.
namespace orvane::data::image_size_cases {
namespace {

using namespace testing;

using Size = std::optional<std::pair<int64_t, int64_t>>;
// Expected both for a header that is refused and for one whose size is not positive, so the tables
// do not tell the two apart.
const Size kNone = std::nullopt;

struct Case {
  const char* what;
  // Kept as a std::string because the headers contain NUL bytes, at which a C string would end.
  std::string bytes;
  // Width comes first. In a row the outer braces make the optional and the inner ones the pair, so
  // {{10, 7}} means 10 wide and 7 high.
  Size want;
};

// The trailing slash is needed: fixture() appends the bare file name without a separator.
const std::string kFixtures = std::string(ORVANE_TEST_FIXTURES) + "/image_headers/";

std::string fixture(const char* name) { return read_file(kFixtures + name); }

// Both entries, from a file and from memory, give `c.want`.
void expect_size(const Case& c, const ScratchDir& d) {
  // The rows of one test share this path, each writing its bytes there before the read, so they
  // must run one after another. The name has no extension, which leaves only the bytes to tell the
  // format by.
  const std::string path = d / "image";
  write_file(path, c.bytes);
  // Both checks are non-fatal, so a failing row reports its `what` and the remaining rows still
  // run.
  EXPECT_EQ(read_image_size(path), c.want) << c.what;
  EXPECT_EQ(image_size_of_bytes(c.bytes), c.want) << c.what;
}

// ---- JPEG ----------------------------------------------------------------------

std::string seg(unsigned marker, const std::string& body) {
  // The big-endian length counts its own two bytes but not the marker, hence the + 2: a body of 6
  // bytes is written with length 8 and takes 10 bytes in all.
  return std::string{char(0xff), char(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
}
// Builds a frame header in which height precedes width, the reverse of the parameter order. With
// one component the body is 1 + 2 + 2 + 1 + 3 = 9 bytes and the whole segment 13, so a cut after 9
// bytes ends just before the component count.
std::string frame(unsigned marker, unsigned w, unsigned h, int precision = 8, int components = 1) {
  std::string comps;
  // Three bytes for each component: its id counted from 1, sampling factors of 1 x 1, and
  // quantization table 0. The braces build the string from single characters, so the closing zero
  // is kept.
  for (int k = 0; k < components; ++k) comps += std::string{char(k + 1), 0x11, 0};
  return seg(marker, std::string(1, char(precision)) + be16(h) + be16(w) + std::string(1, char(components)) + comps);
}
const std::string kSoi{char(0xff), char(0xd8)};
// The explicit length 6 keeps the zero bytes; without it the literal would end after its second
// byte. The segment is 10 bytes long, so the row that keeps 5 has the marker, the length and one
// body byte.
const std::string kSos = seg(0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6));

// The rows fix when a frame's size counts: only once a complete scan header follows, and then the
// last frame before the scan decides. A zero-width frame is therefore harmless before a good one
// but gives no size after it. The hierarchical header (0xde) acts as a frame too, its 6 x 5 giving
// way to the 10 x 7 of the frame behind it.
TEST(ImageSizeHostile, Jpeg) {
  ScratchDir d;
  // Width and height differ so that a reader swapping the two would fail.
  const std::string good = frame(0xc0, 10, 7);
  const Case cases[] = {
      {"fill bytes before SOI (stb's Huffman table overrun)", fixture("jpeg_fill_bytes_before_soi.jpg"), kNone},
      {"the same bytes after a proper SOI", kSoi + fixture("jpeg_fill_bytes_before_soi.jpg").substr(3), kNone},
      {"SOI, a frame and a scan", kSoi + good + kSos, {{10, 7}}},
      {"SOI not followed by a marker", kSoi + std::string(1, '\0') + good + kSos, kNone},
      {"12-bit samples", kSoi + frame(0xc1, 10, 7, 12) + kSos, kNone},
      {"16-bit lossless", kSoi + frame(0xc3, 10, 7, 16) + kSos, kNone},
      {"3 components", kSoi + frame(0xc0, 10, 7, 8, 3) + kSos, {{10, 7}}},
      {"4 components", kSoi + frame(0xc2, 10, 7, 8, 4) + kSos, {{10, 7}}},
      {"2 components", kSoi + frame(0xc0, 10, 7, 8, 2) + kSos, kNone},
      {"no component", kSoi + frame(0xc0, 10, 7, 8, 0) + kSos, kNone},
      {"frame header without its component count",
       kSoi + seg(0xc0, std::string(1, char(8)) + be16(7) + be16(10)) + kSos, kNone},
      {"frame header cut short by the file's end", kSoi + good.substr(0, 9), kNone},
      {"a frame and no scan", kSoi + good, kNone},
      {"a frame and tables but no scan", kSoi + good + seg(0xc4, std::string(20, '\0')), kNone},
      {"scan header cut short", kSoi + good + kSos.substr(0, 5), kNone},
      {"scan marker alone", kSoi + good + "\xff\xda", kNone},
      {"two frames before the scan: the last counts", kSoi + good + frame(0xc2, 20, 9) + kSos, {{20, 9}}},
      {"zero width, then a good frame", kSoi + frame(0xc0, 0, 7) + good + kSos, {{10, 7}}},
      {"a good frame, then zero width", kSoi + good + frame(0xc0, 0, 7) + kSos, kNone},
      {"hierarchical progression header alone", kSoi + frame(0xde, 6, 5) + kSos, {{6, 5}}},
      {"hierarchical progression header, then its first frame", kSoi + frame(0xde, 6, 5) + frame(0xc5, 10, 7) + kSos,
       {{10, 7}}},
      {"EOI, SOI and a restart marker stand alone",
       kSoi + "\xff\xd9\xff\xd8\xff\xd3" + good + kSos, {{10, 7}}},
      {"marker 01", kSoi + "\xff\x01" + good + kSos, kNone},
      {"reserved marker 02 with a length", kSoi + seg(0x02, "ab") + good + kSos, kNone},
      {"segment length below 2", kSoi + std::string("\xff\xe0\x00\x01", 4) + good + kSos, kNone},
  };
  for (const Case& c : cases) expect_size(c, d);
}

// ---- binary PNM ------------------------------------------------------------------

TEST(ImageSizeHostile, Pnm) {
  ScratchDir d;
  // Fifteen bytes are exactly the pixels of a 5 x 3 grey image with one byte a sample. The 16-bit
  // colour row needs 5 * 3 * 3 * 2 = 90 bytes and so appends this six times.
  const std::string px(15, '\0');
  // Digits are counted with their leading zeros: ten are read, while eleven are refused even when
  // the value is 5. The limit applies to width times height, so 178956970 x 1 passes and 1 x
  // 178956971 does not. A comment vanishes together with the line end that closes it, so "1#c\n2"
  // reads as 12, and "3#c\r255" becomes the height 3255 and leaves no maxval.
  const Case cases[] = {
      {"width past the int range (stb's number overflow)", fixture("pnm_width_past_int.pgm"), kNone},
      {"grey", "P5\n5 3\n255\n" + px, {{5, 3}}},
      {"colour, 16-bit", "P6 5 3 300\n" + px + px + px + px + px + px, {{5, 3}}},
      {"ten digits", "P5\n0000000005 0000000003\n0000000255\n" + px, {{5, 3}}},
      {"eleven digits", "P5\n00000000005 3\n255\n" + px, kNone},
      {"ten digits past the pixel limit", "P5\n9999999999 1\n255\n", kNone},
      {"at the pixel limit", "P5\n178956970 1\n255\n", {{178956970, 1}}},
      {"one pixel over the limit", "P5\n1 178956971\n255\n", kNone},
      {"maxval 0", "P5\n5 3\n0\n" + px, kNone},
      {"maxval 1", "P5\n5 3\n1\n" + px, {{5, 3}}},
      {"maxval 65535", "P5\n5 3\n65535\n" + px + px, {{5, 3}}},
      {"maxval 65536", "P5\n5 3\n65536\n" + px + px, kNone},
      {"zero width", "P5\n0 3\n255\n", kNone},
      {"no white space after the magic number", "P55 3\n255\n" + px, kNone},
      {"a comment right after the magic number", "P5#c\n5 3\n255\n" + px, kNone},
      {"every kind of white space", "P5\t5\v3\f255\r" + px, {{5, 3}}},
      {"comments between the numbers", "P5\n# made by hand\n5 # wide\n3\n255\n" + px, {{5, 3}}},
      {"a comment inside a number drops out of it", "P5\n1#c\n2 3 255\n" + px, {{12, 3}}},
      {"a comment ended by CR", "P5\n5 3 #c\r255\n" + px, {{5, 3}}},
      {"a comment ended by CR inside a number joins it to the next", "P5\n5 3#c\r255\n" + px, kNone},
      {"the file ends after maxval", "P5\n5 3\n255", {{5, 3}}},
      {"the file ends after the height", "P5\n5 3", kNone},
      {"the file ends after the width", "P5\n5", kNone},
      {"a letter in a number", "P5\n5x 3\n255\n", kNone},
      {"a sign", "P5\n-5 3\n255\n", kNone},
      {"a byte after maxval", "P5\n5 3\n255x" + px, kNone},
      {"plain grey is not read", "P2\n5 3\n255\n" + std::string(30, '1'), kNone},
  };
  for (const Case& c : cases) expect_size(c, d);
}

// ---- TIFF ------------------------------------------------------------------------

// A big-endian TIFF whose first directory holds `entries` (12 bytes each),
// followed by `tail`.
std::string tiff(const std::vector<std::string>& entries, const std::string& tail = "") {
  // The directory offset 8 points right behind this 8-byte file header, where the entry count is
  // written.
  std::string out = "MM" + be16(42) + be32(8) + be16(static_cast<unsigned>(entries.size()));
  for (const std::string& e : entries) out += e;
  // The zero says that no further directory follows. The tail starts 12 bytes later for each added
  // entry, so a row that stores values there must compute its offset from its own entry count.
  return out + be32(0) + tail;
}
// `value4` must be exactly 4 bytes, or the entries after it shift. It holds the values themselves
// when they fit and otherwise their offset: two SHORTs fill it, while three need 6 bytes and go to
// the tail.
std::string entry(unsigned tag, unsigned type, uint32_t count, const std::string& value4) {
  return be16(tag) + be16(type) + be32(count) + value4;
}
// In big-endian order a SHORT sits in the first two bytes of the value field, so the padding comes
// after it.
std::string short_entry(unsigned tag, unsigned v) { return entry(tag, 3, 1, be16(v) + be16(0)); }

// Tag 256 is the width and 257 the height. The row cut to 30 bytes ends inside the second entry,
// which spans bytes 22 to 33. The BigTIFF offsets are 64 bits wide with the low half first: 2^63
// no longer fits a signed 64-bit integer, and 2^64 - 1 wraps around as soon as anything is added
// to it.
TEST(ImageSizeHostile, Tiff) {
  ScratchDir d;
  const std::string height = short_entry(257, 3);
  // Directory of two entries: 8 + 2 + 24 + 4 = 38 bytes before the tail.
  const Case cases[] = {
      {"SHORT width", tiff({short_entry(256, 5), height}), {{5, 3}}},
      {"LONG width", tiff({entry(256, 4, 1, be32(5)), height}), {{5, 3}}},
      {"BYTE width", tiff({entry(256, 1, 1, std::string("\x05\0\0\0", 4)), height}), kNone},
      {"no width value", tiff({entry(256, 3, 0, be16(5) + be16(0)), height}), kNone},
      {"two SHORT widths: the first counts", tiff({entry(256, 3, 2, be16(5) + be16(9)), height}), {{5, 3}}},
      {"three SHORT widths stored at an offset", tiff({entry(256, 3, 3, be32(38)), height}, be16(6) + be16(1) + be16(2)),
       {{6, 3}}},
      {"widths stored past the file's end", tiff({entry(256, 3, 3, be32(1000)), height}), kNone},
      {"a tag given twice: the last counts", tiff({short_entry(256, 5), height, short_entry(256, 9)}), {{9, 3}}},
      {"zero width", tiff({short_entry(256, 0), height}), kNone},
      {"directory past the file's end", "MM" + be16(42) + be32(100000) + std::string(30, '\0'), kNone},
      {"directory cut short", tiff({short_entry(256, 5), height}).substr(0, 30), kNone},
      {"BigTIFF directory at 2^63", "II" + le16(43) + le16(8) + le16(0) + le32(0) + le32(0x80000000u) +
                                         std::string(40, '\0'), kNone},
      {"BigTIFF directory at 2^64 - 1", "II" + le16(43) + le16(8) + le16(0) + le32(0xffffffffu) + le32(0xffffffffu) +
                                            std::string(40, '\0'), kNone},
  };
  for (const Case& c : cases) expect_size(c, d);
}

// ---- WebP ------------------------------------------------------------------------

std::string webp(const std::string& fourcc, const std::string& payload) {
  // The chunk size counts the payload alone, without the fourcc and the size field.
  std::string chunk = fourcc + le32(static_cast<uint32_t>(payload.size())) + payload;
  // The RIFF size also counts the 4 bytes of "WEBP": a payload of 20 bytes makes a chunk of 28, a
  // RIFF size of 32 and a file of 40 bytes.
  return "RIFF" + le32(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}
// A lossy key frame's header: frame tag, start code, 14-bit sizes.
std::string vp8(unsigned tag, unsigned w, unsigned h) {
  // The tag is stored low byte first. Width and height begin at bytes 26 and 28 of the file, so
  // the row cut to 28 bytes keeps the width and loses the height.
  return webp("VP8 ", std::string{char(tag & 255), char((tag >> 8) & 255), char(tag >> 16)} + "\x9d\x01\x2a" +
                          le16(w) + le16(h) + std::string(10, '\0'));
}
// `bits` packs width - 1 into the low 14 bits, height - 1 into the next 14, and the version from
// bit 29 up. So 4 | (2 << 14) is 5 x 3.
std::string vp8l(uint32_t bits) { return webp("VP8L", "\x2f" + le32(bits) + std::string(10, '\0')); }

TEST(ImageSizeHostile, Webp) {
  ScratchDir d;
  // The profile takes bits 1 to 3, hence the shifts by one in the rows, and bit 4 marks the frame
  // as shown, so a tag of 0 is a hidden key frame.
  const unsigned shown_key = 0x10;  // key frame (bit 0 clear), profile 0, shown
  const Case cases[] = {
      {"lossy key frame", vp8(shown_key, 5, 3), {{5, 3}}},
      {"lossy with a scale in the size's top bits", vp8(shown_key, 5 | 0x4000, 3), {{5, 3}}},
      {"lossy profile 3", vp8(shown_key | (3 << 1), 5, 3), {{5, 3}}},
      {"lossy profile 4", vp8(shown_key | (4 << 1), 5, 3), kNone},
      {"lossy inter frame", vp8(shown_key | 1, 5, 3), kNone},
      {"lossy frame not shown", vp8(0, 5, 3), kNone},
      {"lossy zero width", vp8(shown_key, 0, 3), kNone},
      {"lossless version 0", vp8l(4 | (2 << 14)), {{5, 3}}},
      {"lossless version 1", vp8l(4 | (2 << 14) | (1u << 29)), kNone},
      {"lossless without its signature byte", webp("VP8L", "\x2e" + le32(4 | (2 << 14)) + std::string(10, '\0')),
       kNone},
      {"cut short", vp8(shown_key, 5, 3).substr(0, 28), kNone},
  };
  for (const Case& c : cases) expect_size(c, d);
}

// ---- stb's formats ---------------------------------------------------------------

std::string bmp(uint32_t header_size, unsigned bits, int32_t w = 5, int32_t h = 3) {
  // These fields make up the 40-byte header. Casting a negative size to unsigned keeps its bit
  // pattern, so -3 is stored as the signed field expects it.
  std::string info = le32(header_size) + le32(static_cast<uint32_t>(w)) + le32(static_cast<uint32_t>(h)) + le16(1) +
                     le16(bits) + le32(0) + le32(0) + le32(2835) + le32(2835) + le32(0) + le32(0);
  // Longer headers are padded with zeros up to `header_size`; for 40 nothing is added.
  info += std::string(header_size > 40 ? header_size - 40 : 0, '\0');
  // The file header is 14 bytes, so the pixels start at 14 + info.size(). The row cut to 14 + 123
  // bytes is thus one byte short of its 124-byte header.
  return "BM" + le32(static_cast<uint32_t>(14 + info.size() + 64)) + le32(0) +
         le32(static_cast<uint32_t>(14 + info.size())) + info + std::string(64, '\0');
}
// Height is written before width here as well. The 26-byte header is followed by three empty
// sections and a compression field of 0.
std::string psd(unsigned channels, unsigned depth, uint32_t w = 5, uint32_t h = 3) {
  return "8BPS" + be16(1) + std::string(6, '\0') + be16(channels) + be32(h) + be32(w) + be16(depth) + be16(3) +
         be32(0) + be32(0) + be32(0) + be16(0) + std::string(64, '\0');
}

TEST(ImageSizeHostile, StbFormats) {
  ScratchDir d;
  const std::string gif_tail(23, '\0');
  // The chunk is 8 + 13 + 4 bytes after the 8-byte signature. Its checksum is written as zero and
  // the size is still expected, but the row cut to 30 bytes, which holds the whole size and one
  // checksum byte, must give none.
  const std::string png = "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(5) + be32(3) +
                          std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
  // A negative BMP height only marks the row order, so -3 reads as 3, whereas a negative width is
  // refused. A height of -2^31 is refused too, as its magnitude does not fit 32 signed bits. A GIF
  // needs its full 7-byte screen descriptor, 13 bytes with the signature, and nothing beyond it.
  const Case cases[] = {
      {"PNG signature and IHDR", png, {{5, 3}}},
      {"PNG cut inside IHDR", png.substr(0, 30), kNone},
      {"a PNG that fails after stb refilled its buffer, with a GIF header there",
       fixture("png_failing_past_first_buffer_then_gif.png"), kNone},
      {"GIF of 300 x 200", "GIF89a" + le16(300) + le16(200) + gif_tail, {{300, 200}}},
      {"GIF of 0 x 0", "GIF89a" + le16(0) + le16(0) + gif_tail, kNone},
      {"GIF signature alone", "GIF89a", kNone},
      {"GIF cut inside its screen descriptor", "GIF89a" + le16(300) + le16(200) + std::string(1, '\0'), kNone},
      {"GIF of its screen descriptor alone", "GIF89a" + le16(300) + le16(200) + std::string(3, '\0'), {{300, 200}}},
      {"BMP of 24 bits", bmp(40, 24), {{5, 3}}},
      {"BMP of 1 bit", bmp(40, 1), {{5, 3}}},
      {"BMP of 2 bits", bmp(40, 2), kNone},
      {"BMP of 0 bits", bmp(40, 0), kNone},
      {"BMP of 64 bits", bmp(40, 64), kNone},
      {"BMP with the 56-byte header", bmp(56, 24), kNone},
      {"BMP with the 108-byte header", bmp(108, 24), {{5, 3}}},
      {"BMP with the 124-byte header", bmp(124, 24), {{5, 3}}},
      {"BMP whose 124-byte header is cut short", bmp(124, 24).substr(0, 14 + 123), kNone},
      {"BMP whose 40-byte header is cut short", bmp(40, 24).substr(0, 40), kNone},
      {"BMP of zero width", bmp(40, 24, 0, 3), kNone},
      {"BMP of negative width", bmp(40, 24, -5, 3), kNone},
      {"BMP stored top-down", bmp(40, 24, 5, -3), {{5, 3}}},
      {"BMP of height -2^31", bmp(40, 24, 1, INT32_MIN), kNone},
      {"PSD of 3 channels of 8 bits", psd(3, 8), {{5, 3}}},
      {"PSD of 16 bits", psd(3, 16), kNone},
      {"PSD of 2 channels", psd(2, 8), kNone},
      {"PSD of zero height", psd(3, 8, 5, 0), kNone},
  };
  for (const Case& c : cases) expect_size(c, d);
}

}  // namespace
}  // namespace orvane::data::image_size_cases
