// The reader of images from outside gives what OpenCV's file reader gives,
// decoded once and brought to 8-bit BGR as its own colour conversion does.
// Each case is checked against that reference pixel for pixel, with the
// flags its callers pass; truncated JPEGs show why the file reader is the
// one used (its file source ends the data with grey where the memory source
// gives up). The bytes decoded are the bytes whose header was checked,
// whatever happens to the file meanwhile; the in-memory reader is used only
// where the bytes cannot be held in a file, and only for the formats it
// decodes from memory; and no read of any input leaves a file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/image_header.h"
#include "common/temp_folders.h"
#include "detector/image_file.h"
#include "in_child.h"
#include "pam_sibling.h"
#include "temp_dir.h"
#include "test_files.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

using test_files::read_file;
using test_files::write_file;

cv::Mat decode_in_memory(const std::string& bytes, int flags) {
  if (bytes.empty()) return {};
  return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())), flags);
}

// A decode brought to 8-bit BGR as the reader promises: a grey or BGRA
// image converted by OpenCV's colour conversion, any other kind nothing.
cv::Mat as_bgr(const cv::Mat& m) {
  if (m.empty() || m.type() == CV_8UC3) return m;
  if (m.type() != CV_8UC1 && m.type() != CV_8UC4) return {};
  cv::Mat bgr;
  cv::cvtColor(m, bgr, m.type() == CV_8UC1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
  return bgr;
}

// The reader's reference: OpenCV's file reader, brought to BGR; for a PAM
// that OpenCV's reader decodes wrongly (its pixels differ at every read),
// OpenCV's decode of the same samples as a PGM or PPM file.
cv::Mat reference_imread(const std::string& path, int flags) {
  char head[2] = {};
  if (std::ifstream(path, std::ios::binary).read(head, 2) && head[0] == 'P' && head[1] == '7') {
    if (const std::string sibling = test_pam::sibling_of(read_file(path)); !sibling.empty()) {
      return as_bgr(decode_in_memory(sibling, flags));
    }
  }
  return as_bgr(cv::imread(path, flags));
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

std::string describe(const cv::Mat& m) {
  return m.empty() ? "nothing" : std::to_string(m.cols) + " x " + std::to_string(m.rows) + " type " +
                                     std::to_string(m.type());
}

// Every file read by read_image(path, flags) as the reference reads it; an
// image refused for its size alone is left to the size tests (the reference
// would decode it at full size).
void expect_read_as_reference(const std::vector<std::string>& paths, const std::vector<int>& flag_sets) {
  for (const std::string& path : paths) {
    for (const int flags : flag_sets) {
      SCOPED_TRACE(path + " flags " + std::to_string(flags));
      const images::DecodedImage got = images::read_image(path, flags);
      if (got.over_limit) continue;
      const cv::Mat want = reference_imread(path, flags);
      EXPECT_TRUE(same_pixels(got.image, want))
          << "read " << describe(got.image) << " (" << got.reason << "), the reference " << describe(want);
    }
  }
}

// A photo-like picture: smooth gradients under some noise, so that a lost
// row of blocks or a grey fill shows.
cv::Mat picture(int h, int w) {
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / w, y * 255 / h, (x + y) % 256);
  cv::Mat noise(h, w, CV_8UC3);
  cv::randu(noise, 0, 40);
  return img + noise;
}

std::string encode(const char* ext, const cv::Mat& img, const std::vector<int>& params = {}) {
  std::vector<uchar> buf;
  cv::imencode(ext, img, buf, params);
  return {buf.begin(), buf.end()};
}

// An APP1 segment holding EXIF with one entry: Orientation = `orientation`.
std::string exif_orientation(int orientation) {
  const std::string tiff = std::string("II*\0\x08\0\0\0", 8) +                                // header, IFD at 8
                           std::string("\x01\0", 2) +                                          // one entry
                           std::string("\x12\x01\x03\0\x01\0\0\0", 8) + char(orientation) +  // SHORT
                           std::string("\0\0\0", 3) + std::string(4, '\0');                    // no next IFD
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const size_t len = body.size() + 2;
  return std::string("\xff\xe1", 2) + char(len >> 8) + char(len & 255) + body;
}

// Where the `n`th (0-based) start-of-scan marker begins.
size_t scan_start(const std::string& jpeg, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) at = jpeg.find("\xff\xda", i == 0 ? 0 : at + 2);
  return at;
}

struct Generated {
  const char* name;
  std::string bytes;
  bool turned;            // EXIF orientation: also read with it ignored
  bool memory_gives_less;  // the in-memory reader alone gives less than the file reader
};

