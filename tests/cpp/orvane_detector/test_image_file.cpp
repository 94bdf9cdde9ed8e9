// The reader of images from outside gives what the model's image reader
// gives: OpenCV's file reader, then its in-memory reader of the file's bytes
// when that gives nothing. The two differ on truncated JPEGs (the file
// source ends the data with grey where the memory source gives up), so each
// case is checked against that reference pixel for pixel, with the flags
// its callers pass. And the bytes decoded are the bytes whose header was
// checked, whatever happens to the file meanwhile.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "common/image_header.h"
#include "detector/image_file.h"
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

// The model's image reader: the file reader, then the file's bytes in memory.
cv::Mat reference_imread(const std::string& path, int flags) {
  cv::Mat m = cv::imread(path, flags);
  if (!m.empty()) return m;
  return decode_in_memory(read_file(path), flags);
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
