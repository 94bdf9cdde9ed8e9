// Files written by the formats' own encoders, through their libraries'
// writer APIs, for the tests and benches of what the decode bounds admit:
// OpenJPEG's encoder with the reference encoder's options, OpenEXR's
// writer, libtiff's writer.
#pragma once

#include <openjpeg.h>
#include <tiffio.h>

#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfOutputFile.h>
#include <ImfTileDescription.h>
#include <ImfTiledOutputFile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace honest_encoders {

// ---- JPEG 2000: OpenJPEG's encoder ---------------------------------------------------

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

inline OPJ_SIZE_T written_write(void* buf, OPJ_SIZE_T n, void* user) {
  auto* out = static_cast<Written*>(user);
  if (out->pos + n > out->bytes.size()) out->bytes.resize(out->pos + n);
  std::memcpy(out->bytes.data() + out->pos, buf, n);
  out->pos += n;
  return n;
}
inline OPJ_OFF_T written_skip(OPJ_OFF_T n, void* user) {
  auto* out = static_cast<Written*>(user);
  out->pos += static_cast<size_t>(n);
  if (out->pos > out->bytes.size()) out->bytes.resize(out->pos);
  return n;
}
inline OPJ_BOOL written_seek(OPJ_OFF_T n, void* user) {
  static_cast<Written*>(user)->pos = static_cast<size_t>(n);
  return OPJ_TRUE;
}
inline void opj_silent(const char*, void*) {}

// A w x h picture of `components` (1 or 3) 8-bit samples, encoded
// losslessly in its last layer, the layers before at falling ratios; ""
// where the encoder refuses the options.
inline std::string opj_encoded(int w, int h, int components, const J2kOptions& o) {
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

// ---- OpenEXR: its writer -------------------------------------------------------------

struct ExrOptions {
  int w = 0, h = 0;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  int channels = 4;  // R, G, B, A, then a render's passes
  Imf::PixelType type = Imf::FLOAT;
  int tile = 0;
  bool noise = false;  // samples that vary, as a render's do; else every line the same
};

// An image written by OpenEXR's writer to `path`.
inline void write_exr(const std::string& path, const ExrOptions& o) {
  Imf::Header header(o.w, o.h);
  header.compression() = o.compression;
  static const char* const kNames[] = {"R", "G", "B", "A", "Z", "N.X", "N.Y", "N.Z", "P.X", "P.Y", "P.Z", "albedo.R"};
  std::vector<std::string> names;
  for (int c = 0; c < o.channels; ++c) names.emplace_back(c < 12 ? kNames[c] : "pass" + std::to_string(c));
  for (const std::string& n : names) header.channels().insert(n, Imf::Channel(o.type));
  const size_t sample = o.type == Imf::HALF ? 2 : 4;
  // One line's samples (every line the same), or the whole image's.
  const size_t lines = o.noise ? static_cast<size_t>(o.h) : 1;
  std::vector<char> samples(static_cast<size_t>(o.w) * lines * sample, 0);
  uint32_t state = 1;
  for (size_t k = 0; k < samples.size(); k += sample) {
    samples[k + sample - 1] = 0x3c;  // about 1 in half, a float
    state = state * 1103515245u + 12345u;
    if (o.noise) samples[k + sample - 2] = static_cast<char>((state >> 16) & 0x7f);
  }
  const size_t y_stride = o.noise ? static_cast<size_t>(o.w) * sample : 0;
  Imf::FrameBuffer frame;
  for (const std::string& n : names) frame.insert(n, Imf::Slice(o.type, samples.data(), sample, y_stride));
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

// ---- TIFF: libtiff's writer ----------------------------------------------------------

struct TiffOptions {
  uint32_t w = 0, h = 0;
  // Rows per strip; 0: written as one strip, its RowsPerStrip tag left
  // out (the whole image is then one strip).
  uint32_t rows_per_strip = 0;
  uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
  uint16_t samples = 3;
  uint16_t bits = 8;
};

// A picture of gradients written line by line by libtiff's writer to
// `path`, in strips; false where the writer refuses it.
inline bool write_tiff(const std::string& path, const TiffOptions& o) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, o.w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, o.h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, o.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, o.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, o.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, o.compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.rows_per_strip > 0 ? o.rows_per_strip : o.h);
  std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(tif)));
  bool ok = true;
  for (uint32_t y = 0; y < o.h && ok; ++y) {
    for (size_t x = 0; x < line.size(); ++x) line[x] = static_cast<unsigned char>((x / 7 + y / 5) & 0xff);
    ok = TIFFWriteScanline(tif, line.data(), y, 0) == 1;
  }
  if (o.rows_per_strip == 0) TIFFUnsetField(tif, TIFFTAG_ROWSPERSTRIP);
  TIFFClose(tif);
  return ok;
}

}  // namespace honest_encoders
