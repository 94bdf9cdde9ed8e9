// Image sizes from file headers alone, and the pixel limit that every decode
// of an image from outside keeps to. Nothing here decodes pixels: a header
// of a few bytes tells the size an image would take, so an image above the
// limit is refused before its decoder allocates anything (a 633-byte JPEG
// can declare 20000 x 20000 pixels, and a truncated one is still decoded to
// full size).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::images {

// (width, height) in pixels, both above 0.
using PixelSize = std::pair<int64_t, int64_t>;

// How a header's size is read.
enum class HeaderRule {
  // As the readers' image library reports it (a TIFF tag given twice counts
  // by its last entry), or nothing where that library refuses the header:
  // JPEG, PNG, TIFF, WebP, BMP, GIF, PSD and binary PGM/PPM.
  Library,
  // As the decoders' library (OpenCV) will read it, by its decoder for the
  // file's first bytes: what a decode is bounded by. JPEG, PNG, TIFF, WebP,
  // JPEG 2000 and OpenEXR headers are read by their formats' libraries; BMP,
  // Radiance HDR, Sun raster, PBM/PGM/PPM, PAM and PFM by that library's own
  // rules. None for a DICOM file, a file it hands to GDAL, or one whose
  // header declares allocations its file cannot back: their decoders' cost
  // is not bounded by the image's size.
  Largest,
};

// The size stored in the header (no EXIF rotation), whatever its size;
// nullopt when the file cannot be opened, is not a regular file, or begins
// with no header the rule takes. Only the header's bytes are read, from the
// opened file (never by its name again), in time and memory that grow with
// the header, not with the pixels it declares.
std::optional<PixelSize> header_size(const std::string& path, HeaderRule rule = HeaderRule::Library);
// The same for a whole file held in memory.
std::optional<PixelSize> header_size_of_bytes(std::string_view bytes, HeaderRule rule = HeaderRule::Library);

// Whether the decoders' library decodes these bytes from memory: its decoder
// for their first bytes reads a buffer, where the others (Radiance HDR, Sun
// raster, PFM, OpenEXR, DICOM and the geospatial library's) are handed a
// temporary file holding the bytes, which a decode that throws leaves
// behind. False for bytes no decoder takes.
bool decoder_reads_memory(std::string_view bytes);

// The pixel limit: by default twice 89,478,485 pixels, where the host's
// image library refuses an image as a decompression bomb. The environment
// variable ORVANE_MAX_IMAGE_PIXELS, read at every call (so a Python host may
// set os.environ at any time), replaces it.
inline constexpr int64_t kDefaultPixelLimit = 2 * int64_t{89'478'485};
inline constexpr const char* kPixelLimitVariable = "ORVANE_MAX_IMAGE_PIXELS";
// The limit in force; ValueError naming the variable when it is set to
// anything but a whole number of at least 1.
int64_t pixel_limit();
// Whether an image of `size` has more pixels than `limit`.
bool above_limit(const PixelSize& size, int64_t limit);
// Why such an image is refused, naming its size, the limit and how to raise
// it: "20000 x 20000 pixels, above the limit of 178956970 pixels (set
// ORVANE_MAX_IMAGE_PIXELS to raise it)".
std::string over_limit_reason(const PixelSize& size, int64_t limit);

}  // namespace orvane::images