std::vector<Generated> generated_images() {
  const cv::Mat img = picture(240, 320);
  const std::string baseline = encode(".jpg", img, {cv::IMWRITE_JPEG_QUALITY, 90});
  const std::string progressive = encode(".jpg", img, {cv::IMWRITE_JPEG_QUALITY, 90, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::string no_end = baseline.substr(0, baseline.size() - 2);
  return {
      {"baseline_without_end_marker.jpg", no_end, false, true},
      {"baseline_missing_last_fifth.jpg", baseline.substr(0, baseline.size() * 4 / 5), false, true},
      {"progressive_without_end_marker.jpg", progressive.substr(0, progressive.size() - 2), false, true},
      // Cut half-way through the sixth of its ten scans.
      {"progressive_cut_in_its_middle_scans.jpg",
       progressive.substr(0, (scan_start(progressive, 5) + scan_start(progressive, 6)) / 2), false, true},
      {"orientation_6.jpg", baseline.substr(0, 2) + exif_orientation(6) + baseline.substr(2), true, false},
      {"orientation_8.jpg", baseline.substr(0, 2) + exif_orientation(8) + baseline.substr(2), true, false},
      {"orientation_6_without_end_marker.jpg", no_end.substr(0, 2) + exif_orientation(6) + no_end.substr(2), true,
       true},
      {"control.png", encode(".png", img), false, false},
      {"control.bmp", encode(".bmp", img), false, false},
  };
}

const std::vector<int> kColour = {cv::IMREAD_COLOR};
const std::vector<int> kBothOrientations = {cv::IMREAD_COLOR, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION};

}  // namespace

TEST(ReadImage, GivesTheModelReadersPixelsForGeneratedImages) {
  TempDir dir;
  const size_t descriptors = open_descriptors();
  for (const Generated& g : generated_images()) {
    SCOPED_TRACE(g.name);
    const std::string path = dir.str(g.name);
    write_file(path, g.bytes);
    // The case shows what it is meant to: an image to read, and one the
    // in-memory reader alone would read otherwise (or not at all).
    const cv::Mat want = reference_imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(!same_pixels(decode_in_memory(g.bytes, cv::IMREAD_COLOR), want), g.memory_gives_less);
    if (g.turned) {
      EXPECT_EQ(want.size(), cv::Size(240, 320));
      EXPECT_EQ(reference_imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION).size(), cv::Size(320, 240));
    }
    expect_read_as_reference({path}, g.turned ? kBothOrientations : kColour);
  }
  // Each read's anonymous file is gone with it.
  EXPECT_EQ(open_descriptors(), descriptors);
}

