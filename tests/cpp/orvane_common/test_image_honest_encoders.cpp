// The decode bounds against files that honest encoders write, made here by
// the formats' own encoders across their ordinary options (OpenJPEG's, as
// its reference encoder sets them from its options; OpenEXR's writer;
// libtiff's writer): each must be admitted, and OpenCV reads each at the
// size the check gives; where OpenCV itself refuses one, so does the
// check.
#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/image_header.h"
#include "crafted_exr.h"
#include "honest_encoders.h"
#include "temp_dir.h"
#include "test_files.h"

// Named, not anonymous: the test programs compile their files in groups.
namespace honest_encoders {

using namespace orvane::images;

// What OpenCV's file reader decodes, or nothing.
std::optional<PixelSize> opencv_reads(const std::string& path) {
  const cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
  if (m.empty()) return std::nullopt;
  return PixelSize{m.cols, m.rows};
}

// ---- JPEG 2000: OpenJPEG's encoder ---------------------------------------------------
// (OpenCV decodes a bare codestream of one component to no colour image: a
// grey picture goes in a JP2 file, which says it is grey.)

// The reference encoder's options at their ordinary values: precincts down
// to 32 (and what they shrink to), code-blocks of 4 to 64 a side, tiles of
// 16 to 64 and more, 20 layers, up to 8 resolutions, every progression
// order. Refused once: precincts of 32 on 1500 x 1150 (as on 2000 x 1500,
// 195144 precincts and code-blocks), code-blocks of 4 x 4, and tiles of 32
// or fewer pixels a side on 1500 x 1150 (1692 tiles of 32). Precincts of
// 32 given once take 6 resolutions at most, 64 take 7: with more, the
// encoder makes a precinct of 1 x 1 above the lowest resolution, which
// OpenJPEG's decoder refuses (and the check with it); tiles of 16 take 5
// resolutions at most, as the encoder itself requires.
TEST(HonestEncoders, Jpeg2000OfTheReferenceEncodersOptionsIsAdmitted) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  struct Case {
    const char* what;
    int w, h, components;
    J2kOptions options;
  };
  const Case cases[] = {
      {"precincts of 32", 1500, 1150, 3, {.precinct = 32}},
      {"code-blocks of 4 x 4", 1024, 768, 3, {.cblk_w = 4, .cblk_h = 4}},
      {"precincts of 128, 8 resolutions, 20 layers, RPCL", 320, 240, 3,
       {.precinct = 128, .resolutions = 8, .layers = 20, .order = OPJ_RPCL}},
      {"precincts of 64, 7 resolutions, 20 layers, LRCP", 320, 240, 3,
       {.precinct = 64, .resolutions = 7, .layers = 20}},
      {"tiles of 64, 7 resolutions, 20 layers, CPRL", 320, 240, 1,
       {.tile = 64, .cblk_w = 32, .cblk_h = 32, .resolutions = 7, .layers = 20, .order = OPJ_CPRL, .jp2 = true}},
      {"tiles of 64, precincts of 32, code-blocks of 16, PCRL, JP2", 640, 480, 3,
       {.tile = 64, .precinct = 32, .cblk_w = 16, .cblk_h = 16, .order = OPJ_PCRL, .jp2 = true}},
      {"code-blocks of 4 x 64, RLCP", 640, 480, 3, {.cblk_w = 4, .cblk_h = 64, .resolutions = 5, .order = OPJ_RLCP}},
      {"a strip in tiles of 64", 64, 6720, 1, {.tile = 64, .resolutions = 5, .jp2 = true}},
      {"a wide strip in tiles of 64, precincts of 32", 20000, 64, 1,
       {.tile = 64, .precinct = 32, .resolutions = 5, .jp2 = true}},
      {"tiles of 32", 1500, 1150, 3, {.tile = 32}},
      {"tiles of 16, 5 resolutions", 1500, 1150, 3, {.tile = 16, .resolutions = 5}},
      {"tiles of 16, grey, JP2", 1500, 1150, 1, {.tile = 16, .resolutions = 5, .jp2 = true}},
      {"tiles of 24", 1500, 1150, 3, {.tile = 24, .resolutions = 5}},
      {"tiles of 48, JP2", 1500, 1150, 3, {.tile = 48, .jp2 = true}},
      {"tiles of 64", 1500, 1150, 3, {.tile = 64}},
      {"tiles of 16 on a small image", 100, 75, 3, {.tile = 16, .resolutions = 5}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = opj_encoded(c.w, c.h, c.components, c.options);
    ASSERT_FALSE(bytes.empty());
    const std::optional<DecodeCost> cost = decode_cost_of_bytes(bytes);
    ASSERT_TRUE(cost && cost->jpeg2000);
    EXPECT_EQ(cost->size, PixelSize(c.w, c.h));
    EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), "");
    const std::string path = dir.str(c.options.jp2 ? "image.jp2" : "image.j2k");
    test_files::write_file(path, bytes);
    EXPECT_EQ(opencv_reads(path), cost->size);
  }
}

