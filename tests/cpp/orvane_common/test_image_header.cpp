// Image sizes from headers by both rules, and the pixel limit that every
// decode keeps to: its default, its setting and its message. The decoders'
// bound is checked against OpenCV itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/image_header.h"

namespace {

using namespace orvane::images;
using Size = std::optional<PixelSize>;

std::string read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string fixture(const std::string& name) {
  return read_bytes(std::string(ORVANE_TEST_FIXTURES) + "/images/" + name);
}

const std::string kHeaders = std::string(ORVANE_TEST_FIXTURES) + "/image_headers/";

// What OpenCV's file reader decodes, before any EXIF rotation.
Size opencv_decodes(const std::string& path) {
  const cv::Mat m = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (m.empty()) return std::nullopt;
  return PixelSize{m.cols, m.rows};
}

Size opencv_decodes_bytes(const std::string& bytes) {
  cv::Mat m;
  try {
    m = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                     cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (m.empty()) return std::nullopt;
  return PixelSize{m.cols, m.rows};
}

// A one-strip 8-bit grey TIFF whose ImageWidth entry is given twice.
std::string tiff_width_twice(uint32_t first, uint32_t second, uint32_t height) {
  auto le16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
  const std::string pixels(first * height, '\x40');
  struct Entry {
    unsigned tag, type;
    uint32_t value;
  };
  const Entry entries[] = {{256, 4, first}, {256, 4, second}, {257, 4, height}, {258, 3, 8}, {259, 3, 1},
                           {262, 3, 1},     {273, 4, 0},      {277, 3, 1},      {278, 4, height},
                           {279, 4, static_cast<uint32_t>(pixels.size())}};
  const uint32_t data_offset = 8 + 2 + 12 * std::size(entries) + 4;
  std::string out = "II*" + std::string(1, '\0') + le32(8) + le16(std::size(entries));
  for (const Entry& e : entries) {
    const uint32_t value = e.tag == 273 ? data_offset : e.value;
    out += le16(e.tag) + le16(e.type) + le32(1) + (e.type == 3 ? le16(value) + le16(0) : le32(value));
  }
  return out + le32(0) + pixels;
}

// Sets ORVANE_MAX_IMAGE_PIXELS (or removes it) for one scope.
class LimitSetting {
 public:
  explicit LimitSetting(const char* value) {
    if (const char* old = ::getenv(kPixelLimitVariable)) old_ = old;
    if (value) {
      ::setenv(kPixelLimitVariable, value, 1);
    } else {
      ::unsetenv(kPixelLimitVariable);
    }
  }
  ~LimitSetting() {
    if (old_) {
      ::setenv(kPixelLimitVariable, old_->c_str(), 1);
    } else {
      ::unsetenv(kPixelLimitVariable);
    }
  }

 private:
  std::optional<std::string> old_;
};

// Files whose header declares more than a decoder may be let allocate: the
// size must come out of the header whatever the rule, so that the limit can
// name it; where the rules differ, the bound is the larger.
TEST(ImageHeader, SizesOfHeadersThatAskForMuch) {
  struct Case {
    const char* file;
    Size library, largest;
  };
  const Case cases[] = {
      // A 629-byte JPEG cut 20 bytes into its scan, whose frame says 20000 x 20000.
      {"bomb_20000x20000.jpg", PixelSize{20000, 20000}, PixelSize{20000, 20000}},
      // A PNG whose IHDR says 20000 x 20000 RGB: more bytes than stb sizes.
      {"bomb_20000x20000.png", PixelSize{20000, 20000}, PixelSize{20000, 20000}},
      // ImageWidth 20000, then 8 again: the readers' library takes the last
      // entry; the decoders' TIFF library refuses the directory, which has
      // no strip offsets.
      {"tiff_width_twice.tif", PixelSize{8, 20000}, std::nullopt},
      {"unreadable/empty.jpg", std::nullopt, std::nullopt},
      {"unreadable/text.jpg", std::nullopt, std::nullopt},
      {"unreadable/truncated_header.jpg", std::nullopt, std::nullopt},
      // The decoders read no GIF and no PSD.
      {"unreadable/gif.jpg", PixelSize{1, 1}, std::nullopt},
      {"unreadable/psd.jpg", PixelSize{2, 2}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(ORVANE_TEST_FIXTURES) + "/images/" + c.file;
    const std::string bytes = fixture(c.file);
    EXPECT_EQ(header_size(path, HeaderRule::Library), c.library) << c.file;
    EXPECT_EQ(header_size(path, HeaderRule::Largest), c.largest) << c.file;
    EXPECT_EQ(header_size_of_bytes(bytes, HeaderRule::Library), c.library) << c.file;
    EXPECT_EQ(header_size_of_bytes(bytes, HeaderRule::Largest), c.largest) << c.file;
    // No size for the bound: OpenCV decodes nothing either.
    if (!c.largest) {
      EXPECT_EQ(opencv_decodes(path), std::nullopt) << c.file;
    }
  }
}

// A JPEG with two frame headers before its scan: the readers' library takes
// the last; libjpeg refuses the second, so the bound is none and OpenCV
// decodes neither.
TEST(ImageHeader, TheBoundOfAJpegIsItsLargestFrame) {
  auto be16 = [](unsigned v) { return std::string{char(v >> 8), char(v & 255)}; };
  auto frame = [&](unsigned w, unsigned h) {
    return std::string("\xff\xc0", 2) + be16(11) + std::string(1, char(8)) + be16(h) + be16(w) +
           std::string("\x01\x01\x11\x00", 4);
  };
  const std::string sos = std::string("\xff\xda", 2) + be16(8) + std::string("\x01\x01\x00\x00\x3f\x00", 6);
  const std::string soi("\xff\xd8", 2);
  const std::string large_first = soi + frame(20000, 20000) + frame(10, 7) + sos;
  EXPECT_EQ(header_size_of_bytes(large_first, HeaderRule::Library), (PixelSize{10, 7}));
  EXPECT_EQ(header_size_of_bytes(large_first, HeaderRule::Largest), std::nullopt);
  EXPECT_EQ(opencv_decodes_bytes(large_first), std::nullopt);
  const std::string large_last = soi + frame(10, 7) + frame(20000, 20000) + sos;
  EXPECT_EQ(header_size_of_bytes(large_last, HeaderRule::Library), (PixelSize{20000, 20000}));
  EXPECT_EQ(header_size_of_bytes(large_last, HeaderRule::Largest), std::nullopt);
  EXPECT_EQ(opencv_decodes_bytes(large_last), std::nullopt);
  // One frame: the bound is its size.
  EXPECT_EQ(header_size_of_bytes(soi + frame(20000, 20000) + sos, HeaderRule::Largest), (PixelSize{20000, 20000}));
}

// A TIFF tag given twice: the decoders' TIFF library takes the first entry.
TEST(ImageHeader, TheBoundOfATiffIsItsFirstEntry) {
  const std::string small_first = tiff_width_twice(21, 20000, 13);
  EXPECT_EQ(header_size_of_bytes(small_first, HeaderRule::Largest), (PixelSize{21, 13}));
  EXPECT_EQ(header_size_of_bytes(small_first, HeaderRule::Library), (PixelSize{20000, 13}));
  EXPECT_EQ(opencv_decodes_bytes(small_first), (PixelSize{21, 13}));
  const std::string large_first = tiff_width_twice(20000, 21, 13);
  EXPECT_EQ(header_size_of_bytes(large_first, HeaderRule::Largest), (PixelSize{20000, 13}));
  EXPECT_EQ(header_size_of_bytes(large_first, HeaderRule::Library), (PixelSize{21, 13}));
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Variants of every format OpenCV decodes here, as OpenCV, Pillow and
// Debian's encoders write them and by hand (image_headers/make_fixtures.py):
// the bound is the size OpenCV decodes, from the file and from its bytes.
TEST(ImageHeader, TheBoundIsTheSizeOpenCVDecodes) {
  const std::vector<std::string> names = files_in(kHeaders + "decoded");
  ASSERT_GE(names.size(), 120u);
  for (const std::string& name : names) {
    const std::string path = kHeaders + "decoded/" + name;
    const std::string bytes = read_bytes(path);
    const Size decoded = opencv_decodes(path);
    ASSERT_NE(decoded, std::nullopt) << name << ": OpenCV decodes no such file";
    EXPECT_EQ(header_size(path, HeaderRule::Largest), decoded) << name;
    EXPECT_EQ(header_size_of_bytes(bytes, HeaderRule::Largest), decoded) << name;
    // The in-memory decoder reads no more than the file reader.
    const Size in_memory = opencv_decodes_bytes(bytes);
    if (in_memory) {
      EXPECT_EQ(in_memory, decoded) << name;
    }
  }
}

// Files whose header gives no bound, and whether OpenCV decodes them all
// the same.
TEST(ImageHeader, FilesWithNoBound) {
  enum OpenCV { Decodes, Refuses, NotAsked };
  struct Case {
    const char* file;
    OpenCV opencv;
  };
  const Case cases[] = {
      // The geospatial library opens these with any of its drivers; the
      // virtual raster's pixels are those of another file it names.
      {"gdal.ntf", Decodes},
      {"gdal_virtual.vrt", Decodes},
      // DICOM, whose reader allocates what the file declares: the last one
      // (1 kB) makes OpenCV take 4 GB for a 21 x 13 image.
      {"tool_grey.dcm", Decodes},
      {"tool_rgb.dcm", Decodes},
      {"tool_declares_4gb.dcm", NotAsked},
      // OpenCV's own 16-bit PAM, with no tuple type its reader can name.
      {"cv_16bit.pam", Refuses},
      // 16-bit masks inside a 52-byte header: OpenCV reads them after it.
      {"hand_52_565.bmp", Refuses},
      // FF D8 then stray bytes: no decoder's signature.
      {"hand_stray_bytes_after_soi.jpg", Refuses},
      // An 8-bit run-length Sun raster.
      {"tool_rle.ras", Refuses},
  };
  ASSERT_EQ(files_in(kHeaders + "refused").size(), std::size(cases));
  for (const Case& c : cases) {
    const std::string path = kHeaders + "refused/" + c.file;
    EXPECT_EQ(header_size(path, HeaderRule::Largest), std::nullopt) << c.file;
    EXPECT_EQ(header_size_of_bytes(read_bytes(path), HeaderRule::Largest), std::nullopt) << c.file;
    if (c.opencv != NotAsked) {
      EXPECT_EQ(opencv_decodes(path).has_value(), c.opencv == Decodes) << c.file;
    }
  }
}

// The readers' library's BMP headers: RLE8 and RLE4 with 40- and 124-byte
// headers, OS/2's 12- and 64-byte ones; 52 and 56 bytes it refuses.
TEST(ImageHeader, BmpHeadersAsTheReadersLibraryTakesThem) {
  struct Case {
    const char* file;
    Size library;
  };
  const Case cases[] = {
      {"hand_rle8_40.bmp", PixelSize{21, 13}},      {"hand_rle4_40.bmp", PixelSize{21, 13}},
      {"hand_rle8_124.bmp", PixelSize{21, 13}},     {"hand_rle4_124.bmp", PixelSize{21, 13}},
      {"hand_top_down_rle8.bmp", PixelSize{21, 13}}, {"hand_top_down.bmp", PixelSize{21, 13}},
      {"hand_64_rgb24.bmp", PixelSize{21, 13}},     {"hand_64_palette.bmp", PixelSize{21, 13}},
      {"hand_os2_palette.bmp", PixelSize{21, 13}},  {"tool_os2.bmp", PixelSize{21, 13}},
      {"hand_40_565.bmp", PixelSize{21, 13}},       {"hand_colours_used.bmp", PixelSize{21, 13}},
      {"pil_rgba.bmp", PixelSize{21, 13}},          {"cv_grey.bmp", PixelSize{21, 13}},
      {"hand_52_rgb24.bmp", std::nullopt},          {"hand_56_argb.bmp", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = kHeaders + "decoded/" + c.file;
    EXPECT_EQ(header_size(path, HeaderRule::Library), c.library) << c.file;
    EXPECT_EQ(header_size_of_bytes(read_bytes(path), HeaderRule::Library), c.library) << c.file;
  }
}

TEST(ImageHeader, PixelLimitAndItsSetting) {
  {
    LimitSetting unset(nullptr);
    EXPECT_EQ(pixel_limit(), 178956970);
    EXPECT_FALSE(above_limit({178956970, 1}, pixel_limit()));
    EXPECT_TRUE(above_limit({13378, 13377}, pixel_limit()));
    EXPECT_TRUE(above_limit({int64_t{1} << 40, int64_t{1} << 40}, pixel_limit()));  // no overflow
  }
  struct Case {
    const char* value;
    int64_t limit;  // 0: refused
  };
  const Case cases[] = {{"500000000", 500000000}, {" 1_000 ", 1000}, {"1", 1},   {"0", 0},
                        {"-5", 0},                {"1.5", 0},          {"", 0},    {"many", 0}};
  for (const Case& c : cases) {
    LimitSetting set(c.value);
    if (c.limit > 0) {
      EXPECT_EQ(pixel_limit(), c.limit) << c.value;
      continue;
    }
    try {
      pixel_limit();
      ADD_FAILURE() << c.value << ": no error";
    } catch (const orvane::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("ORVANE_MAX_IMAGE_PIXELS must be a whole number of pixels of at "
                                                   "least 1, not '") + c.value + "'");
    }
  }
  EXPECT_EQ(over_limit_reason({20000, 20000}, 178956970),
            "20000 x 20000 pixels, above the limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)");
}

}  // namespace