TEST(ReadImage, GivesTheModelReadersPixelsForFixtureFiles) {
  // Every sample image of the fixtures, each a case of its own: a folder
  // added here is checked file by file. (The reference decodes at full size
  // whatever is not refused for its size.)
  std::vector<std::string> paths;
  for (const char* folder : {"images", "images/unreadable", "image_headers/decoded"}) {
    for (const auto& e : fs::directory_iterator(fs::path(ORVANE_TEST_FIXTURES) / folder))
      if (e.is_regular_file()) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  expect_read_as_reference(paths, kBothOrientations);
}

namespace {

// What the hook puts in place of the file, and at which step.
struct Swap {
  images::detail::ReadStep step;
  std::string bytes;
};
Swap* pending_swap = nullptr;

void swap_file(images::detail::ReadStep step, const std::string& path) {
  if (pending_swap && pending_swap->step == step) write_file(path, pending_swap->bytes);  // in place
}

struct HookScope {
  explicit HookScope(Swap* s) {
    pending_swap = s;
    images::detail::set_read_hook(swap_file);
  }
  ~HookScope() {
    images::detail::set_read_hook(nullptr);
    pending_swap = nullptr;
  }
};

}  // namespace

TEST(ReadImage, DecodesTheBytesItCheckedWhateverTheFileBecomes) {
  using images::detail::ReadStep;
  // A small limit, so that a reader that decoded the file as it became
  // would decode a small image, not a bomb.
  ::setenv(images::kPixelLimitVariable, "1000", 1);
  struct Unset {
    ~Unset() { ::unsetenv(images::kPixelLimitVariable); }
  } unset;
  const cv::Mat first = picture(24, 32), second = picture(20, 30);
  const std::string first_png = encode(".png", first), second_png = encode(".png", second);
  const std::string too_large = encode(".png", picture(40, 40));
  const std::string over = "40 x 40 pixels, above the limit of 1000 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)";
  struct Case {
    const char* what;
    ReadStep step;
    std::string replacement;
    const cv::Mat* want;  // nullptr: refused for its size
  };
  const Case cases[] = {
      // Between the header read from the path and the bytes: the bytes' own
      // header is what counts.
      {"too large after the header", ReadStep::HeaderRead, too_large, nullptr},
      {"other image after the header", ReadStep::HeaderRead, second_png, &second},
      // After the bytes were checked: the file is not read again.
      {"too large after the check", ReadStep::BytesChecked, too_large, &first},
      {"other image after the check", ReadStep::BytesChecked, second_png, &first},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.str("image.png");
    write_file(path, first_png);
    Swap swap{c.step, c.replacement};
    HookScope hook(&swap);
    const images::DecodedImage d = images::read_image(path);
    if (c.want) {
      EXPECT_TRUE(same_pixels(d.image, *c.want)) << describe(d.image) << " " << d.reason;
    } else {
      EXPECT_TRUE(d.image.empty());
      EXPECT_TRUE(d.over_limit);
      EXPECT_EQ(d.reason, over);
    }
  }
}

namespace {

const fs::path kDecoded = fs::path(ORVANE_TEST_FIXTURES) / "image_headers" / "decoded";

std::string decoded_fixture(const char* name) { return (kDecoded / name).string(); }

// Every file of a folder, sorted.
std::vector<std::string> files_in(const fs::path& folder, bool recursive) {
  std::vector<std::string> paths;
  auto take = [&](const fs::directory_entry& e) {
    if (e.is_regular_file()) paths.push_back(e.path().string());
  };
  if (recursive) {
    for (const auto& e : fs::recursive_directory_iterator(folder)) take(e);
  } else {
    for (const auto& e : fs::directory_iterator(folder)) take(e);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The child may hold no image in an anonymous file: a file-size limit below
// every image's size, writes past it failing rather than ending the child.
void limit_file_size() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit r{16, 16};
  ::setrlimit(RLIMIT_FSIZE, &r);
}

}  // namespace

TEST(ReadImage, BringsEveryDecodeToEightBitBgr) {
  // What OpenCV gives for each case, and so what it shows: its PFM reader
  // gives one channel for a grey file even for a colour read.
  struct Case {
    const char* file;
    int flags;
    const char* decoded;  // OpenCV's type for it
    const char* reason;   // "": read, as OpenCV's image converted
  };
  const Case cases[] = {
      {"cv_grey.pfm", cv::IMREAD_COLOR, "CV_8UC1", ""},
      {"cv_grey.pfm", cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, "CV_8UC1", ""},
      {"cv_grey.png", cv::IMREAD_GRAYSCALE, "CV_8UC1", ""},
      {"cv_alpha.png", cv::IMREAD_UNCHANGED, "CV_8UC4", ""},
      {"cv_rgb_alpha.pam", cv::IMREAD_UNCHANGED, "CV_8UC4", ""},
      {"cv_colour.hdr", cv::IMREAD_GRAYSCALE, "CV_8UC3", ""},
      {"cv_16bit.png", cv::IMREAD_UNCHANGED, "CV_16UC3", "decoded as CV_16UC3, not an 8-bit colour image"},
      {"cv_grey.pfm", cv::IMREAD_COLOR | cv::IMREAD_ANYDEPTH, "CV_32FC1",
       "decoded as CV_32FC1, not an 8-bit colour image"},
  };
  for (const Case& c : cases) {
    const std::string path = decoded_fixture(c.file);
    SCOPED_TRACE(std::string(c.file) + " flags " + std::to_string(c.flags));
    const cv::Mat opencv = cv::imread(path, c.flags);
    ASSERT_EQ(cv::typeToString(opencv.type()), c.decoded);
    const images::DecodedImage d = images::read_image(path, c.flags);
    EXPECT_EQ(d.reason, c.reason);
    if (*c.reason) {
      EXPECT_TRUE(d.image.empty());
      EXPECT_FALSE(d.over_limit);
    } else {
      EXPECT_EQ(d.image.type(), CV_8UC3);
      EXPECT_TRUE(same_pixels(d.image, as_bgr(opencv))) << describe(d.image);
    }
  }
  // Each grey pixel in all three channels, as OpenCV gave it.
  const cv::Mat grey = cv::imread(decoded_fixture("cv_grey.pfm"));
  const cv::Mat bgr = images::read_image(decoded_fixture("cv_grey.pfm")).image;
  ASSERT_EQ(bgr.size(), grey.size());
  std::vector<cv::Mat> channels;
  cv::split(bgr, channels);
  for (const cv::Mat& ch : channels) EXPECT_EQ(cv::norm(ch, grey, cv::NORM_INF), 0);
}

TEST(DecoderReadsMemory, AgreesWithTheDecodersTemporaryFiles) {
  // OpenCV hands the bytes of a format it cannot decode from memory to its
  // decoder in a temporary file under OPENCV_TEMP_PATH: with that folder
  // missing, such a file no longer decodes from memory.
  TempDir dir;
  const std::vector<std::string> paths = files_in(kDecoded, false);
  const test_child::ChildResult r = test_child::run_forked(
      [&] {
        std::string out;
        std::set<std::string> from_memory, from_a_file;
        for (const std::string& path : paths) {
          const std::string bytes = read_file(path);
          ::setenv("OPENCV_TEMP_PATH", dir.str().c_str(), 1);
          if (decode_in_memory(bytes, cv::IMREAD_COLOR).empty()) continue;  // not from memory at all (a tiled TIFF)
          ::setenv("OPENCV_TEMP_PATH", dir.str("missing").c_str(), 1);
          const bool memory = !decode_in_memory(bytes, cv::IMREAD_COLOR).empty();
          (memory ? from_memory : from_a_file).insert(fs::path(path).extension().string());
          if (memory != images::decoder_reads_memory(bytes)) {
            out += fs::path(path).filename().string() + (memory ? " decodes from memory\n" : " needs a file\n");
          }
        }
        for (const auto* set : {&from_memory, &from_a_file}) {
          for (const std::string& ext : *set) out += ext + " ";
          out += "| ";
        }
        return out;
      },
      120);
  EXPECT_EQ(r.signal, 0);
  // Every format of the fixtures, each way.
  EXPECT_EQ(r.out, ".bmp .j2k .jp2 .jpg .pam .pbm .pgm .png .ppm .tif .webp | .exr .hdr .pfm .ras | ");
  // No decoder takes these.
  for (const std::string& bytes : {std::string(), std::string("GIF89a\x01\0\x01\0\0\0\0", 13), std::string("text")}) {
    EXPECT_FALSE(images::decoder_reads_memory(bytes)) << bytes;
  }
}

TEST(ReadImage, DecodesFromMemoryOnlyWhereTheBytesCannotBeHeldInAFile) {
  // Under a file-size limit no anonymous file holds the bytes: a format
  // decoded from memory gives what OpenCV's in-memory reader gives (less
  // than its file reader for a truncated JPEG), any other a reason.
  const char* const kFileOnly =
      "its format is decoded only from a file, and it could not be held in one (no anonymous files, or a file-size "
      "limit too low for it)";
  const std::vector<std::string> paths = files_in(kDecoded, false);
  const test_child::ChildResult r = test_child::run_forked(
      [&] {
        std::string out;
        if (!files::hold_file(paths.front()).path().empty()) return std::string("held in a file\n");
        for (const std::string& path : paths) {
          const std::string bytes = read_file(path);
          const images::DecodedImage d = images::read_image(path);
          const std::string name = fs::path(path).filename().string();
          if (images::decoder_reads_memory(bytes)) {
            // OpenCV's in-memory reader; for a PAM it decodes wrongly, its
            // decode of the same samples as a PGM or PPM file.
            const std::string sibling = test_pam::sibling_of(bytes);
            const cv::Mat want = as_bgr(decode_in_memory(sibling.empty() ? bytes : sibling, cv::IMREAD_COLOR));
            if (!same_pixels(d.image, want)) {
              out += name + ": read " + describe(d.image) + ", from memory " + describe(want) + "\n";
            }
          } else if (!d.image.empty() || d.reason != kFileOnly) {
            out += name + ": read " + describe(d.image) + " (" + d.reason + ")\n";
          }
        }
        return out;
      },
      120, limit_file_size);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "");
}

namespace {

// What the tests hold as inputs: every file of the fixtures and of the
// image-size fuzz corpus (images good, truncated and refused, and others).
std::vector<std::string> every_test_input() {
  const fs::path fixtures(ORVANE_TEST_FIXTURES);
  std::vector<std::string> paths = files_in(fixtures, true);
  for (std::string& p : files_in(fixtures.parent_path().parent_path() / "fuzz" / "corpus" / "image_size", false)) {
    paths.push_back(std::move(p));
  }
  return paths;
}

// Sides past OpenCV's own limit (2^20) within our pixel limit, in formats
// it decodes only from a file: its file reader refuses them by throwing,
// and an in-memory decode would leave its temporary copy. Each ends with
// bytes of this run, so that a copy of it is known wherever it lies.
std::map<std::string, std::string> wide_images(const std::string& mark) {
  const std::string sun_raster = std::string("\x59\xa6\x6a\x95", 4) +  // magic
                                 std::string("\x00\x1e\x84\x80", 4) +  // width 2,000,000
                                 std::string("\0\0\0\x01", 4) +        // height 1
                                 std::string("\0\0\0\x08", 4) +        // 8 bits a pixel
                                 std::string("\0\0\0\0", 4) +          // data length
                                 std::string("\0\0\0\x01", 4) +        // standard encoding
                                 std::string(8, '\0');                 // no colour map
  const std::string hdr = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2000000\n";
  return {{"wide.ras", sun_raster + mark}, {"wide.hdr", hdr + mark}};
}

// OpenCV's temporary files in the system's folder for them.
std::set<std::string> opencv_temp_files() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/tmp", ec)) {
    if (e.path().filename().string().rfind("__opencv_temp", 0) == 0) out.insert(e.path().string());
  }
  return out;
}

}  // namespace

