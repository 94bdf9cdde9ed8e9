// What a PNG's decoder is handed (its chunks that libpng would inflate or
// keep for no caller, renamed and emptied, all else byte for byte), and
// which PAM files OpenCV's reader decodes wrongly, each form asked of
// OpenCV itself: those left to it give the same pixels at every read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/image_header.h"
#include "crafted_png.h"
#include "pam_sibling.h"

// Named, not anonymous: the test programs compile their files in groups.
namespace png_pam_chunks {

using namespace orvane::images;

// ---- PNG chunks --------------------------------------------------------------------

uint32_t crc32_of(const std::string& bytes) {
  uint32_t crc = 0xffffffffu;
  for (const unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct Chunk {
  std::string name;
  std::string body;
};

std::string chunk_bytes(const Chunk& c) { return be32(static_cast<uint32_t>(c.body.size())) + c.name + c.body + be32(crc32_of(c.name + c.body)); }

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// The length field of the chunk at `at`.
uint32_t png_length(const std::string& png, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(png[at + k]);
  return v;
}

std::string png_of(const std::vector<Chunk>& chunks, const std::string& tail = "") {
  std::string out = kSignature;
  for (const Chunk& c : chunks) out += chunk_bytes(c);
  return out + tail;
}

const Chunk kHeader{"IHDR", be32(2) + be32(1) + std::string("\x08\x00\x00\x00\x00", 5)};
const Chunk kEnd{"IEND", ""};
const Chunk kPassedOver{"unRd", ""};

Chunk text(const char* name, size_t n = 5) { return {name, std::string(n, 'a')}; }

TEST(PngWithoutUnreadChunks, RenamesWhatLibpngWouldInflateOrKeepAndNothingElse) {
  const Chunk data{"IDAT", "zlibdata"}, gamma{"gAMA", be32(45455)}, exif{"eXIf", "MM\0*"};
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"none there", png_of({kHeader, gamma, data, kEnd}), std::nullopt},
      {"each kind, before and after the image data, the rest kept in order",
       png_of({kHeader, text("tEXt"), text("zTXt"), gamma, text("iTXt"), text("iCCP"), text("sPLT"), exif, data,
               text("zTXt"), kEnd}),
       png_of({kHeader, kPassedOver, kPassedOver, gamma, kPassedOver, kPassedOver, kPassedOver, exif, data,
               kPassedOver, kEnd})},
      {"between two IDAT chunks, where libpng fails on any chunk", png_of({kHeader, data, text("zTXt"), data, kEnd}),
       png_of({kHeader, data, kPassedOver, data, kEnd})},
      {"bytes after IEND kept as they are", png_of({kHeader, text("tEXt"), data, kEnd}, "after the end"),
       png_of({kHeader, kPassedOver, data, kEnd}, "after the end")},
      // libpng fails on a text chunk before the header, not on a private one.
      {"before IHDR", png_of({text("tEXt"), kHeader, data, kEnd}), std::nullopt},
      {"after IEND, never read", png_of({kHeader, data, kEnd, text("zTXt")}), std::nullopt},
      // libpng's limit for a chunk it reads whole, which it passes over
      // with a warning past it: what follows is read.
      {"at and past libpng's chunk limit",
       png_of({kHeader, text("zTXt", 8000000), text("iCCP", 8000001), text("tEXt"), data, kEnd}),
       png_of({kHeader, kPassedOver, kPassedOver, kPassedOver, data, kEnd})},
      // An ancillary chunk the bytes do not hold whole: renamed, its length
      // and bytes kept, as libpng would allocate the length a text declares.
      {"a text the bytes do not hold whole",
       png_of({kHeader, text("tEXt")}) + be32(100) + "zTXt" + std::string(10, 'a'),
       png_of({kHeader, kPassedOver}) + be32(100) + "unRd" + std::string(10, 'a')},
      {"a scale the bytes do not hold whole, with no byte of its data", png_of({kHeader}) + be32(0x7fffffff) + "sCAL",
       png_of({kHeader}) + be32(0x7fffffff) + "unRd"},
      {"a critical chunk the bytes do not hold whole", png_of({kHeader}) + be32(100) + "IDAT" + std::string(10, 'a'),
       std::nullopt},
      {"a length past 2^31 - 1", png_of({kHeader}) + be32(0x80000000u) + "zTXt" + std::string(20, 'a'),
       std::nullopt},
      {"not a PNG", "\x89PNX\r\n\x1a\n" + chunk_bytes(kHeader) + chunk_bytes(text("zTXt")), std::nullopt},
      {"the signature alone", kSignature, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> got = png_without_unread_chunks(c.bytes);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_TRUE(*got == *c.want);
    }
    // The same chunks renamed in place instead: their lengths and data
    // kept, the checksum of each one held whole made anew, nothing else
    // changed.
    const std::vector<size_t> at = png_unread_chunks(c.bytes);
    EXPECT_EQ(at.empty(), !c.want.has_value());
    std::string own = c.bytes;
    rename_png_chunks(own.data(), own.size(), at);
    // None left but one not held whole, renamed already.
    for (const size_t p : png_unread_chunks(own)) EXPECT_EQ(own.substr(p + 4, 4), "unRd");
    std::string restored = own;
    for (const size_t p : at) {
      EXPECT_EQ(own.substr(p + 4, 4), "unRd");
      restored.replace(p + 4, 4, c.bytes.substr(p + 4, 4));
      const size_t length = static_cast<size_t>(png_length(own, p));
      if (p + 12 + length <= own.size()) {
        EXPECT_EQ(own.substr(p + 8 + length, 4), be32(crc32_of(own.substr(p + 4, 4 + length))));
        restored.replace(p + 8 + length, 4, c.bytes.substr(p + 8 + length, 4));
      }
    }
    EXPECT_TRUE(restored == c.bytes);
  }
}

// A PNG's header: w x h, `depth` bits a sample, colour type, interlace.
Chunk header_of(uint32_t w, uint32_t h, char depth, char colour, char interlace) {
  return {"IHDR", be32(w) + be32(h) + std::string{depth, colour, 0, 0, interlace}};
}

TEST(PngDataRefusal, ImageDataPastWhatDeflateMakesOfTheRows) {
  // Bounds: the rows' bytes (a filter byte and the samples of each row of
  // each pass) twice, 288 bytes for each started kilobyte of them, 16 bytes
  // a row and 6. 64 x 64 RGB: 64 rows of 193 bytes: 24704 + 3744 + 1024 + 6.
  const Chunk rgb = header_of(64, 64, 8, 2, 0);
  // 1 x 1 grey of 1 bit, interlaced: one row of 2 bytes, in the first pass.
  const Chunk bit = header_of(1, 1, 1, 0, 1);
  // 8 x 8 RGBA of 16 bits, interlaced: passes of 1x1, 1x1, 2x1, 2x2, 4x2,
  // 4x4 and 8x4 pixels, 15 rows of 527 bytes in all.
  const Chunk wide = header_of(8, 8, 16, 6, 1);
  auto idat = [](size_t n) { return Chunk{"IDAT", std::string(n, 'd')}; };
  const Chunk other{"tEXt", "k\0v"};
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {png_of({rgb, idat(29478), kEnd}), ""},
      {png_of({rgb, idat(29479), kEnd}),
       "a PNG of 64 x 64 pixels whose image data take 29479 bytes, more than deflate makes of its rows (at most 29478 "
       "bytes); its decoder would inflate them all"},
      {png_of({rgb, idat(20000), idat(9478), other, kEnd}), ""},
      {png_of({rgb, idat(20000), idat(9479), other, kEnd}),
       "a PNG of 64 x 64 pixels whose image data take 29479 bytes, more than deflate makes of its rows (at most 29478 "
       "bytes); its decoder would inflate them all"},
      // Only the first run of IDAT chunks is inflated.
      {png_of({rgb, other, idat(20000), other, idat(20000), kEnd}), ""},
      {png_of({bit, idat(314), kEnd}), ""},
      {png_of({bit, idat(315), kEnd}),
       "a PNG of 1 x 1 pixels whose image data take 315 bytes, more than deflate makes of its rows (at most 314 bytes); "
       "its decoder would inflate them all"},
      {png_of({wide, idat(1588), kEnd}), ""},
      {png_of({wide, idat(1589), kEnd}),
       "a PNG of 8 x 8 pixels whose image data take 1589 bytes, more than deflate makes of its rows (at most 1588 "
       "bytes); its decoder would inflate them all"},
      // A chunk the bytes do not hold whole counts with the length it
      // declares.
      {png_of({rgb}) + be32(29478) + "IDAT" + std::string(100, 'd'), ""},
      {png_of({rgb}) + be32(29479) + "IDAT" + std::string(100, 'd'),
       "a PNG of 64 x 64 pixels whose image data take 29479 bytes, more than deflate makes of its rows (at most 29478 "
       "bytes); its decoder would inflate them all"},
      {png_of({rgb, idat(20000)}) + be32(9479) + "IDAT",
       "a PNG of 64 x 64 pixels whose image data take 29479 bytes, more than deflate makes of its rows (at most 29478 "
       "bytes); its decoder would inflate them all"},
      // No image data, or no header first: libpng fails before.
      {png_of({rgb, kEnd}), ""},
      {png_of({other, rgb, idat(40000), kEnd}), ""},
      {"GIF89a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(png_data_refusal(c.bytes), c.want);
  }
}

// Image data within that bound that inflate past the rows' bytes (zeros
// deflate some 1000 to 1: libpng inflates them all, a 5 MB file of
// 1024 x 1024 pixels for 13 s) are refused, as soon as they do; data that
// inflate to the rows pass, in one chunk or many, interlaced or not, and
// OpenCV decodes them.
TEST(PngDataRefusal, ImageDataThatInflatePastTheRows) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // 64 x 64 grey: 64 rows of a filter byte and 64 samples.
  std::string rows;
  for (int y = 0; y < 64; ++y) {
    rows.push_back('\0');
    rows.append(64, static_cast<char>(y * 3));
  }
  // 5 x 3 grey, interlaced: passes of 1 x 1, 1 x 1, none, 1 x 1, 3 x 1,
  // 2 x 2 and 5 x 1 pixels, 22 bytes in all.
  const std::string passes(22, '\0');
  const Chunk grey = header_of(64, 64, 8, 0, 0), interlaced = header_of(5, 3, 8, 0, 1);
  auto idat = [](const std::string& data) { return Chunk{"IDAT", data}; };
  const std::string zeros_past = crafted_png::deflated_then_zeros(rows, 1 << 20, 9);
  const std::string past = "a PNG of 64 x 64 pixels whose image data inflate past its rows' 4160 bytes; its decoder "
                           "would inflate them all";
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;
    bool opencv_decodes;
  };
  const Case cases[] = {
      {"the rows", png_of({grey, idat(crafted_png::deflated(rows)), kEnd}), "", true},
      {"the rows in three chunks",
       png_of({grey, idat(crafted_png::deflated(rows).substr(0, 10)), idat(crafted_png::deflated(rows).substr(10, 7)),
               idat(crafted_png::deflated(rows).substr(17)), kEnd}),
       "", true},
      {"the rows in fixed codes", png_of({grey, idat(crafted_png::fixed_code_zlib(rows)), kEnd}), "", true},
      {"one byte more", png_of({grey, idat(crafted_png::deflated(rows + '\0')), kEnd}), past, true},
      {"1 MB of zeros more", png_of({grey, idat(zeros_past), kEnd}), past, true},
      // Not held whole: what the bytes hold inflates past the rows.
      {"1 MB of zeros more in a chunk past the end",
       png_of({grey}) + be32(static_cast<uint32_t>(zeros_past.size() + 100)) + "IDAT" + zeros_past, past, false},
      {"interlaced", png_of({interlaced, idat(crafted_png::deflated(passes)), kEnd}), "", true},
      {"interlaced, one byte more", png_of({interlaced, idat(crafted_png::deflated(passes + '\0')), kEnd}),
       "a PNG of 5 x 3 pixels whose image data inflate past its rows' 22 bytes; its decoder would inflate them all",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(png_data_refusal(c.bytes), c.want);
    const cv::Mat got = cv::imdecode(
        cv::Mat(1, static_cast<int>(c.bytes.size()), CV_8U, const_cast<char*>(c.bytes.data())), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(!got.empty(), c.opencv_decodes);
  }
}

// Noisy rows (as a photo's low bits are) in the fixed codes that small
// encoders write, which make them longer than they are: each file is read
// by OpenCV at once, and must not be refused.
TEST(PngDataRefusal, FixedCodeEncodersOfNoisyRowsPass) {
  enum class Writer { LiteralsOnly, ZlibFixedFast, ZlibFixedBest };
  struct Case {
    int w, h, channels;
    Writer writer;
    // Longer than zlib's bound for the rows and a flush a row (what the
    // bound was once): zlib itself, at its best, stores a block that its
    // codes would make longer.
    bool past_zlibs_bound;
  };
  const Case cases[] = {
      {1000, 1, 4, Writer::LiteralsOnly, true},    {20000, 4, 3, Writer::LiteralsOnly, true},
      {451, 300, 3, Writer::LiteralsOnly, true},   {1, 1000, 1, Writer::LiteralsOnly, false},
      {451, 300, 1, Writer::ZlibFixedFast, true},  {20000, 4, 3, Writer::ZlibFixedBest, false},
  };
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " x " + std::to_string(c.channels) + ", writer " +
                 std::to_string(static_cast<int>(c.writer)));
    cv::Mat want(c.h, c.w, CV_8UC(c.channels));
    std::string rows;
    for (int y = 0; y < c.h; ++y) {
      rows.push_back('\0');  // no filter
      for (int x = 0; x < c.w * c.channels; ++x) {
        seed = seed * 1103515245u + 12345u;
        const auto v = static_cast<unsigned char>(seed >> 23);
        rows.push_back(static_cast<char>(v));
        // OpenCV gives blue, green, red (and alpha) for the file's red, green, blue.
        const int k = x % c.channels, at = c.channels == 1 || k == 3 ? x : x - k + 2 - k;
        want.ptr<unsigned char>(y)[at] = v;
      }
    }
    const std::string data = c.writer == Writer::LiteralsOnly    ? crafted_png::fixed_code_zlib(rows)
                             : c.writer == Writer::ZlibFixedFast ? crafted_png::zlib_fixed(rows, 1, 1)
                                                                 : crafted_png::zlib_fixed(rows, 9, 9);
    EXPECT_EQ(data.size() > compressBound(static_cast<uLong>(rows.size())) + 16 * static_cast<size_t>(c.h),
              c.past_zlibs_bound);
    const char colour = c.channels == 1 ? 0 : c.channels == 3 ? 2 : 6;
    const std::string png = png_of({header_of(c.w, c.h, 8, colour, 0), {"IDAT", data}, kEnd});
    EXPECT_EQ(png_data_refusal(png), "");
    const cv::Mat got = cv::imdecode(cv::Mat(1, static_cast<int>(png.size()), CV_8U, const_cast<char*>(png.data())),
                                     cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
  }
}