// ---- OpenEXR: its writer -------------------------------------------------------------

// A render's layers (12 to 64 channels; 48 half channels at 1920 x 1080
// and 64 at 3840 x 2160 were refused once), files shorter than one
// compression block under every compression (one line of 100000 and
// 200000 pixels was refused in PIZ, 80000 x 2 in ZIP), tiled layouts,
// wide DWAB: each is admitted, and OpenCV reads each.
TEST(HonestEncoders, OpenExrOfManyChannelsShortAndTiledIsAdmitted) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  struct Case {
    std::string what;
    ExrOptions options;
  };
  std::vector<Case> cases = {
      {"12 channels", {2560, 1800, Imf::RLE_COMPRESSION, 12, Imf::HALF}},
      {"24 channels, PIZ", {1920, 1080, Imf::PIZ_COMPRESSION, 24, Imf::HALF, 0, true}},
      {"32 float channels", {1280, 720, Imf::ZIP_COMPRESSION, 32, Imf::FLOAT, 0, true}},
      {"48 channels", {1920, 1080, Imf::ZIP_COMPRESSION, 48, Imf::HALF, 0, true}},
      {"64 channels at 4K", {3840, 2160, Imf::ZIP_COMPRESSION, 64, Imf::HALF}},
      {"64 channels, DWAB", {1024, 1024, Imf::DWAB_COMPRESSION, 64, Imf::HALF}},
      {"100000 x 1 half RGBA, PIZ", {100000, 1, Imf::PIZ_COMPRESSION, 4, Imf::HALF, 0, true}},
      {"80000 x 2 float RGBA, ZIP", {80000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 0, true}},
      {"50000 x 15 float RGBA, ZIP", {50000, 15, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 0, true}},
      {"20000 x 255 half RGBA, DWAB", {20000, 255, Imf::DWAB_COMPRESSION, 4, Imf::HALF, 0, true}},
      {"20000 x 2, B44", {20000, 2, Imf::B44_COMPRESSION}},
      {"tiles of 64", {20000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 64}},
      {"tiles of 256", {20000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 256}},
      {"tiles of 64 over 1000 x 1000, PIZ", {1000, 1000, Imf::PIZ_COMPRESSION, 4, Imf::HALF, 64}},
      {"4000 x 100, DWAB", {4000, 100, Imf::DWAB_COMPRESSION}},
      {"8192 x 128, DWAB", {8192, 128, Imf::DWAB_COMPRESSION}},
  };
  // One line in every compression, as a render's samples vary.
  for (int k = 0; k < Imf::NUM_COMPRESSION_METHODS; ++k) {
    const auto compression = static_cast<Imf::Compression>(k);
    cases.push_back({"100000 x 1 half RGBA, compression " + std::to_string(k),
                     {100000, 1, compression, 4, Imf::HALF, 0, true}});
    cases.push_back({"200000 x 1 float RGBA, compression " + std::to_string(k),
                     {200000, 1, compression, 4, Imf::FLOAT, 0, true}});
  }
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str("image.exr");
    write_exr(path, c.options);
    const std::optional<DecodeCost> cost = decode_cost(path);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->size, PixelSize(c.options.w, c.options.h));
    EXPECT_EQ(cost->exr_channels, c.options.channels);
    EXPECT_LE(cost->exr_block_data_bytes, cost->exr_block_bytes);
    EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), "");
    EXPECT_EQ(opencv_reads(path), cost->size);
  }
}

