// The decode bounds against files that honest encoders write, made here by
// the formats' own encoders across their ordinary options (OpenJPEG's, as
// its reference encoder sets them from its options; OpenEXR's writer):
// each must be admitted, and OpenCV reads each at the size the check gives.
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTileDescription.h>
#include <ImfTiledOutputFile.h>

#include <cstdint>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/image_header.h"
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

// The reference encoder's options: tiles, precincts given once (-c [p,p]:
// halved at each lower resolution, as it makes them), code-blocks,
// resolutions, quality layers, progression order, a JP2 file or a bare
// codestream.
struct J2kOptions {
  int tile = 0;
  int precinct = 0;
  int cblk_w = 64, cblk_h = 64;
  int resolutions = 6;
  int layers = 1;
  OPJ_PROG_ORDER order = OPJ_LRCP;
  bool jp2 = false;
};

struct Written {
  std::string bytes;
  size_t pos = 0;
};

OPJ_SIZE_T written_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* out = static_cast<Written*>(user);
  if (out->pos + n > out->bytes.size()) out->bytes.resize(out->pos + n);
  std::memcpy(out->bytes.data() + out->pos, buf, n);
  out->pos += n;
  return n;
}
OPJ_OFF_T written_skip(OPJ_OFF_T n, void* user) {
  auto* out = static_cast<Written*>(user);
  out->pos += static_cast<size_t>(n);
  if (out->pos > out->bytes.size()) out->bytes.resize(out->pos);
  return n;
}
OPJ_BOOL written_seek(OPJ_OFF_T n, void* user) {
  static_cast<Written*>(user)->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}
void opj_silent(const char*, void*) {}

// A w x h picture of `components` (1 or 3) 8-bit samples, encoded
// losslessly in its last layer, the layers before at falling ratios.
std::string opj_encoded(int w, int h, int components, const J2kOptions& o) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.numresolution = o.resolutions;
  p.cblockw_init = o.cblk_w;
  p.cblockh_init = o.cblk_h;
  p.prog_order = o.order;
  p.tcp_numlayers = o.layers;
  for (int l = 0; l < o.layers; ++l) p.tcp_rates[l] = static_cast<float>(4 * (o.layers - 1 - l));
  p.cp_disto_alloc = 1;
  if (o.tile > 0) {
    p.tile_size_on = OPJ_TRUE;
    p.cp_tdx = o.tile;
    p.cp_tdy = o.tile;
  }
  if (o.precinct > 0) {
    p.csty |= 0x01;
    p.res_spec = 1;
    p.prcw_init[0] = o.precinct;
    p.prch_init[0] = o.precinct;
  }
  std::vector<opj_image_cmptparm_t> params(static_cast<size_t>(components));
  for (opj_image_cmptparm_t& c : params) {
    std::memset(&c, 0, sizeof c);
    c.dx = c.dy = 1;
    c.w = static_cast<OPJ_UINT32>(w);
    c.h = static_cast<OPJ_UINT32>(h);
    c.prec = 8;
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(components), params.data(),
                                        components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  image->x1 = static_cast<OPJ_UINT32>(w);
  image->y1 = static_cast<OPJ_UINT32>(h);
  // Smooth, so that the encoder has few bit-planes to code.
  for (int c = 0; c < components; ++c) {
    for (int i = 0; i < w * h; ++i) image->comps[c].data[i] = static_cast<OPJ_INT32>(((i % w) / 8 + (i / w) / 8 + 40 * c) & 0xff);
  }
  opj_codec_t* codec = opj_create_compress(o.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_set_error_handler(codec, opj_silent, nullptr);
  opj_set_warning_handler(codec, opj_silent, nullptr);
  opj_set_info_handler(codec, opj_silent, nullptr);
  Written out;
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_FALSE);
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, written_write);
  opj_stream_set_skip_function(stream, written_skip);
  opj_stream_set_seek_function(stream, written_seek);
  const bool ok = opj_setup_encoder(codec, &p, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok ? out.bytes : "";
}