// ---- PAM -----------------------------------------------------------------------------

std::string pam_header(int w, int h, int depth, int maxval, const char* type) {
  std::string s = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                  std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) + "\n";
  if (type != nullptr) s += std::string("TUPLTYPE ") + type + "\n";
  return s + "ENDHDR\n";
}

// A PAM of w x h whose samples run through every value up to MAXVAL.
std::string pam(int w, int h, int depth, int maxval, const char* type) {
  std::string s = pam_header(w, h, depth, maxval, type);
  for (int i = 0; i < w * h * depth; ++i) {
    const int v = (i * 37 + 11) % (maxval + 1);
    if (maxval > 255) s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v & 0xff));
  }
  return s;
}

TEST(PamReadWrongly, NamesTheFormsAndHowTheirSamplesAreTaken) {
  // Where the samples begin: past `marker`'s first place in `bytes`.
  auto past = [](const std::string& bytes, const std::string& marker) { return bytes.find(marker) + marker.size(); };
  const std::string crlf = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\r\nab";
  const std::string trailing = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR  x\nab";
  struct Want {
    PixelSize size;
    int depth;
    bool two_bytes;
    bool colour;
    uint64_t offset;
    std::string refusal;
  };
  struct Case {
    std::string bytes;
    std::optional<Want> want;
  };
  const Case cases[] = {
      // Read right by OpenCV's reader.
      {pam(5, 4, 3, 255, "RGB"), std::nullopt},
      {pam(5, 4, 3, 65535, "GRAYSCALE_ALPHA"), std::nullopt},
      {pam(5, 4, 3, 255, nullptr), std::nullopt},
      {pam(5, 4, 1, 255, "GRAYSCALE"), std::nullopt},
      {pam(5, 4, 1, 65535, "BLACKANDWHITE"), std::nullopt},
      {pam(5, 4, 1, 255, nullptr), std::nullopt},
      {pam(5, 4, 4, 255, "RGB"), std::nullopt},
      {pam(5, 4, 4, 1, "RGB_ALPHA"), std::nullopt},
      {pam(5, 4, 2, 1, "GRAYSCALE_ALPHA"), std::nullopt},
      // Read wrongly.
      {pam(5, 4, 2, 255, "GRAYSCALE_ALPHA"), Want{{5, 4}, 2, false, false, pam_header(5, 4, 2, 255, "GRAYSCALE_ALPHA").size(), ""}},
      {pam(5, 4, 2, 65535, "GRAYSCALE_ALPHA"), Want{{5, 4}, 2, true, false, pam_header(5, 4, 2, 65535, "GRAYSCALE_ALPHA").size(), ""}},
      {pam(5, 4, 2, 2, "GRAYSCALE"), Want{{5, 4}, 2, false, false, pam_header(5, 4, 2, 2, "GRAYSCALE").size(), ""}},
      {pam(5, 4, 4, 256, "BLACKANDWHITE"), Want{{5, 4}, 4, true, false, pam_header(5, 4, 4, 256, "BLACKANDWHITE").size(), ""}},
      {pam(5, 4, 4, 255, "RGB_ALPHA"), Want{{5, 4}, 4, false, true, pam_header(5, 4, 4, 255, "RGB_ALPHA").size(), ""}},
      {pam(5, 4, 4, 65535, "RGB_ALPHA"), Want{{5, 4}, 4, true, true, pam_header(5, 4, 4, 65535, "RGB_ALPHA").size(), ""}},
      {pam(5, 4, 2, 255, "RGB_ALPHA"),
       Want{{5, 4}, 2, false, true, pam_header(5, 4, 2, 255, "RGB_ALPHA").size(),
            "a PAM of DEPTH 2 and TUPLTYPE RGB_ALPHA, fewer samples a pixel than its tuple type names, which "
            "OpenCV's reader decodes wrongly (its pixels differ at every read)"}},
      {pam(5, 4, 1, 255, "RGB"),
       Want{{5, 4}, 1, false, true, pam_header(5, 4, 1, 255, "RGB").size(),
            "a PAM of DEPTH 1 and TUPLTYPE RGB, fewer samples a pixel than its tuple type names, which OpenCV's "
            "reader decodes wrongly (its pixels differ at every read)"}},
      // The samples begin right after the line end that ends ENDHDR.
      {crlf, Want{{1, 1}, 2, false, false, past(crlf, "ENDHDR\r"), ""}},
      {trailing, Want{{1, 1}, 2, false, false, past(trailing, "x\n"), ""}},
      // The last tuple type counts: an empty one names none, which DEPTH 2
      // cannot have.
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nTUPLTYPE\nENDHDR\nab", std::nullopt},
      // Headers the decoder refuses, and other files.
      {pam(5, 4, 5, 255, "RGB_ALPHA"), std::nullopt},
      {pam(5, 4, 2, 255, "GREY"), std::nullopt},
      {"P7\nWIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", std::nullopt},
      {"P6\n1 1\n255\nabc", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 70));
    const std::optional<PamSamples> got = pam_read_wrongly(c.bytes);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->size, c.want->size);
    EXPECT_EQ(got->depth, c.want->depth);
    EXPECT_EQ(got->two_bytes, c.want->two_bytes);
    EXPECT_EQ(got->colour, c.want->colour);
    EXPECT_EQ(got->offset, c.want->offset);
    EXPECT_EQ(got->refusal, c.want->refusal);
  }
}

