// Image sizes from file headers alone, and the limits that every decode of
// an image from outside keeps to. Nothing here decodes pixels: a header of a
// few bytes tells the size an image would take, so an image above the limit
// is refused before its decoder allocates anything (a 633-byte JPEG can
// declare 20000 x 20000 pixels, and a truncated one is still decoded to full
// size). What a decoder costs beyond the image's size is read likewise and
// held to the same limits (decode_cost): a TIFF's tiles, a JPEG's scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The bytes a PNG's decoder is handed, where they differ from the file's.
// libpng inflates and keeps every compressed text and ICC profile it meets
// (up to 1000 chunks of 8 MB each, whatever the image's size: a 1.9 MB file
// of 64 x 64 pixels takes it 20 s and gigabytes), and keeps every text and
// suggested palette; the decoders' library reads none of them into the
// pixels it gives (its test asks it). A copy in which each tEXt, zTXt, iTXt,
// iCCP and sPLT chunk after the header stands empty and renamed, as a
// private chunk that libpng passes over unread; so the file's chunk order,
// and whatever libpng refuses in it, stay as they were. nullopt for bytes
// with none (the bytes are decoded as they are) and for bytes of no PNG.
// Time and memory in proportion to the bytes.
std::optional<std::string> png_without_unread_chunks(std::string_view bytes);
// Where those chunks begin (their length fields), in order; none for bytes
// with none or of no PNG.
std::vector<size_t> png_unread_chunks(std::string_view bytes);
// The same renaming in place, with nothing copied: the `chunks` of the
// `size` bytes (as png_unread_chunks found them) renamed, their lengths and
// data kept, and the checksum of each one held whole made anew. libpng
// walks past the data of such a chunk a kilobyte at a time, keeping none.
// A PNG's holder whose bytes are its own (a private copy of the file) has
// them decoded so, with no second copy of the file.
void rename_png_chunks(char* bytes, size_t size, const std::vector<size_t>& chunks);

// Why a PNG's image data would cost its decoder far more than its image,
// "" when they would not (and for bytes of no PNG). libpng inflates the
// whole of its first run of IDAT chunks, also what follows the image's
// last row (a kilobyte at a time, with a warning): a 1 MB file of 64 x 64
// pixels whose data go on for 1 GB of zeros takes it 8 s. Its image needs
// a filter byte and the samples of each row of each pass, which deflate
// holds in at most twice their bytes (Huffman codes of up to 15 bits a
// byte, whatever an encoder chose), a block's header for each kilobyte of
// them and 16 bytes a row for a flush after each; data past that are
// refused: "a PNG of 64 x 64 pixels whose image data take 1043796 bytes,
// more than deflate makes of its rows (at most 10790 bytes); its decoder
// would inflate them all" (grey, 8 bits). A chunk the bytes do not hold
// whole counts with the length it declares (libpng inflates what there is
// before it fails). Within that bound, 5 MB of data can still inflate to
// gigabytes of zeros past the rows (13 s for a 1024 x 1024 file); data
// that inflate past the rows' bytes are refused as soon as they do, so
// that the data are inflated here at most as far as the decoder uses
// them: "a PNG of 64 x 64 pixels whose image data inflate past its rows'
// 4160 bytes; its decoder would inflate them all".
std::string png_data_refusal(std::string_view bytes);