// The reference encoder's options at their ordinary values: precincts down
// to 32 (and what they shrink to), code-blocks of 4 to 64 a side, tiles of
// 64 and more, 20 layers, up to 8 resolutions, every progression order.
// The first two were refused before: precincts of 32 on 1500 x 1150 (as
// on 2000 x 1500, 195144 precincts and code-blocks), and code-blocks of
// 4 x 4. Precincts of 32 given once take 6 resolutions at most, 64 take 7:
// with more, the encoder makes a precinct of 1 x 1 above the lowest
// resolution, which OpenJPEG's decoder refuses (and the check with it).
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

struct ExrOptions {
  int w = 0, h = 0;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  int channels = 4;  // R, G, B, A, then layers' channels
  Imf::PixelType type = Imf::FLOAT;
  int tile = 0;
};

// An image written by OpenEXR's writer, every line the same.
void write_exr(const std::string& path, const ExrOptions& o) {
  Imf::Header header(o.w, o.h);
  header.compression() = o.compression;
  static const char* const kNames[] = {"R", "G", "B", "A", "Z", "N.X", "N.Y", "N.Z", "P.X", "P.Y", "P.Z", "albedo.R"};
  std::vector<std::string> names;
  for (int c = 0; c < o.channels; ++c) names.emplace_back(c < 12 ? kNames[c] : "layer" + std::to_string(c));
  for (const std::string& n : names) header.channels().insert(n, Imf::Channel(o.type));
  const size_t sample = o.type == Imf::HALF ? 2 : 4;
  std::vector<char> line(static_cast<size_t>(o.w) * sample, 0);
  for (size_t k = 0; k < line.size(); k += sample) line[k + sample - 1] = 0x3c;  // about 1 in half, a float
  Imf::FrameBuffer frame;
  for (const std::string& n : names) frame.insert(n, Imf::Slice(o.type, line.data(), sample, 0));
  if (o.tile > 0) {
    header.setTileDescription(Imf::TileDescription(o.tile, o.tile));
    Imf::TiledOutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);
    out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
  } else {
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(o.h);
  }
}

// A render's layers (12 channels of half, as many samples a pixel as at
// 3840 x 2160), files shorter than one compression block under every
// compression that has blocks of lines, tiled layouts, wide DWAB: each was
// refused before, and OpenCV reads each within some tens of megabytes.
TEST(HonestEncoders, OpenExrOfManyChannelsShortAndTiledIsAdmitted) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  struct Case {
    const char* what;
    ExrOptions options;
  };
  const Case cases[] = {
      {"12 channels", {2560, 1800, Imf::RLE_COMPRESSION, 12, Imf::HALF}},
      {"20000 x 2, PIZ", {20000, 2, Imf::PIZ_COMPRESSION}},
      {"20000 x 2, B44", {20000, 2, Imf::B44_COMPRESSION}},
      {"20000 x 2, DWAA", {20000, 2, Imf::DWAA_COMPRESSION}},
      {"20000 x 2, DWAB", {20000, 2, Imf::DWAB_COMPRESSION}},
      {"20000 x 2, ZIP", {20000, 2, Imf::ZIP_COMPRESSION}},
      {"20000 x 2, PXR24", {20000, 2, Imf::PXR24_COMPRESSION}},
      {"tiles of 64", {20000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 64}},
      {"tiles of 256", {20000, 2, Imf::ZIP_COMPRESSION, 4, Imf::FLOAT, 256}},
      {"tiles of 64 over 1000 x 1000, PIZ", {1000, 1000, Imf::PIZ_COMPRESSION, 4, Imf::HALF, 64}},
      {"4000 x 100, DWAB", {4000, 100, Imf::DWAB_COMPRESSION}},
      {"8192 x 128, DWAB", {8192, 128, Imf::DWAB_COMPRESSION}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str("image.exr");
    write_exr(path, c.options);
    const std::optional<DecodeCost> cost = decode_cost(path);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->size, PixelSize(c.options.w, c.options.h));
    EXPECT_EQ(cost->exr_channels, c.options.channels);
    EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), "");
    EXPECT_EQ(opencv_reads(path), cost->size);
  }
}

}  // namespace honest_encoders