// Every PAM form the decoder takes (DEPTH 1 to 4, MAXVAL 1 to 65535, every
// tuple type and none) at sizes from one pixel to rows wider than its
// buffers, read by OpenCV eight times with the heap stirred between: each
// form left to it decodes to the same pixels every time, as the reference
// read in colour.
TEST(PamReadWrongly, OpenCVGivesTheSamePixelsAtEveryReadOfTheFormsLeftToIt) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const char* const types[] = {nullptr, "BLACKANDWHITE", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
  const int sizes[][2] = {{1, 1}, {7, 5}, {333, 7}};
  int left = 0, taken = 0;
  for (int depth = 1; depth <= 4; ++depth) {
    for (const int maxval : {1, 2, 255, 256, 65535}) {
      for (const char* type : types) {
        for (const auto& size : sizes) {
          const std::string bytes = pam(size[0], size[1], depth, maxval, type);
          SCOPED_TRACE(bytes.substr(0, bytes.find("ENDHDR")) + "at " + std::to_string(size[0]));
          if (!header_size_of_bytes(bytes, HeaderRule::Largest)) continue;  // refused by the decoder
          if (pam_read_wrongly(bytes)) {
            ++taken;
            continue;
          }
          ++left;
          const cv::Mat data(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
          const cv::Mat first = cv::imdecode(data, cv::IMREAD_COLOR);
          ASSERT_FALSE(first.empty());
          for (int round = 0; round < 8; ++round) {
            test_pam::stir_the_heap(round);
            const cv::Mat again = cv::imdecode(data, cv::IMREAD_COLOR);
            ASSERT_EQ(cv::norm(again, first, cv::NORM_INF), 0) << "read " << round;
          }
        }
      }
    }
  }
  // Both kinds are many: the loop above reached them.
  EXPECT_GT(left, 60);
  EXPECT_GT(taken, 60);
}

}  // namespace png_pam_chunks