TEST(ReadImage, LeavesNoFileBehindForAnyInput) {
  TempDir dir;
  const std::string mark = "orvane-read-" + std::to_string(::getpid()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::vector<std::string> paths = every_test_input();
  std::set<std::string> generated;
  for (const auto& [name, bytes] : wide_images(mark)) {
    write_file(dir.str("inputs/" + name), bytes);
    paths.push_back(dir.str("inputs/" + name));
    generated.insert(bytes);
  }
  // The case of the issue reaches the decoders: its header is within our limit.
  ASSERT_EQ(images::header_size(dir.str("inputs/wide.ras"), images::HeaderRule::Largest),
            std::make_optional(images::PixelSize{2'000'000, 1}));
  const std::set<std::string> before = opencv_temp_files();
  // With the bytes held in an anonymous file, and (under a file-size limit)
  // in memory alone.
  for (const bool memory_only : {false, true}) {
    SCOPED_TRACE(memory_only ? "held in memory" : "held in a file");
    const std::string tmp = dir.str(memory_only ? "tmp_m" : "tmp_f");
    const std::string opencv_tmp = dir.str(memory_only ? "opencv_m" : "opencv_f");
    fs::create_directories(tmp);
    fs::create_directories(opencv_tmp);
    const test_child::ChildResult r = test_child::run_forked(
        [&] {
          const bool in_memory = files::hold_file(paths.front()).path().empty();
          size_t decoded = 0;
          for (const std::string& path : paths) decoded += images::read_image(path) ? 1 : 0;
          return std::string(in_memory ? "memory" : "file") + " " + std::to_string(decoded);
        },
        600, [&] {
          ::setenv("TMPDIR", tmp.c_str(), 1);
          ::setenv("OPENCV_TEMP_PATH", opencv_tmp.c_str(), 1);
          if (memory_only) limit_file_size();
        });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find(' ')), memory_only ? "memory" : "file") << r.out;
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{});
    EXPECT_EQ(names_in(opencv_tmp), std::vector<std::string>{});
  }
  // Nor in the system's folder, where OpenCV would put them by default.
  for (const std::string& path : opencv_temp_files()) {
    if (before.count(path)) continue;
    std::string bytes;
    try {
      bytes = read_file(path);
    } catch (const std::exception&) {
      continue;  // another process's, gone again
    }
    EXPECT_EQ(generated.count(bytes), 0u) << path;
  }
}

TEST(NamingImage, AnOpenCVFailureNamesTheImageAndOtherErrorsPass) {
  EXPECT_EQ(images::naming_image("a.png", [] { return 7; }), 7);
  const auto fail = [] { cv::Mat(2, 2, CV_8UC1).copyTo(cv::Mat(2, 2, CV_8UC3)); };
  struct Case {
    const char* copy_of;
    const char* named;
  };
  for (const Case& c : {Case{"", "image 'a.png': "}, Case{"/in/a.png", "image 'a.png' (the copy of '/in/a.png'): "}}) {
    try {
      images::naming_image("a.png", fail, c.copy_of);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(std::string(c.named) + "OpenCV failed on it: OpenCV(", 0), 0u) << what;
      EXPECT_NE(what.find("in function 'copyTo'"), std::string::npos) << what;
      EXPECT_NE(what.back(), '\n');
    }
  }
  EXPECT_THROW(images::naming_image("a.png", [] { throw ValueError("v"); }), ValueError);
}
