// What a decode costs beyond the image's size, and the limits it is held
// to: OpenCV's own size check (its limits and the variables that set them,
// read as OpenCV reads them), a TIFF's tile or strip, a JPEG's scans, an
// OpenEXR's channels, a JPEG 2000's structures.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/errors.h"
#include "common/image_header.h"
#include "common/image_header_source.h"
#include "common/pytext.h"

namespace orvane::images {

namespace header_detail {

// ---- JPEG scans -------------------------------------------------------------------

namespace {

bool progressive_frame(unsigned m) { return m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce; }

}  // namespace

// libjpeg's walk of the file after SOI, to its EOI (or the end of the data,
// where its sources insert one), in one pass. Between markers, and in a
// scan's entropy-coded data alike, a byte that is not FF is passed over
// (libjpeg drops it as garbage, or decodes it), as is FF 00 (a stuffed FF);
// FF bytes before a marker fill; RST0-7, TEM and the codes below C0 stand
// alone (restarts, or garbage that libjpeg fails on or skips to the next
// marker); every other marker is followed by its length, which libjpeg
// skips or reads whole (a length below 2 skips nothing past it). A marker
// that libjpeg fails on ends its walk early: counting past it counts more
// scans than it walks, never fewer.
JpegScans jpeg_decoder_scans(std::string_view bytes) {
  JpegScans scans;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t pos = 2;
  while (pos < n) {
    const void* ff = std::memchr(data + pos, 0xff, n - pos);
    if (ff == nullptr) break;
    pos = static_cast<size_t>(static_cast<const unsigned char*>(ff) - data) + 1;
    while (pos < n && data[pos] == 0xff) ++pos;
    if (pos >= n) break;
    const unsigned marker = data[pos++];
    if (marker == 0x00 || marker < 0xc0 || (marker >= 0xd0 && marker <= 0xd8)) continue;
    if (marker == 0xd9) break;  // EOI
    if (pos + 2 > n) break;
    const size_t length = static_cast<size_t>(data[pos]) << 8 | data[pos + 1];
    if (marker == 0xda) ++scans.count;
    if (progressive_frame(marker)) scans.progressive = true;
    pos += length < 2 ? 2 : length;
  }
  return scans;
}

// ---- JPEG 2000 structures ----------------------------------------------------------

std::string jpeg2000_refusal(const Jpeg2000Cost& cost, const PixelSize& size) {
  const Jpeg2000Limits limits = jpeg2000_limits(size, cost.components);
  const std::string in = " for " + std::to_string(size.first) + " x " + std::to_string(size.second) + " pixels";
  const std::string components =
      std::to_string(cost.components) + (cost.components == 1 ? " component" : " components");
  const std::string in_components = in + " in " + components;
  if (cost.palette_components > kJpeg2000PaletteLimit) {
    return "a JPEG 2000 whose palette makes " + std::to_string(cost.palette_components) +
           " components, above the limit of " + std::to_string(kJpeg2000PaletteLimit);
  }
  if (cost.tile_components > limits.tile_components) {
    return "a JPEG 2000 of " + std::to_string(cost.tiles) + " tiles in " + components + ", " +
           std::to_string(cost.tile_components) + " tile-components, above the limit of " +
           std::to_string(limits.tile_components) + in;
  }
  if (cost.tiles > limits.tiles) {
    return "a JPEG 2000 of " + std::to_string(cost.tiles) + " tiles, above the limit of " +
           std::to_string(limits.tiles) + in;
  }
  if (cost.blocks > limits.blocks) {
    return "a JPEG 2000 of " + std::to_string(cost.blocks) + " precincts and code-blocks, above the limit of " +
           std::to_string(limits.blocks) + in_components;
  }
  if (cost.packets > limits.packets) {
    return "a JPEG 2000 of " + std::to_string(cost.packets) + " packets (" + std::to_string(cost.layers) +
           " layers), above the limit of " + std::to_string(limits.packets) + in_components;
  }
  return "";
}

}  // namespace header_detail

// A decode of an ordinary image costs OpenJPEG and OpenCV some 20 to 30
// bytes and 0.05 to 0.2 us a sample; the shares add at most some times that
// (some 4 kB and 20 us a tile-component, 700 B and 2 us a
// precinct or code-block, 2 B and 0.1 us a packet), what the reference
// encoder's files cost at its smallest ordinary sizes, and the bases are
// what any image may use whatever its size. The samples count at most
// 2^32 pixels and 4 components (more the decoders do not take), so that the
// limits, and the structures counted against them, stay bounded.
Jpeg2000Limits jpeg2000_limits(const PixelSize& size, int64_t components) {
  constexpr int64_t kMostPixels = int64_t{1} << 32;
  const auto area = static_cast<unsigned __int128>(size.first) * static_cast<unsigned __int128>(size.second);
  const int64_t pixels = area > static_cast<unsigned __int128>(kMostPixels) ? kMostPixels : static_cast<int64_t>(area);
  const int64_t samples = pixels * std::clamp<int64_t>(components, 1, 4);
  // The grid of 16 x 16 tiles over the image, at most 65535 tiles (as
  // many as a file may declare).
  const auto side = [](int64_t n) { return (static_cast<unsigned __int128>(std::max<int64_t>(n, 0)) + 15) / 16; };
  const auto grid = static_cast<int64_t>(std::min<unsigned __int128>(side(size.first) * side(size.second), 65535));
  Jpeg2000Limits limits;
  limits.tiles = (int64_t{1} << 10) + grid;
  limits.tile_components = (int64_t{1} << 13) + grid * std::clamp<int64_t>(components, 1, 4);
  limits.blocks = (int64_t{1} << 16) + samples / 8;
  limits.packets = (int64_t{1} << 20) + samples / 4;
  return limits;
}

int64_t exr_channel_sample_limit(const PixelSize& size) {
  const auto area = static_cast<unsigned __int128>(size.first) * static_cast<unsigned __int128>(size.second);
  const unsigned __int128 limit = (uint64_t{1} << 24) + 64 * area;
  return limit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(limit);
}

int64_t exr_block_byte_limit(int64_t sample_bytes) {
  const unsigned __int128 limit = (uint64_t{1} << 24) + static_cast<unsigned __int128>(std::max<int64_t>(sample_bytes, 0));
  return limit > INT64_MAX ? INT64_MAX : static_cast<int64_t>(limit);
}

// ---- OpenCV's size check ----------------------------------------------------------

std::optional<uint64_t> parse_opencv_limit(std::string_view text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  uint64_t value = 0;
  for (size_t k = 0; k < digits; ++k) {
    const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;  // out of range
    value = value * 10 + digit;
  }
  const std::string_view suffix = text.substr(digits);
  if (suffix.empty()) return value;
  if (suffix == "KB" || suffix == "Kb" || suffix == "kb") return value * 1024;
  if (suffix == "MB" || suffix == "Mb" || suffix == "mb") return value * 1024 * 1024;
  return std::nullopt;
}

namespace {

struct LimitsRead {
  OpenCVSizeLimits limits;
  std::string error;
};

LimitsRead read_opencv_limits() {
  LimitsRead read;
  const struct {
    const char* variable;
    uint64_t* limit;
  } fields[] = {{kOpenCVWidthVariable, &read.limits.width},
                {kOpenCVHeightVariable, &read.limits.height},
                {kOpenCVPixelsVariable, &read.limits.pixels}};
  for (const auto& f : fields) {
    const char* text = std::getenv(f.variable);
    if (text == nullptr) continue;
    const std::optional<uint64_t> value = parse_opencv_limit(text);
    if (!value) {
      if (read.error.empty()) {
        read.error = std::string(f.variable) +
                     " must be a whole number, or one followed by KB or MB, as OpenCV reads it, not " +
                     pytext::repr_str(text);
      }
      continue;
    }
    *f.limit = *value;
  }
  return read;
}

// Read when the library is loaded, as OpenCV reads them.
const LimitsRead opencv_limits_at_load = read_opencv_limits();

std::string pixels_text(const PixelSize& size) {
  return std::to_string(size.first) + " x " + std::to_string(size.second) + " pixels";
}

// Why an image (or a tile) of `size` is past OpenCV's limits, "" when it is
// not. Its width and height count against the image's limits, not a tile's.
std::string past_opencv_limits(const PixelSize& size, const OpenCVSizeLimits& cv, bool sides) {
  auto past = [&](const char* how, uint64_t limit, const char* variable) {
    return pixels_text(size) + ", " + how + " OpenCV's limit of " + std::to_string(limit) + " pixels (set " +
           variable + " to raise it)";
  };
  const auto width = static_cast<uint64_t>(size.first), height = static_cast<uint64_t>(size.second);
  if (sides && width > cv.width) return past("wider than", cv.width, kOpenCVWidthVariable);
  if (sides && height > cv.height) return past("taller than", cv.height, kOpenCVHeightVariable);
  if (static_cast<unsigned __int128>(width) * height > cv.pixels) {
    return past("above", cv.pixels, kOpenCVPixelsVariable);
  }
  return "";
}

}  // namespace

OpenCVSizeLimits opencv_size_limits() {
  if (!opencv_limits_at_load.error.empty()) throw ValueError(opencv_limits_at_load.error);
  return opencv_limits_at_load.limits;
}

std::string decode_refusal(const DecodeCost& cost, int64_t limit) {
  const OpenCVSizeLimits cv = opencv_size_limits();
  if (above_limit(cost.size, limit)) return over_limit_reason(cost.size, limit);
  if (std::string why = past_opencv_limits(cost.size, cv, true); !why.empty()) return why;
  if (cost.tile) {
    if (cost.tile_refused) {
      return std::string(cost.strip ? "a TIFF strip of " : "a TIFF tile of ") + pixels_text(*cost.tile) +
             ", more than OpenCV's TIFF decoder takes (16777216 pixels a side, 1 GB of samples)";
    }
    // A strip is filled only as far as the image's rows, whatever its
    // allocation's size (address space no read touches): it costs what the
    // image costs. Tiles are read whole, over more than the image where
    // they reach past it.
    if (!cost.strip) {
      const PixelSize& walked = cost.tiles_walked.value_or(*cost.tile);
      const std::string what = "TIFF tiles of " + pixels_text(*cost.tile) + ", read whole over ";
      if (above_limit(walked, limit)) return what + over_limit_reason(walked, limit);
      if (std::string why = past_opencv_limits(walked, cv, false); !why.empty()) return what + why;
    }
  }
  if (cost.exr_channel_samples > exr_channel_sample_limit(cost.size)) {
    return "an OpenEXR of " + std::to_string(cost.exr_channels) + " channels, " +
           std::to_string(cost.exr_channel_samples) + " channel samples, above the limit of " +
           std::to_string(exr_channel_sample_limit(cost.size)) + " for " + pixels_text(cost.size);
  }
  if (cost.exr_block_bytes > exr_block_byte_limit(cost.exr_sample_bytes)) {
    return "an OpenEXR decoded in blocks of " + std::to_string(cost.exr_block_width) + " x " +
           std::to_string(cost.exr_block_lines) + " pixels, " + std::to_string(cost.exr_block_bytes) +
           " bytes, above the limit of " + std::to_string(exr_block_byte_limit(cost.exr_sample_bytes)) + " for " +
           pixels_text(cost.size) + " in " + std::to_string(cost.exr_channels) +
           (cost.exr_channels == 1 ? " channel" : " channels");
  }
  if (cost.exr_block_data_bytes > cost.exr_block_bytes) {
    return "an OpenEXR of " + pixels_text(cost.size) + " whose one block's data fill more than its " +
           std::to_string(cost.exr_block_lines) + (cost.exr_block_lines == 1 ? " line's " : " lines' ") +
           std::to_string(cost.exr_block_bytes) + " bytes; its decoder would fill them all";
  }
  if (cost.jpeg2000) {
    if (std::string why = header_detail::jpeg2000_refusal(*cost.jpeg2000, cost.size); !why.empty()) return why;
  }
  if (cost.scans > kScanLimit) {
    return std::string(cost.progressive ? "a progressive JPEG of " : "a JPEG of ") + std::to_string(cost.scans) +
           " scans, above the limit of " + std::to_string(kScanLimit) + " scans";
  }
  return "";
}

}  // namespace orvane::images