// A PAM file whose samples the decoders' library's reader puts into the
// colour image it gives from memory it never wrote, different at every
// read: two samples a pixel, four of a grey or RGB_ALPHA tuple type, and a
// colour tuple type of fewer than three. The forms it reads the same at
// every read are left to it as they are: one sample of grey, three of any
// tuple type (copied as they are), four of RGB (read three by three) and
// MAXVAL 1 (its bit mode). What it would give if it were right, as it
// decodes the same samples as a PGM or PPM file: the first sample as grey
// for a grey tuple type (BLACKANDWHITE, GRAYSCALE, GRAYSCALE_ALPHA), the
// first three as red, green and blue for RGB_ALPHA, alpha dropped, samples
// of two bytes (MAXVAL above 255, big endian) by their high byte. A colour
// tuple type of fewer than three samples a pixel gives no image at all.
struct PamSamples {
  PixelSize size;
  int depth = 0;            // samples a pixel
  bool two_bytes = false;   // two bytes a sample, big endian
  bool colour = false;      // red, green and blue the first three samples; else grey the first
  uint64_t offset = 0;      // where the samples begin
  std::string refusal;      // why it gives no image ("a PAM of DEPTH 2 and TUPLTYPE RGB_ALPHA, ..."); "" when it does
};
// How the bytes' samples are taken, where they are a PAM the decoders'
// library reads wrongly; nullopt for any other bytes.
std::optional<PamSamples> pam_read_wrongly(std::string_view bytes);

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

// OpenCV's own size check: its imread and imdecode throw, before decoding,
// for an image whose decoder reads from the header a size wider, taller or
// of more pixels than these limits; imdecode then leaves behind the
// temporary file it wrote for a decoder that reads only files. The
// environment variables below set other limits. OpenCV reads them once,
// when it is loaded, as digits and an optional "KB", "Kb" or "kb" (times
// 1024) or "MB", "Mb" or "mb" (times 1048576), the product taken modulo
// 2^64, and ends the process on any other value ("", " 5", "-1", "1GB"). They
// are read here alike, once, when this library is loaded, which is when a
// program (or a Python module) loads OpenCV: a later change of the
// environment changes neither.
struct OpenCVSizeLimits {
  uint64_t width = uint64_t{1} << 20;
  uint64_t height = uint64_t{1} << 20;
  uint64_t pixels = uint64_t{1} << 30;
};
inline constexpr const char* kOpenCVWidthVariable = "OPENCV_IO_MAX_IMAGE_WIDTH";
inline constexpr const char* kOpenCVHeightVariable = "OPENCV_IO_MAX_IMAGE_HEIGHT";
inline constexpr const char* kOpenCVPixelsVariable = "OPENCV_IO_MAX_IMAGE_PIXELS";
// A variable's value as OpenCV reads it; nullopt where OpenCV refuses it.
std::optional<uint64_t> parse_opencv_limit(std::string_view text);
// The limits read when this library was loaded; ValueError naming the
// variable and its value where one holds a value OpenCV refuses.
OpenCVSizeLimits opencv_size_limits();

// The most scans a JPEG decode may walk. libjpeg decodes every scan over
// every block of the image, and a scan that changes nothing takes a few
// bytes (a run of empty blocks), so a file's size does not bound its decode
// time; libjpeg-turbo's TurboJPEG API refuses more than 500 scans for
// untrusted images (TJFLAG_LIMITSCANS), and djpeg has -maxscans for it.
inline constexpr int64_t kScanLimit = 500;

// What OpenJPEG's decoder builds for a JPEG 2000, counted from its main
// header's SIZ, COD and COC segments and those of its tile-parts' headers,
// as the decoder lays them out: none of it is bounded by the file's size (a
// 1 MB file of 65280 tiles of 1 x 1 takes it 4 s and 800 MB for 255 x 256
// pixels; 4 kB of 1000 layers over precincts of 2 x 2, 14 s).
struct Jpeg2000Cost {
  // Some kilobytes each, made when the header is read, however many
  // components they have.
  int64_t tiles = 0;
  int64_t components = 0;
  // Some kilobytes each, made when the header is read, whatever the tiles'
  // sizes.
  int64_t tile_components = 0;
  // The precincts and code-blocks of every tile, resolution and band: some
  // hundreds of bytes each, made when a tile is decoded. Counted only where
  // the tile-components are within their limit and the whole header is
  // read (0 otherwise).
  int64_t blocks = 0;
  // What the decoder's packet iterator reserves and walks for each tile: its
  // layers, by its resolutions, by its components, by the most precincts of
  // any of its resolutions. Counted alike.
  int64_t packets = 0;
  int64_t layers = 0;  // the most layers of any tile
  // The components a JP2 file's palette makes of one, each a plane of 4-byte
  // samples (0 without a palette): 1 GB for a 2 kB file of 1024 x 1024
  // pixels whose palette has 255 columns. At most kJpeg2000PaletteLimit, the
  // components OpenCV takes.
  int64_t palette_components = 0;
};
inline constexpr int64_t kJpeg2000PaletteLimit = 4;