// A one-line image whose one block holds the data of all its lines, as
// OpenEXR's writer wrote them for a taller image: the decoder fills the
// whole block from them (a 200000 x 1 file of DWAB: 237 MB for 20 kB).
// Where a compression's data can do that, they are refused from the bytes
// (and the file), not from the header's fields; PIZ and B44 decode the
// image's lines alone. (Lines that compress well: data as long as the
// image's lines the decoder takes as they are.)
TEST(HonestEncoders, OpenExrBlockDataPastTheImagesLinesAreRefused) {
  struct Case {
    Imf::Compression compression;
    int lines;  // of a block
    bool refused;
  };
  const Case cases[] = {
      {Imf::ZIP_COMPRESSION, 16, true},   {Imf::PXR24_COMPRESSION, 16, true}, {Imf::DWAA_COMPRESSION, 32, true},
      {Imf::DWAB_COMPRESSION, 256, true}, {Imf::PIZ_COMPRESSION, 32, false},  {Imf::B44_COMPRESSION, 32, false},
      {Imf::B44A_COMPRESSION, 32, false},
  };
  const std::string reason = "an OpenEXR of 1000 x 1 pixels whose one block's data fill more than its 1 line's "
                             "16000 bytes; its decoder would fill them all";
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.compression));
    const std::string whole = dir.str("whole.exr"), cut = dir.str("cut.exr");
    write_exr(whole, {1000, c.lines, c.compression, 4, Imf::FLOAT});
    const std::string bytes = crafted_exr::cut_to_lines(test_files::read_file(whole), 1);
    test_files::write_file(cut, bytes);
    const std::optional<DecodeCost> from_bytes = decode_cost_of_bytes(bytes), from_file = decode_cost(cut),
                                    from_fields = decode_cost_of_fields(cut);
    ASSERT_TRUE(from_bytes && from_file && from_fields);
    EXPECT_EQ(from_bytes->size, PixelSize(1000, 1));
    EXPECT_EQ(decode_refusal(*from_bytes, kDefaultPixelLimit), c.refused ? reason : "");
    EXPECT_EQ(decode_refusal(*from_file, kDefaultPixelLimit), c.refused ? reason : "");
    EXPECT_EQ(decode_refusal(*from_fields, kDefaultPixelLimit), "");
  }
}

// ---- TIFF: libtiff's writer ----------------------------------------------------------

// Strips of RowsPerStrip rows, whatever that is (tiffcp -r 100000 of a
// 1921 x 1081 picture was refused once), and none given: a strip is read
// as far as the image's rows. OpenCV itself refuses a strip whose
// declared samples take 1 GB or more, and the check refuses it with it.
TEST(HonestEncoders, TiffOfAnyRowsPerStripIsReadAsOpenCVReadsIt) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  struct Case {
    const char* what;
    TiffOptions options;
    bool opencv_reads;
  };
  const uint32_t w = 1921, h = 1081;
  const Case cases[] = {
      {"no RowsPerStrip", {w, h, 0}, true},
      {"1 row a strip", {w, h, 1}, true},
      {"16 rows", {w, h, 16}, true},
      {"1080 rows", {w, h, 1080}, true},
      {"1081 rows", {w, h, 1081}, true},
      {"1082 rows", {w, h, 1082}, true},
      {"100000 rows", {w, h, 100000}, true},
      {"100000 rows, uncompressed", {w, h, 100000, COMPRESSION_NONE}, true},
      {"100000 rows, LZW, grey", {w, h, 100000, COMPRESSION_LZW, 1}, true},
      {"2^32 - 1 rows", {w, h, UINT32_MAX}, true},
      // 1921 x 200000 samples of 3 bytes, or 100000 of 6: 1 GB or more.
      {"200000 rows", {w, h, 200000}, false},
      {"100000 rows of 16 bits", {w, h, 100000, COMPRESSION_ADOBE_DEFLATE, 3, 16}, false},
  };
  const std::string refused = " pixels, more than OpenCV's TIFF decoder takes (16777216 pixels a side, 1 GB of "
                              "samples)";
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str("image.tif");
    ASSERT_TRUE(write_tiff(path, c.options));
    const std::optional<DecodeCost> cost = decode_cost(path);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->size, PixelSize(w, h));
    EXPECT_TRUE(cost->strip);
    const std::string why = decode_refusal(*cost, kDefaultPixelLimit);
    if (c.opencv_reads) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(opencv_reads(path), cost->size);
    } else {
      EXPECT_EQ(why, "a TIFF strip of " + std::to_string(w) + " x " + std::to_string(c.options.rows_per_strip) +
                         refused);
      EXPECT_EQ(opencv_reads(path), std::nullopt);
    }
  }
}

}  // namespace honest_encoders
