// Feeds arbitrary bytes to the header-only image size reader (the readers'
// width and height of an image they cannot find in the annotations, and the
// bound every image decode is checked against), once from a file and once
// from memory, by both of its rules: each must give the same answer either
// way. It raises nothing: a file it cannot size gives no size, and a size it
// gives has no side of zero or less.
//
// OpenCV is the oracle of the bound and of the check made with it before
// every decode (common/image_header.h: decode_cost, decode_refusal). An
// input OpenCV decodes, by its file reader or from memory, must have a bound
// of at least the pixels it decodes. An input whose size is past OpenCV's
// own size limits must be one OpenCV decodes nothing of (its size check or
// its header reader refuses it; its file reader is asked), and one the check
// refuses for its decode's cost (a TIFF's tile, a JPEG's scans) is not
// handed to it. For an input the check admits, each decode must cost no
// more than what it admitted allows: the heap's rise at its peak at most a
// base and kBytesPerPixel for each pixel of the image and of its tile, its
// CPU time at most a base and kSecondsPerPixel for each pixel of the image,
// of its tile, of the tiles it walks and of its scans, and for a JPEG 2000
// a share for each of the structures the check counted (check_cost). A cost
// the check does not know of shows here: tiles read whole past the image's
// edge were found so. Decodes that allocate far more than they touch (a
// TIFF strip past the image's rows, an OpenEXR block of lines for an image
// shorter than it) are not asked once that address space passes 32 MB:
// the sanitizers' shadow and libFuzzer's limit for one allocation would
// count it as memory. The first look before a file is held
// (decode_cost_of_fields) must give the size the whole header gives and
// refuse nothing that it admits. OpenCV's own work is kept small by
// its pixel limit, OPENCV_IO_MAX_IMAGE_PIXELS, which it reads once when it
// is loaded, as the check does: the runs set it (scripts/fuzz, the replay's
// test); without it the limit is OpenCV's default of 2^30 pixels.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/image_header.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/readers_detail.h"

// The sanitizers' allocator, which both fuzzing builds run on, calls these
// for every allocation and free.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                                         void (*on_free)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);