// The limits of those counts for an image of `pixels` in `components`,
// each a base that any image may use and a share of it: tiles of 16 x 16
// at any size (their grid over the image: the smallest tiles the reference
// encoder makes with its resolutions cut to fit them) and a
// tile-component for each of their components (at most 4), and of its
// samples (pixels by components, at most 4) a precinct or code-block for 8
// (code-blocks of 4 x 4, and precincts that shrink to 2 x 2 at the lowest
// resolutions, as the reference encoder makes them from a precinct size
// given once), a packet for 4. Measured on OpenJPEG 2.5, the bases cost it
// some 0.4 s and 70 MB together (some 11 kB a tile of one component: 12 MB
// for 1024; 0.14 s and 31 MB for 8190 tile-components, 0.14 s and 29 MB
// for 70000 precincts and code-blocks of 2 x 2 and 4 x 4, 0.1 s and 2 MB
// for 2^20 packets); the shares at most some 100 B and 0.3 us a sample,
// what an honest file of that image costs beyond its decode (a 2000 x 1500
// picture in precincts of 32: 1.35 s and 136 MB, against 1.0 s and 76 MB in
// precincts of 64; a 1500 x 1150 one in tiles of 16: 0.44 s and 116 MB,
// against 0.12 s and 38 MB in one tile).
struct Jpeg2000Limits {
  int64_t tiles = 0;
  int64_t tile_components = 0;
  int64_t blocks = 0;
  int64_t packets = 0;
};
Jpeg2000Limits jpeg2000_limits(const PixelSize& size, int64_t components);

// What a decode of an image costs, from its header by the decoders' rule
// (HeaderRule::Largest): the image's size, and what its decoder allocates or
// walks beyond it, which the file's size does not bound either.
struct DecodeCost {
  PixelSize size;
  // A TIFF's tile, or its strip (the image's width by the rows per strip),
  // as its decoder takes it: allocated whole, whatever the image's size.
  std::optional<PixelSize> tile;
  bool strip = false;
  // What the decoder fills and walks reading them: every tile whole, so
  // the image's sides rounded up to whole tiles (1024 x 64 pixels in tiles
  // of 16 x 65536 are 1024 x 65536); a strip only as far as the image's
  // rows (a strip of 100000 rows of a 1081-row image is address space
  // that no read touches).
  std::optional<PixelSize> tiles_walked;
  // The decoder itself refuses that tile or strip, as declared: above 2^24
  // pixels a side, or 1 GB of samples.
  bool tile_refused = false;
  // A JPEG's scans, each walked over every block of the image. No header
  // declares them: they are counted over the whole file, by
  // decode_cost_of_bytes only (0 from decode_cost).
  int64_t scans = 0;
  bool progressive = false;
  // A JPEG 2000's decoder structures (JPEG 2000 files and codestreams only).
  std::optional<Jpeg2000Cost> jpeg2000;
  // An OpenEXR's channels, their samples (each channel's pixels by its
  // sampling) and those samples' bytes: its decoder decompresses every
  // channel of a block, whichever it keeps (0 for other formats).
  int64_t exr_channels = 0;
  int64_t exr_channel_samples = 0;
  int64_t exr_sample_bytes = 0;
  // The block an OpenEXR's decoder fills for the lines it decompresses
  // together: its width and the lines of it the image holds (a tile's for
  // a tiled file, filled whole), and its bytes over every channel; and the
  // bytes it allocates for the block, all its lines whatever the image's
  // height (several times over: what an image shorter than a block adds is
  // address space).
  int64_t exr_block_width = 0;
  int64_t exr_block_lines = 0;
  int64_t exr_block_bytes = 0;
  int64_t exr_allocated_block_bytes = 0;
  // What the data of the one block of an image shorter than a block fill,
  // counted up to one byte past exr_block_bytes, where they may fill more
  // (ZIP, PXR24, DWAA, DWAB), and only from the file's data, not its header
  // alone (0: not counted): a 313-byte ZIP block of 16 lines for a 786453 x 1
  // image takes OpenEXR 150 MB.
  int64_t exr_block_data_bytes = 0;
};

