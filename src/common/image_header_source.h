// What the header readers of common/image_header.cpp share, and nothing
// else includes: the bytes of one image (an open file or bytes in memory)
// and the readers of the decoders' bound, one per file by what it links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/image_header.h"

namespace orvane::images::header_detail {

// No file holds data this far in; offsets past it are refused before any
// arithmetic on them can wrap.
constexpr uint64_t kFarOffset = uint64_t{1} << 62;

// The bytes of one image: an open file, read through a window of its bytes
// so that a header's many small reads cost few system calls, or the whole
// file in memory.
struct Source {
  int fd = -1;
  std::string_view bytes;
  unsigned char window[4096];
  uint64_t window_offset = 0;
  size_t window_len = 0;
  // Read the header's own fields alone: no library whose reading of the
  // header costs beyond its bytes (decode_cost_of_fields).
  bool fields_only = false;
};

// Up to n bytes at `offset`; fewer at the end of the bytes.
size_t read_some(Source& src, uint64_t offset, void* buf, size_t n);
// Exactly n bytes at `offset`, or false.
bool read_at(Source& src, uint64_t offset, void* buf, size_t n);
// The size of the bytes (an open file's as it reports it now).
uint64_t source_size(const Source& src);
uint64_t get_uint(const unsigned char* p, int bytes, bool little);

// The first bytes, as the decoders' library compares them with each
// decoder's signature: up to 161 of them.
constexpr size_t kSignatureLength = 161;

// What each decoder's own header reader gives for its format: the size it
// takes, or nullopt where it refuses the header. The hand-written ones
// (image_header_decoders.cpp) mirror the decoders' library's own code; the
// others (image_header_codecs.cpp) let the format's own library read it.
std::optional<PixelSize> bmp_decoder_size(Source& src);
std::optional<PixelSize> hdr_decoder_size(Source& src);
std::optional<PixelSize> sunras_decoder_size(Source& src);
std::optional<PixelSize> pxm_decoder_size(Source& src);
std::optional<PixelSize> pam_decoder_size(Source& src);
std::optional<PixelSize> pfm_decoder_size(Source& src);

std::optional<PixelSize> jpeg_decoder_size(Source& src);
bool webp_signature(const unsigned char* head, size_t len);
std::optional<PixelSize> webp_decoder_size(Source& src);
std::optional<PixelSize> tiff_decoder_size(Source& src);
std::optional<PixelSize> png_decoder_size(Source& src);
std::optional<PixelSize> jpeg2000_decoder_size(Source& src, bool codestream);
std::optional<PixelSize> exr_decoder_size(Source& src);
std::optional<PixelSize> dicom_decoder_size(Source& src);
std::optional<PixelSize> gdal_decoder_size(Source& src);

// What a decoder allocates or walks beyond the image's size. A TIFF's tile
// or strip as its decoder takes it for an image of `image` pixels, what it
// walks reading them, and whether it refuses that tile; nullopt where
// libtiff refuses the file.
struct TiffTile {
  PixelSize size;
  PixelSize walked;
  bool strip = false;
  bool refused = false;
};
std::optional<TiffTile> tiff_decoder_tile(Source& src, const PixelSize& image);
// The scans libjpeg walks in a whole JPEG file, and whether its frame is
// progressive.
struct JpegScans {
  int64_t count = 0;
  bool progressive = false;
};
JpegScans jpeg_decoder_scans(std::string_view bytes);
// What OpenJPEG's decoder builds for the JPEG 2000 (a JP2 file, or a bare
// codestream), from its main header and its tile-parts' headers (its tiles
// and components alone where the source is read for its fields only);
// nullopt where the main header is none OpenJPEG reads.
std::optional<Jpeg2000Cost> jpeg2000_decoder_cost(Source& src, bool codestream);
// An OpenEXR's channels, their samples and the samples' bytes, and the
// block its decoder decompresses at once (its width and the lines it
// fills, and their bytes over every channel; the bytes it allocates for
// it), from the header of its first part as OpenEXR reads it, and what the
// data of a block for more lines than the image has fill (0: not
// counted); nullopt where it refuses the header.
struct ExrChannels {
  int64_t channels = 0;
  int64_t samples = 0;
  int64_t sample_bytes = 0;
  int64_t block_width = 0;
  int64_t block_lines = 0;
  int64_t block_bytes = 0;
  int64_t allocated_block_bytes = 0;
  int64_t block_data_bytes = 0;
};
std::optional<ExrChannels> exr_decoder_channels(Source& src);
// Why those structures are past jpeg2000_limits for an image of `size`, ""
// when they are not.
std::string jpeg2000_refusal(const Jpeg2000Cost& cost, const PixelSize& size);

// The decoders of the decoders' library, each by the format it reads.
enum class Decoder { None, Bmp, Hdr, Jpeg, WebP, SunRaster, Pxm, Pam, Pfm, Tiff, Png, Dicom, Jp2, J2k, Exr, Gdal };
// The decoders' choice: the first decoder, in their library's order, whose
// signature the first bytes match (None when no decoder takes them).
Decoder decoder_for(Source& src);
// The size the chosen decoder's header reader gives.
std::optional<PixelSize> decoder_size(Source& src);

}  // namespace orvane::images::header_detail