namespace {

using Size = std::optional<std::pair<int64_t, int64_t>>;

std::string text_of(const Size& size) {
  return size ? std::to_string(size->first) + " x " + std::to_string(size->second) : "no size";
}

void expect_same(const char* what, const Size& from_file, const Size& from_memory) {
  if (from_file != from_memory) {
    orvane::fuzz::harness_failure(std::string(what) + ": the file gives " + text_of(from_file) +
                                  " but its bytes give " + text_of(from_memory));
  }
  if (from_file && (from_file->first <= 0 || from_file->second <= 0)) {
    orvane::fuzz::harness_failure(std::string(what) + ": image size " + text_of(from_file));
  }
}

// The heap's size as the hooks see it, and its peak since the last reset.
std::atomic<int64_t> heap_bytes{0};
std::atomic<int64_t> heap_peak{0};

void on_malloc(const volatile void*, size_t n) {
  const int64_t now = heap_bytes.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
  int64_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* p) {
  heap_bytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

void set_up() {
  static const bool done = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // From memory, OpenCV hands a file-only decoder (PFM, OpenEXR, ...) a
    // copy of the bytes in its own temporary folder, /tmp unless this says
    // otherwise, and leaves the copy there when the decode throws: the
    // copies go with the scratch folder, emptied after every input.
    ::setenv("OPENCV_TEMP_PATH", orvane::fuzz::scratch_dir().c_str(), 1);
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    return true;
  }();
  (void)done;
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool past_opencv_limits(const std::pair<int64_t, int64_t>& s) {
  const orvane::images::OpenCVSizeLimits cv = orvane::images::opencv_size_limits();
  const auto w = static_cast<uint64_t>(s.first), h = static_cast<uint64_t>(s.second);
  return w > cv.width || h > cv.height || static_cast<unsigned __int128>(w) * h > cv.pixels;
}

// What a decode may cost for an admitted image: a base for the decoders'
// own tables and buffers (libjpeg's, OpenEXR's, OpenJPEG's), memory in
// proportion to the pixels it allocates (the image's and its tile's), time
// in proportion to those and to the pixels it walks (every tile whole, each
// scan of a JPEG over the image's blocks, counted as a pixel in
// kPixelsPerScan). Measured under the sanitizers on the corpus and on
// ordinary files of 2^20 pixels of every format and depth OpenCV writes
// (float RGBA TIFF and OpenEXR, 16-bit PNG and JPEG 2000, progressive JPEGs
// up to 500 scans), a decode took at most 28 MB of heap (27 bytes a pixel)
// and 0.8 s of CPU (0.76 us a pixel): the bounds are some 2.5 and 3 times
// that.
constexpr int64_t kBaseBytes = int64_t{16} << 20;
constexpr int64_t kBytesPerPixel = 64;
constexpr double kBaseSeconds = 0.5;
constexpr double kSecondsPerPixel = 2e-6;
constexpr int64_t kPixelsPerScan = 256;
// A JPEG 2000's decoder structures, which the image's size does not bound:
// its tile-components, precincts and code-blocks, and packets. Measured
// without the sanitizers: some 4 kB and 20 us, 700 B and 2.2 us, and 2 B
// and 0.06 to 0.23 us each; the bounds are some 2 and 3 times that.
constexpr int64_t kBytesPerTileComponent = 8192;
constexpr int64_t kBytesPerBlock = 2048;
constexpr int64_t kBytesPerPacket = 4;
constexpr double kSecondsPerTileComponent = 64e-6;
constexpr double kSecondsPerBlock = 8e-6;
constexpr double kSecondsPerPacket = 1e-6;
// An OpenEXR's block of lines (or tile), which its decoder allocates some
// three times over whatever the image's height (the check counts the lines
// a block fills, and refuses data that fill more); and the lines its
// reader gathers a tiled file's tiles into, as wide as the image and a
// tile tall, 4 float channels (allocated whole, filled only as far as the
// image: what a short image in tall tiles adds is address space).
constexpr int64_t kAllocationsPerExrBlock = 3;
constexpr int64_t kExrGatheredBytesPerPixel = 16;

// Files the bound refuses on purpose, whose decoders are not bounded by an
// image's size: those OpenCV hands to the geospatial library (which may read
// other files or URLs they name) and DICOM files. OpenCV is not asked.
bool refused_on_purpose(std::string_view bytes) {
  return bytes.substr(0, 4) == "NITF" || (bytes.size() > 144 && bytes.substr(140, 4) == "DTED") ||
         (bytes.size() >= 132 && bytes.substr(128, 4) == "DICM");
}

// OpenEXR and JPEG 2000 files: among those with no bound, those whose header
// declares allocations their file cannot back, which OpenCV's header reader
// would make (gigabytes for a few bytes); among those past OpenCV's limits,
// those whose header reader allocates by their size before its size check.
// OpenCV is not asked.
bool may_be_costly(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("\x76\x2f\x31\x01", 4) ||
         bytes.substr(0, 4) == std::string_view("\xff\x4f\xff\x51", 4) ||
         bytes.substr(0, 12) == std::string_view("\x00\x00\x00\x0cjP  \r\n\x87\n", 12);
}

// Decodes that allocate far more than they touch: a TIFF strip declared
// past the image's rows (the decoder fills the image's rows of it), an
// OpenEXR's block of lines for an image shorter than a block (the check
// refuses data that would fill more than the image's lines). What they
// never touch is address space; but the sanitizers write an eighth of an
// allocation as its shadow when it is freed, and libFuzzer counts it
// against its limit for one allocation. Past kUntouchedBytes they are not
// asked (the decode benches measure such files without the sanitizers).
constexpr int64_t kUntouchedBytes = int64_t{32} << 20;

bool allocates_untouched(const orvane::images::DecodeCost& cost) {
  const int64_t strip_rows = cost.strip && cost.tile ? std::max<int64_t>(0, cost.tile->second - cost.size.second) : 0;
  const __int128 strip = __int128{4} * (cost.tile ? cost.tile->first : 0) * strip_rows;
  const __int128 block = __int128{kAllocationsPerExrBlock} * (cost.exr_allocated_block_bytes - cost.exr_block_bytes);
  return strip > kUntouchedBytes || block > kUntouchedBytes;
}

struct Decoded {
  Size size;
  bool over_cap = false;  // refused by its size check
  int64_t heap_rise = 0;  // the heap's rise at its peak
  double seconds = 0;     // CPU time
};

Decoded decoded(const std::function<cv::Mat()>& decode) {
  Decoded d;
  const int64_t start = heap_bytes.load();
  heap_peak.store(start);
  const double t0 = cpu_seconds();
  try {
    const cv::Mat m = decode();
    if (!m.empty()) d.size = std::make_pair(int64_t{m.cols}, int64_t{m.rows});
  } catch (const cv::Exception& e) {
    d.over_cap = e.err.find("CV_IO_MAX_IMAGE_") != std::string::npos;
  }
  d.seconds = cpu_seconds() - t0;
  d.heap_rise = heap_peak.load() - start;
  return d;
}

int64_t exr_gathered(const orvane::images::DecodeCost& cost) {
  const __int128 bytes = __int128{kExrGatheredBytesPerPixel} * cost.size.first * cost.exr_block_lines;
  return static_cast<int64_t>(std::min<__int128>(bytes, int64_t{1} << 60));
}

void check_cost(const char* how, const orvane::images::DecodeCost& cost, const Decoded& d) {
  auto area = [](const std::optional<std::pair<int64_t, int64_t>>& s) { return s ? s->first * s->second : 0; };
  // A tile or strip is allocated whole (a strip then filled only as far as
  // the image's rows): its share covers the allocation.
  const int64_t image = area(cost.size), tile = area(cost.tile), walked = cost.strip ? 0 : area(cost.tiles_walked);
  const orvane::images::Jpeg2000Cost j2k = cost.jpeg2000.value_or(orvane::images::Jpeg2000Cost{});
  const int64_t bytes = kBaseBytes + kBytesPerPixel * (image + tile) + kBytesPerTileComponent * j2k.tile_components +
                        kBytesPerBlock * j2k.blocks + kBytesPerPacket * j2k.packets +
                        kAllocationsPerExrBlock * cost.exr_allocated_block_bytes + exr_gathered(cost);
  const double seconds =
      kBaseSeconds +
      kSecondsPerPixel * static_cast<double>(image + tile + walked + cost.scans * image / kPixelsPerScan) +
      kSecondsPerTileComponent * static_cast<double>(j2k.tile_components) +
      kSecondsPerBlock * static_cast<double>(j2k.blocks) + kSecondsPerPacket * static_cast<double>(j2k.packets);
  const std::string admitted =
      text_of(cost.size) + (cost.tile ? ", tile " + text_of(*cost.tile) : "") +
      (cost.scans > 0 ? ", " + std::to_string(cost.scans) + " scans" : "") +
      (cost.jpeg2000 ? ", " + std::to_string(j2k.tile_components) + " tile-components, " +
                           std::to_string(j2k.blocks) + " precincts and code-blocks, " +
                           std::to_string(j2k.packets) + " packets"
                     : "");
  if (d.heap_rise > bytes) {
    orvane::fuzz::harness_failure(std::string("OpenCV's ") + how + " took " + std::to_string(d.heap_rise) +
                                  " bytes of heap for an image admitted at " + admitted + ", more than " +
                                  std::to_string(bytes));
  }
  if (d.seconds > seconds) {
    orvane::fuzz::harness_failure(std::string("OpenCV's ") + how + " took " + std::to_string(d.seconds) +
                                  " s of CPU for an image admitted at " + admitted + ", more than " +
                                  std::to_string(seconds));
  }
}

void check_bound(const char* how, const Size& bound, const Decoded& d) {
  if (d.size) {
    if (!bound) {
      orvane::fuzz::harness_failure(std::string("OpenCV's ") + how + " decodes " + text_of(d.size) +
                                    " but the header gives no bound");
    }
    if (static_cast<__int128>(bound->first) * bound->second < static_cast<__int128>(d.size->first) * d.size->second) {
      orvane::fuzz::harness_failure(std::string("OpenCV's ") + how + " decodes " + text_of(d.size) +
                                    ", more than the bound " + text_of(bound));
    }
  }
  if (d.over_cap) {
    orvane::fuzz::harness_failure(std::string("OpenCV's ") + how + " finds the image beyond its caps, but the bound is " +
                                  text_of(bound));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::images::HeaderRule;
  set_up();
  const std::string_view bytes = orvane::fuzz::bytes_of(data, size);
  const std::string path = orvane::fuzz::scratch_path("image");
  orvane::fuzz::put_file(path, bytes);
  const auto readers = orvane::data::read_image_size(path);
  const auto library = orvane::images::header_size(path, HeaderRule::Library);
  const auto largest = orvane::images::header_size(path, HeaderRule::Largest);
  const auto cost = orvane::images::decode_cost_of_bytes(bytes);
  const auto cost_of_file = orvane::images::decode_cost(path);
  const auto fields = orvane::images::decode_cost_of_fields(path);
  const int flags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;
  // The bytes handed to the decoder, as images from outside are decoded: a
  // PNG with the chunks no caller reads renamed in place.
  std::optional<std::string> handed;
  if (const std::vector<size_t> chunks = orvane::images::png_unread_chunks(bytes); !chunks.empty()) {
    handed = std::string(bytes);
    orvane::images::rename_png_chunks(handed->data(), handed->size(), chunks);
  }
  const std::string_view decoded_bytes = handed ? std::string_view(*handed) : bytes;
  const std::string decoded_path = handed ? orvane::fuzz::scratch_path("handed") : path;
  if (handed) orvane::fuzz::put_file(decoded_path, *handed);
  auto file_reader = [&] { return cv::imread(decoded_path, flags); };
  auto memory_reader = [&] {
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(decoded_bytes.size()), CV_8U, const_cast<char*>(decoded_bytes.data())), flags);
  };
  const bool in_memory = !bytes.empty() && bytes.size() <= static_cast<size_t>(INT32_MAX);
  if (refused_on_purpose(bytes)) {
    // Not asked.
  } else if (!largest) {
    // As images from outside are read: the file reader first, then the
    // bytes in memory. Neither may decode what has no bound.
    if (!may_be_costly(bytes)) {
      check_bound("file reader", largest, decoded(file_reader));
      if (in_memory) check_bound("memory reader", largest, decoded(memory_reader));
    }
  } else if (past_opencv_limits(*largest)) {
    // Refused by its size check, or by its header reader first (which, for
    // OpenEXR, allocates buffers by the image's width before the size check:
    // not asked).
    const Decoded d = may_be_costly(bytes) ? Decoded{} : decoded(file_reader);
    if (d.size) {
      orvane::fuzz::harness_failure("OpenCV's file reader decodes " + text_of(d.size) + " where the bound is " +
                                    text_of(largest) + ", past its limits");
    }
  } else if (cost && orvane::images::decode_refusal(*cost, orvane::images::pixel_limit()).empty() &&
             orvane::images::png_data_refusal(bytes).empty() && !allocates_untouched(*cost)) {
    const Decoded by_file = decoded(file_reader);
    check_bound("file reader", largest, by_file);
    check_cost("file reader", *cost, by_file);
    if (in_memory) {
      const Decoded by_memory = decoded(memory_reader);
      check_bound("memory reader", largest, by_memory);
      check_cost("memory reader", *cost, by_memory);
    }
  }
  orvane::fuzz::clear_scratch();
  expect_same("readers", readers, orvane::data::image_size_of_bytes(bytes));
  expect_same("library rule", library, orvane::images::header_size_of_bytes(bytes, HeaderRule::Library));
  expect_same("largest rule", largest, orvane::images::header_size_of_bytes(bytes, HeaderRule::Largest));
  // The check of a file and of its bytes: the same but for the scans, which
  // only the bytes give.
  expect_same("cost's size", cost_of_file ? Size(cost_of_file->size) : Size(), cost ? Size(cost->size) : Size());
  expect_same("cost's size and the bound", largest, cost ? Size(cost->size) : Size());
  if (cost && cost_of_file && (cost->tile != cost_of_file->tile || cost_of_file->scans != 0)) {
    orvane::fuzz::harness_failure("the file's tile or scans differ from its bytes'");
  }
  if (cost && cost_of_file &&
      (cost->jpeg2000.has_value() != cost_of_file->jpeg2000.has_value() ||
       (cost->jpeg2000 && (cost->jpeg2000->blocks != cost_of_file->jpeg2000->blocks ||
                           cost->jpeg2000->packets != cost_of_file->jpeg2000->packets)))) {
    orvane::fuzz::harness_failure("the file's JPEG 2000 structures differ from its bytes'");
  }
  // The first look before a file is held, from the header's fields alone:
  // the same size, and no refusal of what the whole header admits.
  if (cost) {
    const int64_t limit = orvane::images::pixel_limit();
    if (!fields || fields->size != cost->size) {
      orvane::fuzz::harness_failure("the header's fields give " + text_of(fields ? Size(fields->size) : Size()) +
                                    " but the whole header gives " + text_of(cost->size));
    } else if (orvane::images::decode_refusal(*cost, limit).empty() &&
               !orvane::images::decode_refusal(*fields, limit).empty()) {
      orvane::fuzz::harness_failure("the header's fields refuse what the whole header admits: " +
                                    orvane::images::decode_refusal(*fields, limit));
    }
  }
  return 0;
}