// The most channel samples an OpenEXR of `size` may hold: 2^24, and 64 a
// pixel beyond (a render's layers: colour, alpha, depth, normals,
// position, albedo, light groups and more). OpenEXR decompresses some
// 20 ns of them each at worst: a 400 kB file of 1024 x 1024 pixels in 200
// channels took 4.5 s, against 0.1 s in 3; a render of 64 half channels at
// 3840 x 2160 in ZIP takes OpenCV 3.5 s and 52 MB.
int64_t exr_channel_sample_limit(const PixelSize& size);
// The most bytes an OpenEXR whose samples take `sample_bytes` may fill in
// one block: 16 MB, and as many as its samples take (what its decoder
// decompresses for the image in all). A block of lines fills no more than
// the image's lines; a tile is filled whole, over more than the image
// where it reaches past it (tiles of 64 x 1000000 for 64 x 64 pixels).
int64_t exr_block_byte_limit(int64_t sample_bytes);
// The cost of the image at `path`, from its header alone; nullopt where
// header_size(path, HeaderRule::Largest) gives no size.
std::optional<DecodeCost> decode_cost(const std::string& path);
// The same for a whole file held in memory, with a JPEG's scans.
std::optional<DecodeCost> decode_cost_of_bytes(std::string_view bytes);
// The same from the header's own fields alone, at a cost in proportion to
// their bytes: where a format's library would read its header at a cost
// beyond them (OpenJPEG's reader makes structures for every tile a JPEG 2000
// declares), that library is not asked, and a JPEG 2000's tiles and
// components alone are counted (its tile-parts' headers, which may change
// any tile's coding, lie through the file). The first look at a file
// before it is held: decode_cost_of_bytes then reads the header of the held
// bytes whole, and the library reads it once. Any size decode_cost
// gives, this gives too, and it refuses no image decode_cost admits.
std::optional<DecodeCost> decode_cost_of_fields(const std::string& path);
// Why an image of this cost is not to be decoded, "" when it may be: its
// size past OpenCV's limits, or its size or the tiles it walks above
// `limit` (the pixel limit) or OpenCV's pixel limit, a tile or strip its
// decoder refuses, more than kScanLimit scans, an OpenEXR's channel samples
// or block past their limits or a block's data that fill more than the
// image's lines, or a JPEG 2000's structures past jpeg2000_limits. Each
// reason names what was found and the limit ("a JPEG 2000 of 65280 tiles in
// 3 components, 195840 tile-components, above the limit of 8448 for
// 255 x 256 pixels"): "TIFF tiles of 16 x 16777216 pixels, read whole
// over 64 x 16777216 pixels, above the limit of 178956970 pixels (set
// ORVANE_MAX_IMAGE_PIXELS to raise it)", "a progressive JPEG of 606 scans,
// above the limit of 500 scans". ValueError as opencv_size_limits() gives
// it.
std::string decode_refusal(const DecodeCost& cost, int64_t limit);

}  // namespace orvane::images
