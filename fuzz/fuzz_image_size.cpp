// Feeds arbitrary bytes to the header-only image size reader (the readers'
// width and height of an image they cannot find in the annotations, and the
// bound every image decode is checked against), once from a file and once
// from memory, by both of its rules: each must give the same answer either
// way. It raises nothing: a file it cannot size gives no size, and a size it
// gives has no side of zero or less.
//
// OpenCV is the oracle of the bound: an input it decodes, by its file reader
// or from memory, must have a bound of at least the pixels it decodes. Its
// own work is kept small by its pixel cap, OPENCV_IO_MAX_IMAGE_PIXELS, which
// it reads once when it is loaded: the runs set it (scripts/fuzz, the
// replay's test); without it the cap is OpenCV's default of 2^30 pixels. An
// input it refuses by its caps must have a bound beyond them; an input whose
// bound is beyond them is not handed to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/image_header.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/readers_detail.h"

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

// One of OpenCV's caps as it read it when it was loaded.
uint64_t opencv_cap(const char* variable, uint64_t fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Caps {
  uint64_t pixels = opencv_cap("OPENCV_IO_MAX_IMAGE_PIXELS", uint64_t{1} << 30);
  uint64_t width = opencv_cap("OPENCV_IO_MAX_IMAGE_WIDTH", uint64_t{1} << 20);
  uint64_t height = opencv_cap("OPENCV_IO_MAX_IMAGE_HEIGHT", uint64_t{1} << 20);
  bool within(const std::pair<int64_t, int64_t>& s) const {
    const auto w = static_cast<uint64_t>(s.first), h = static_cast<uint64_t>(s.second);
    return w <= width && h <= height && static_cast<unsigned __int128>(w) * h <= pixels;
  }
};

const Caps& caps() {
  static const Caps* c = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return new Caps;
  }();
  return *c;
}

// Files the bound refuses on purpose, whose decoders are not bounded by an
// image's size: those OpenCV hands to the geospatial library (which may read
// other files or URLs they name) and DICOM files. OpenCV is not asked.
bool refused_on_purpose(std::string_view bytes) {
  return bytes.substr(0, 4) == "NITF" || (bytes.size() > 144 && bytes.substr(140, 4) == "DTED") ||
         (bytes.size() >= 132 && bytes.substr(128, 4) == "DICM");
}

// OpenEXR and JPEG 2000 files with no bound: among them those whose header
// declares allocations their file cannot back, which OpenCV's header reader
// would make (gigabytes for a few bytes). OpenCV is not asked.
bool may_be_costly(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("\x76\x2f\x31\x01", 4) ||
         bytes.substr(0, 4) == std::string_view("\xff\x4f\xff\x51", 4) ||
         bytes.substr(0, 12) == std::string_view("\x00\x00\x00\x0cjP  \r\n\x87\n", 12);
}

struct Decoded {
  Size size;
  bool over_cap = false;  // refused by its caps
};

Decoded decoded(const std::function<cv::Mat()>& decode) {
  Decoded d;
  try {
    const cv::Mat m = decode();
    if (!m.empty()) d.size = std::make_pair(int64_t{m.cols}, int64_t{m.rows});
  } catch (const cv::Exception& e) {
    d.over_cap = e.err.find("CV_IO_MAX_IMAGE_") != std::string::npos;
  }
  return d;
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
  const std::string_view bytes = orvane::fuzz::bytes_of(data, size);
  const std::string path = orvane::fuzz::scratch_path("image");
  orvane::fuzz::put_file(path, bytes);
  const auto readers = orvane::data::read_image_size(path);
  const auto library = orvane::images::header_size(path, HeaderRule::Library);
  const auto largest = orvane::images::header_size(path, HeaderRule::Largest);
  const bool ask_opencv =
      !refused_on_purpose(bytes) && (largest ? caps().within(*largest) : !may_be_costly(bytes));
  if (ask_opencv) {
    // As images from outside are read: the file reader first, then the
    // bytes in memory.
    const int flags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;
    check_bound("file reader", largest, decoded([&] { return cv::imread(path, flags); }));
    if (!bytes.empty() && bytes.size() <= static_cast<size_t>(INT32_MAX)) {
      check_bound("memory reader", largest, decoded([&] {
                    return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<uint8_t*>(data)),
                                        flags);
                  }));
    }
  }
  orvane::fuzz::clear_scratch();
  expect_same("readers", readers, orvane::data::image_size_of_bytes(bytes));
  expect_same("library rule", library, orvane::images::header_size_of_bytes(bytes, HeaderRule::Library));
  expect_same("largest rule", largest, orvane::images::header_size_of_bytes(bytes, HeaderRule::Largest));
  return 0;
}
