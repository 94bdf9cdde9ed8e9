// Image sizes from headers by both rules, and the pixel limit that every
// decode keeps to: its default, its setting and its message. The decoders'
// bound is checked against OpenCV itself; what a decode costs beyond the
// image (OpenCV's own size check, a TIFF's tile, a JPEG's scans) against
// OpenCV, libtiff and libjpeg.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "common/errors.h"
#include "common/image_header.h"
#include "crafted_jpeg2000.h"
#include "crafted_png.h"
#include "crafted_tiff.h"
#include "temp_dir.h"
#include "test_files.h"

extern char** environ;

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

// An OpenEXR header's attribute as the file holds it: name, type, the length
// it declares, and its value.
std::string exr_attribute(const std::string& name, const std::string& type, uint32_t declared,
                          const std::string& value) {
  auto le = [](uint32_t v) { return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)}; };
  return name + '\0' + type + '\0' + le(declared) + value;
}

// The header of a 21 x 13 image whose pixelAspectRatio, a float, declares
// `declared` bytes, followed by `more` attributes.
std::string exr_header(uint32_t declared, const std::string& more) {
  auto le = [](uint32_t v) { return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)}; };
  const std::string channel = std::string("R\0", 2) + le(1) + std::string(4, '\0') + le(1) + le(1);
  const std::string window = le(0) + le(0) + le(20) + le(12);
  return std::string("\x76\x2f\x31\x01", 4) + le(2) +
         exr_attribute("channels", "chlist", static_cast<uint32_t>(channel.size() + 1), channel + '\0') +
         exr_attribute("compression", "compression", 1, std::string(1, '\0')) +
         exr_attribute("dataWindow", "box2i", 16, window) + exr_attribute("displayWindow", "box2i", 16, window) +
         exr_attribute("lineOrder", "lineOrder", 1, std::string(1, '\0')) +
         exr_attribute("pixelAspectRatio", "float", declared, std::string("\0\0\x80\x3f", 4)) + more +
         exr_attribute("screenWindowWidth", "float", 4, std::string("\0\0\x80\x3f", 4)) + '\0' + std::string(64, '\0');
}

// OpenEXR reads a value of a type it knows at its own length whatever the
// attribute declares, and the next attribute where that value ends: the
// header is walked so before the library reads it, so that a value it
// would allocate by a declared length the file cannot back (1 GB for an
// attribute of a type it does not know, right after a float declaring 0
// bytes) is seen where the library will see it, and a float declaring more
// than the file holds is read as the library reads it.
TEST(ImageHeader, ExrAttributesAreWalkedAsOpenEXRReadsThem) {
  const std::string blob = exr_attribute("blob", "unknown", 1u << 30, "");
  const std::string fits = exr_attribute("blob", "unknown", 8, std::string(8, 'x'));
  struct Case {
    uint32_t float_declares;
    std::string more;
    Size size;
  };
  const Case cases[] = {
      {4, "", PixelSize{21, 13}},      {0, "", PixelSize{21, 13}},  {100000, "", PixelSize{21, 13}},
      {100000, fits, PixelSize{21, 13}}, {0, blob, std::nullopt},     {4, blob, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.float_declares) + (c.more.empty() ? "" : " and a blob"));
    EXPECT_EQ(header_size_of_bytes(exr_header(c.float_declares, c.more), HeaderRule::Largest), c.size);
  }
}

// ---- What a decode costs beyond the image --------------------------------------------

// No pixel limit of our own: only OpenCV's limits and the decoders' costs.
constexpr int64_t kNoPixelLimit = INT64_MAX;

std::string pixels(const PixelSize& s) { return std::to_string(s.first) + " x " + std::to_string(s.second); }

std::string be32(uint32_t v) {
  return std::string{char(v >> 24), char((v >> 16) & 255), char((v >> 8) & 255), char(v & 255)};
}

// An 8-bit grey Sun raster's header of w x h, without its pixels: OpenCV
// reads its size and either refuses it or finds no pixels.
std::string sun_raster_header(uint32_t w, uint32_t h) {
  return be32(0x59a66a95) + be32(w) + be32(h) + be32(8) + be32(0) + be32(1) + be32(0) + be32(0);
}

// Whether OpenCV's size check refuses the file. Its file reader is asked:
// its in-memory reader would leave a copy of a Sun raster in /tmp.
bool opencv_size_check_refuses(const std::string& path) {
  try {
    cv::imread(path, cv::IMREAD_COLOR);
  } catch (const cv::Exception& e) {
    return e.err.find("CV_IO_MAX_IMAGE_") != std::string::npos;
  }
  return false;
}

// Sizes at and just past each of the limits, that a Sun raster can declare.
std::vector<PixelSize> sizes_at_the_limits(const OpenCVSizeLimits& cv) {
  const auto side = static_cast<uint64_t>(std::sqrt(static_cast<double>(cv.pixels)));
  const std::pair<uint64_t, uint64_t> sizes[] = {
      {cv.width, 1}, {cv.width + 1, 1}, {1, cv.height}, {1, cv.height + 1}, {cv.pixels, 1}, {cv.pixels + 1, 1},
      {side, side},  {side, side + 1},  {side + 1, side + 1}, {1, 1}};
  std::vector<PixelSize> out;
  for (const auto& [w, h] : sizes) {
    if (w >= 1 && h >= 1 && w <= INT32_MAX && h <= INT32_MAX) out.emplace_back(w, h);
  }
  return out;
}

// Where the check and OpenCV's size check disagree about those sizes, a
// line each, and where the limits read differ from the variables' values
// as parsed here; "" when all agree.
std::string disagreements_with_opencv() {
  TempDir dir;
  std::string out;
  const OpenCVSizeLimits limits = opencv_size_limits(), defaults;
  const struct {
    const char* variable;
    uint64_t read, otherwise;
  } fields[] = {{kOpenCVWidthVariable, limits.width, defaults.width},
                {kOpenCVHeightVariable, limits.height, defaults.height},
                {kOpenCVPixelsVariable, limits.pixels, defaults.pixels}};
  for (const auto& f : fields) {
    const char* text = ::getenv(f.variable);
    const std::optional<uint64_t> parsed = text ? parse_opencv_limit(text) : f.otherwise;
    if (parsed != f.read) out += std::string(f.variable) + ": read as " + std::to_string(f.read) + "\n";
  }
  for (const PixelSize& size : sizes_at_the_limits(opencv_size_limits())) {
    const std::string path = dir.str("probe.ras");
    test_files::write_file(path, sun_raster_header(static_cast<uint32_t>(size.first),
                                                   static_cast<uint32_t>(size.second)));
    const bool opencv = opencv_size_check_refuses(path);
    const std::optional<DecodeCost> cost = decode_cost(path);
    const std::string ours = cost ? decode_refusal(*cost, kNoPixelLimit) : "no size";
    if (opencv == ours.empty()) {
      out += pixels(size) + ": OpenCV " + (opencv ? "refuses it" : "takes it") + ", the check gives '" + ours + "'\n";
    }
  }
  return out;
}

// A run of this program with this variable set checks the check against
// OpenCV's size check, under the environment OpenCV was loaded with, before
// any test runs: it prints where they disagree and exits 0 when they agree.
constexpr const char* kProbeVariable = "ORVANE_TEST_OPENCV_SIZE_PROBE";

// This program run again with `variable` set to `value`, as a probe: its
// exit status (1000 + the signal that ended it) and what it printed.
struct ProbeRun {
  int status = -1;
  std::string printed;
};
ProbeRun probe_with(const char* variable, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind(std::string(variable) + "=", 0) != 0 && entry.rfind("OPENCV_IO_MAX_IMAGE_", 0) != 0) {
      env.push_back(entry);
    }
  }
  env.push_back(std::string(variable) + "=" + value);
  env.push_back(std::string(kProbeVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ProbeRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.printed.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (spawned != 0) return run;
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
  return run;
}

// Whatever the environment set when OpenCV was loaded, the check refuses
// exactly the sizes OpenCV's size check refuses, at and past each limit.
TEST(ImageHeader, TheCheckRefusesWhatOpenCVsSizeCheckRefuses) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  EXPECT_EQ(disagreements_with_opencv(), "");
}

// OpenCV's variables, read as OpenCV reads them: in a new process for each
// (OpenCV reads them once, when it is loaded), whose limits must be the ones
// parsed here and whose OpenCV must agree with the check at and past them;
// a value OpenCV refuses ends that process before it starts.
TEST(ImageHeader, OpenCVsLimitsAsOpenCVReadsThem) {
  struct Case {
    const char* variable;
    const char* value;
    std::optional<uint64_t> limit;  // nullopt: OpenCV ends the process
  };
  const Case cases[] = {
      {kOpenCVWidthVariable, "300", 300},
      {kOpenCVWidthVariable, "1KB", 1024},
      {kOpenCVHeightVariable, "2kb", 2048},
      {kOpenCVHeightVariable, "0012", 12},
      {kOpenCVPixelsVariable, "1Mb", uint64_t{1} << 20},
      {kOpenCVPixelsVariable, "7Kb", 7168},
      {kOpenCVWidthVariable, "0", 0},
      // The product is taken modulo 2^64: 2^64 + 2^20.
      {kOpenCVWidthVariable, "17592186044417MB", uint64_t{1} << 20},
      {kOpenCVWidthVariable, "", std::nullopt},
      {kOpenCVHeightVariable, " 5", std::nullopt},
      {kOpenCVPixelsVariable, "-1", std::nullopt},
      {kOpenCVWidthVariable, "1GB", std::nullopt},
      {kOpenCVHeightVariable, "1kB", std::nullopt},
      {kOpenCVHeightVariable, "1.5", std::nullopt},
      {kOpenCVPixelsVariable, "99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "='" + c.value + "'");
    EXPECT_EQ(parse_opencv_limit(c.value), c.limit);
    const ProbeRun run = probe_with(c.variable, c.value);
    if (c.limit) {
      EXPECT_EQ(run.status, 0) << run.printed;
    } else {
      EXPECT_EQ(run.status, 1000 + SIGABRT) << run.printed;
    }
  }
}

// Both read them once: a later change of the environment changes neither.
TEST(ImageHeader, OpenCVsLimitsAreReadWhenItIsLoaded) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const OpenCVSizeLimits before = opencv_size_limits();
  ASSERT_GT(before.width, 11u);
  ::setenv(kOpenCVWidthVariable, "10", 1);
  TempDir dir;
  const std::string path = dir.str("eleven.ras");
  test_files::write_file(path, sun_raster_header(11, 1));
  EXPECT_FALSE(opencv_size_check_refuses(path));
  EXPECT_EQ(opencv_size_limits().width, before.width);
  EXPECT_EQ(decode_refusal(*decode_cost(path), kNoPixelLimit), "");
  ::unsetenv(kOpenCVWidthVariable);
}

// The decoders' costs of the files of costly/ (make_fixtures.py): each is
// refused, from its header and from its bytes, with the reason naming what
// was found and the limit; OpenCV refuses those it is asked about cheaply.
// A strip allocated far past its image costs what its image costs: it is
// decoded.
TEST(ImageHeader, CostsPastTheLimitsAreRefusedWithTheirReason) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  enum OpenCV { SizeCheckRefuses, DecodesNothing, Decodes, NotAsked };
  struct Case {
    const char* file;
    const char* reason;
    OpenCV opencv;
    bool from_bytes_only;  // known from the whole file only
    // Known from the whole header, not its fields alone (a JPEG 2000's
    // tile-parts).
    bool whole_header = false;
  };
  const std::string wide = "2000000 x 1 pixels, wider than OpenCV's limit of 1048576 pixels (set "
                           "OPENCV_IO_MAX_IMAGE_WIDTH to raise it)";
  const Case cases[] = {
      {"sun_raster_2000000x1.ras", wide.c_str(), SizeCheckRefuses, false},
      {"radiance_2000000x1.hdr", wide.c_str(), SizeCheckRefuses, false},
      // 1 GB allocated and cleared for one tile (8 s), not asked.
      {"tiff_tile_16x16777216.tif",
       "TIFF tiles of 16 x 16777216 pixels, read whole over 64 x 16777216 pixels, above the limit of 178956970 "
       "pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)",
       NotAsked, false},
      {"tiff_tile_16x16777232.tif",
       "a TIFF tile of 16 x 16777232 pixels, more than OpenCV's TIFF decoder takes (16777216 pixels a side, 1 GB "
       "of samples)",
       DecodesNothing, false},
      // 1 GB allocated for one strip of a 61 x 43 image, its 43 rows filled.
      {"tiff_strip_61x4194304.tif", "", Decodes, false},
      {"jpeg_606_scans.jpg", "a progressive JPEG of 606 scans, above the limit of 500 scans", NotAsked, true},
      // 65280 tiles' structures made by the header's reader (1.7 s, 620 MB
      // with the tiles).
      {"jpeg2000_65280_tiles.jp2",
       "a JPEG 2000 of 65280 tiles in 1 component, 65280 tile-components, above the limit of 8448 for 255 x 256 "
       "pixels",
       NotAsked, false},
      // 0.5 s and 110 MB for 126 bytes; 14 s with 1000 layers.
      {"jpeg2000_small_precincts.j2k",
       "a JPEG 2000 of 261216 precincts and code-blocks, above the limit of 90016 for 255 x 256 pixels in 3 "
       "components",
       NotAsked, false, true},
      // 1 GB of palette planes for 1024 x 1024 pixels (1.9 s), also where a
      // second header box holds the palette.
      {"jpeg2000_palette_255.jp2", "a JPEG 2000 whose palette makes 255 components, above the limit of 4", NotAsked,
       false},
      {"jpeg2000_palette_255_second_box.jp2", "a JPEG 2000 whose palette makes 255 components, above the limit of 4",
       NotAsked, false},
      // Every channel decompressed for 3 (4.5 s with its data, ZIP).
      {"exr_200_channels.exr",
       "an OpenEXR of 200 channels, 209715200 channel samples, above the limit of 83886080 for 1024 x 1024 pixels",
       NotAsked, false},
      // A 1-line image whose one ZIP block's data fill its 16 lines: only
      // its data tell.
      {"exr_one_line_zip_16_lines.exr",
       "an OpenEXR of 100000 x 1 pixels whose one block's data fill more than its 1 line's 600000 bytes; its "
       "decoder would fill them all",
       NotAsked, false, true},
      // Only its tile-part's header tells (18 s, 600 MB), also behind an
      // empty tile-part (29 s, 2.6 GB).
      {"jpeg2000_tile_part_layers.j2k",
       "a JPEG 2000 of 301989888 packets (65535 layers), above the limit of 1097536 for 255 x 256 pixels in 3 "
       "components",
       NotAsked, false, true},
      {"jpeg2000_empty_tile_part_layers.j2k",
       "a JPEG 2000 of 1207959552 packets (65535 layers), above the limit of 1054720 for 128 x 64 pixels in 3 "
       "components",
       NotAsked, false, true},
  };
  ASSERT_EQ(files_in(kHeaders + "costly").size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kHeaders + "costly/" + c.file;
    const std::optional<DecodeCost> from_file = decode_cost(path);
    const std::optional<DecodeCost> from_bytes = decode_cost_of_bytes(read_bytes(path));
    const std::optional<DecodeCost> from_fields = decode_cost_of_fields(path);
    ASSERT_TRUE(from_file && from_bytes && from_fields);
    EXPECT_EQ(decode_refusal(*from_bytes, kDefaultPixelLimit), c.reason);
    EXPECT_EQ(decode_refusal(*from_file, kDefaultPixelLimit), c.from_bytes_only ? "" : c.reason);
    EXPECT_EQ(decode_refusal(*from_fields, kDefaultPixelLimit), c.from_bytes_only || c.whole_header ? "" : c.reason);
    if (c.opencv == SizeCheckRefuses) {
      EXPECT_TRUE(opencv_size_check_refuses(path));
    } else if (c.opencv == DecodesNothing) {
      EXPECT_EQ(opencv_decodes(path), std::nullopt);
    } else if (c.opencv == Decodes) {
      EXPECT_EQ(opencv_decodes(path), from_bytes->size);
    }
  }
}

// An OpenEXR header of a `width` x `height` image under `compression`, in
// `channels` of `type` (0 uint, 1 half, 2 float) sampled 1 in `x_sampling`
// across, tiled in `tile` when it has a side.
std::string exr_image(uint32_t width, uint32_t height, char compression, int channels, uint32_t type,
                      uint32_t x_sampling = 1, std::pair<uint32_t, uint32_t> tile = {0, 0}) {
  auto le = [](uint32_t v) { return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)}; };
  std::string list;
  for (int c = 0; c < channels; ++c) {
    list += std::string(1, "ABGR"[c % 4]) + std::string(c < 4 ? "" : std::to_string(c)) + '\0' + le(type) +
            std::string(4, '\0') + le(x_sampling) + le(1);
  }
  const std::string window = le(0) + le(0) + le(width - 1) + le(height - 1);
  const bool tiled = tile.first > 0;
  return std::string("\x76\x2f\x31\x01", 4) + le(tiled ? 0x202 : 2) +
         exr_attribute("channels", "chlist", static_cast<uint32_t>(list.size() + 1), list + '\0') +
         exr_attribute("compression", "compression", 1, std::string(1, compression)) +
         exr_attribute("dataWindow", "box2i", 16, window) + exr_attribute("displayWindow", "box2i", 16, window) +
         exr_attribute("lineOrder", "lineOrder", 1, std::string(1, '\0')) +
         exr_attribute("pixelAspectRatio", "float", 4, std::string("\0\0\x80\x3f", 4)) +
         (tiled ? exr_attribute("tiles", "tiledesc", 9, le(tile.first) + le(tile.second) + '\0') : "") +
         exr_attribute("screenWindowWidth", "float", 4, std::string("\0\0\x80\x3f", 4)) + '\0' + std::string(64, '\0');
}

// OpenEXR decompresses a block of lines at once (16 for ZIP, 32 for PIZ,
// 256 for DWAB; a tile for a tiled file) and allocates it whole, whatever
// the image's height; an image shorter than a block fills the lines it has
// (what its data fill beyond is counted from the data: a header alone
// counts none). A tile is filled whole. A block may take as many bytes as
// the image's samples, and 16 MB.
TEST(ImageHeader, ExrBlocksCountTheLinesTheyFill) {
  constexpr char kNone = 0, kZip = 3, kPiz = 4, kDwab = 9;
  constexpr uint32_t kHalf = 1, kFloat = 2;
  struct Case {
    const char* what;
    std::string header;
    int64_t block_bytes, allocated;
    std::string refusal;
  };
  const std::string tall = "an OpenEXR decoded in blocks of 64 x 1000000 pixels, 384000000 bytes, above the limit of "
                           "16801792 for 64 x 64 pixels in 3 channels";
  const std::string at_limit = "an OpenEXR decoded in blocks of 64 x 43755 pixels, 16801920 bytes, above the limit "
                               "of 16801792 for 64 x 64 pixels in 3 channels";
  const Case cases[] = {
      {"ZIP, 1 line", exr_image(786453, 1, kZip, 3, kHalf), 4718718, 75499488, ""},
      {"ZIP, 16 lines", exr_image(786453, 16, kZip, 3, kHalf), 75499488, 75499488, ""},
      {"ZIP, 17 lines", exr_image(786453, 17, kZip, 3, kHalf), 75499488, 75499488, ""},
      {"none, 1 line", exr_image(786453, 1, kNone, 3, kHalf), 4718718, 4718718, ""},
      {"PIZ, 1 line", exr_image(200000, 1, kPiz, 3, kHalf), 1200000, 38400000, ""},
      {"DWAB float RGBA, 1 line", exr_image(4096, 1, kDwab, 4, kFloat), 65536, 16777216, ""},
      {"DWAB float RGBA, 256 lines", exr_image(4096, 256, kDwab, 4, kFloat), 16777216, 16777216, ""},
      {"ZIP, half across", exr_image(786454, 1, kZip, 2, kHalf, 2), 1572908, 25166528, ""},
      // A tile at a time, whatever the image's width.
      {"tiles of 64 x 64", exr_image(1000, 1000, kZip, 3, kHalf, 1, {64, 64}), 24576, 24576, ""},
      {"tiles of 256 x 256, 2 lines", exr_image(20000, 2, kZip, 4, kFloat, 1, {256, 256}), 1048576, 1048576, ""},
      {"a tile of 64 x 1000000", exr_image(64, 64, kNone, 3, kHalf, 1, {64, 1000000}), 384000000, 384000000, tall},
      {"a tile of 64 x 43754", exr_image(64, 64, kNone, 3, kHalf, 1, {64, 43754}), 16801536, 16801536, ""},
      {"a tile of 64 x 43755", exr_image(64, 64, kNone, 3, kHalf, 1, {64, 43755}), 16801920, 16801920, at_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DecodeCost> cost = decode_cost_of_bytes(c.header);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->exr_block_bytes, c.block_bytes);
    EXPECT_EQ(cost->exr_allocated_block_bytes, c.allocated);
    EXPECT_EQ(cost->exr_block_data_bytes, 0);
    EXPECT_EQ(decode_refusal(*cost, kNoPixelLimit), c.refusal);
  }
}

// Where the decoder finds an image's one block: at the offset its table
// gives, wherever that points above 0 (in a string of the header too), and
// after the table where the table gives 0 (a writer's unfinished file).
// Data that fill 16 lines of a one-line image are refused wherever they
// stand, and one line's data pass; OpenCV decodes each layout.
TEST(ImageHeader, ExrBlockDataWhereverTheDecoderFindsThem) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  auto le = [](uint64_t v, int bytes) {
    std::string out;
    for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    return out;
  };
  // The header without its end: 1000 x 1 pixels in 3 half channels, ZIP.
  const std::string header = exr_image(1000, 1, 3, 3, 1);
  const std::string head = header.substr(0, header.size() - 65);
  const std::string reason = "an OpenEXR of 1000 x 1 pixels whose one block's data fill more than its 1 line's "
                             "6000 bytes; its decoder would fill them all";
  for (const int lines : {1, 16}) {
    SCOPED_TRACE(lines);
    // The block: its first line, its size, and its lines of zeros deflated.
    const std::string data = crafted_png::deflated(std::string(static_cast<size_t>(6000 * lines), '\0'));
    const std::string block = le(0, 4) + le(data.size(), 4) + data;
    const std::string note = exr_attribute("note", "string", static_cast<uint32_t>(block.size()), block);
    const std::string layouts[] = {
        head + '\0' + le(head.size() + 9, 8) + block,
        head + '\0' + le(0, 8) + block,
        head + note + '\0' + le(head.size() + note.size() - block.size(), 8),
    };
    for (const std::string& bytes : layouts) {
      const std::optional<DecodeCost> cost = decode_cost_of_bytes(bytes);
      ASSERT_TRUE(cost);
      EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), lines == 1 ? "" : reason);
      EXPECT_EQ(opencv_decodes_bytes(bytes), PixelSize(1000, 1));
    }
  }
}

// ---- TIFF tiles and strips ---------------------------------------------------------

using TiffEntry = crafted_tiff::Entry;
using crafted_tiff::le16;
using crafted_tiff::le32;

// A 61 x 43 image, 8-bit RGB unless `bits` and `samples` say otherwise.
std::vector<TiffEntry> tiff_image(unsigned compression, unsigned bits = 8, unsigned samples = 3) {
  return {{256, 4, {61}},
          {257, 4, {43}},
          {258, 3, std::vector<uint32_t>(samples, bits)},
          {259, 3, {compression}},
          {262, 3, {samples >= 3 ? 2u : 1u}},
          {277, 3, {samples}},
          {284, 3, {1}}};
}

std::string tiled(uint32_t tile_w, uint32_t tile_h, unsigned bits = 8, unsigned samples = 3) {
  std::vector<TiffEntry> e = tiff_image(1, bits, samples);
  const uint32_t tiles = ((61 + tile_w - 1) / tile_w) * ((43 + tile_h - 1) / tile_h);
  const std::string tile(std::min<uint64_t>(uint64_t{tile_w} * tile_h * samples * bits / 8, 4096), '\x40');
  e.push_back({322, 4, {tile_w}});
  e.push_back({323, 4, {tile_h}});
  e.push_back({324, 4, std::vector<uint32_t>(tiles, 0)});
  e.push_back({325, 4, std::vector<uint32_t>(tiles, static_cast<uint32_t>(tile.size()))});
  return crafted_tiff::file(e, tile);
}

// `n` bytes of 0x40 in PackBits: runs of up to 128.
std::string packbits(uint32_t n) {
  std::string out;
  for (; n > 0; n -= std::min<uint32_t>(n, 128)) out += std::string{char(1 - int(std::min<uint32_t>(n, 128))), 0x40};
  return out;
}

// Strips of `rows` rows (none given: nullopt), each holding the pixels of
// one, PackBits-compressed unless `compressed` is false (libtiff cuts a
// single uncompressed strip into small ones, not a compressed one).
std::string striped(std::optional<uint32_t> rows, bool compressed = true, unsigned bits = 8) {
  std::vector<TiffEntry> e = tiff_image(compressed ? 32773 : 1, bits);
  const uint32_t strip_rows = rows && *rows < 43 ? *rows : 43;
  const uint32_t strips = (43 + strip_rows - 1) / strip_rows;
  const uint32_t row_bytes = 61 * 3 * bits / 8;
  const std::string data = compressed ? packbits(row_bytes * strip_rows) : std::string(row_bytes * strip_rows, '\x40');
  e.push_back({273, 4, std::vector<uint32_t>(strips, 0)});
  if (rows) e.push_back({278, 4, {*rows}});
  e.push_back({279, 4, std::vector<uint32_t>(strips, static_cast<uint32_t>(data.size()))});
  return crafted_tiff::file(e, data);
}

// The tile or strip the decoder allocates, read as it reads it, and what the
// check makes of it: its tile is the file's, a strip the image's width by
// its rows (the image's height where none or 2^32 - 1 are given; libtiff
// cuts one uncompressed strip into strips of some 8 kB). Tiles count whole,
// a strip as far as the image's rows. OpenCV decodes those of a small tile
// and every strip it takes, and refuses those its own asserts refuse; the
// others (up to 1 GB allocated and cleared) are not asked.
TEST(ImageHeader, TiffTilesAndStripsAsTheDecoderTakesThem) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  enum OpenCV { Decodes, DecodesNothing, NotAsked };
  struct Case {
    const char* what;
    std::string bytes;
    PixelSize tile, walked;
    bool strip;
    const char* refusal;  // at the default pixel limit
    OpenCV opencv;
  };
  const std::string over = ", above the limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)";
  const std::string refused = ", more than OpenCV's TIFF decoder takes (16777216 pixels a side, 1 GB of samples)";
  const std::string tile_over = "TIFF tiles of 16 x 16777216 pixels, read whole over 64 x 16777216 pixels" + over;
  const std::string tall_refused = "a TIFF tile of 16 x 16777232 pixels" + refused;
  const std::string bytes_refused = "a TIFF tile of 64 x 16777216 pixels" + refused;
  const std::string strip_refused = "a TIFF strip of 61 x 4194304 pixels" + refused;
  const Case cases[] = {
      {"tiles of 16 x 16", tiled(16, 16), {16, 16}, {64, 48}, false, "", Decodes},
      {"a tile larger than the image", tiled(4096, 4096), {4096, 4096}, {4096, 4096}, false, "", NotAsked},
      {"tiles of 16 x 2^24", tiled(16, 1u << 24), {16, 1 << 24}, {64, 1 << 24}, false, tile_over.c_str(), NotAsked},
      {"tiles past 2^24 rows", tiled(16, (1u << 24) + 16), {16, (1 << 24) + 16}, {64, (1 << 24) + 16}, false,
       tall_refused.c_str(), DecodesNothing},
      // 1 GB of samples of one grey byte each; half of it passes.
      {"a grey tile of 1 GB", tiled(64, 1u << 24, 8, 1), {64, 1 << 24}, {64, 1 << 24}, false, bytes_refused.c_str(),
       DecodesNothing},
      {"no rows per strip", striped(std::nullopt), {61, 43}, {61, 43}, true, "", Decodes},
      {"2^32 - 1 rows per strip", striped(UINT32_MAX), {61, 43}, {61, 43}, true, "", Decodes},
      {"a row per strip", striped(1), {61, 1}, {61, 43}, true, "", Decodes},
      // 1 GB allocated, 43 rows filled.
      {"a strip of 2^22 rows", striped(1u << 22), {61, 1 << 22}, {61, 43}, true, "", Decodes},
      {"an uncompressed strip of 2^22 rows", striped(1u << 22, false), {61, 44}, {61, 43}, true, "", Decodes},
      {"a 16-bit strip of 2^22 rows", striped(1u << 22, true, 16), {61, 1 << 22}, {61, 43}, true,
       strip_refused.c_str(), DecodesNothing},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DecodeCost> cost = decode_cost_of_bytes(c.bytes);
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->size, (PixelSize{61, 43}));
    EXPECT_EQ(cost->tile, c.tile);
    EXPECT_EQ(cost->tiles_walked, c.walked);
    EXPECT_EQ(cost->strip, c.strip);
    EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), c.refusal);
    const std::string path = dir.str("image.tif");
    test_files::write_file(path, c.bytes);
    if (c.opencv == Decodes) {
      EXPECT_EQ(opencv_decodes(path), (PixelSize{61, 43}));
    } else if (c.opencv == DecodesNothing) {
      EXPECT_EQ(opencv_decodes(path), std::nullopt);
    }
  }
  // What the tiles walk counts against the pixel limit as the image does:
  // 4 tiles of 16 x 256 read whole over 64 x 256 pixels for 61 x 43, as
  // long as a 64 x 256 image takes; a strip of 256 rows as far as the
  // image's 43.
  const std::optional<DecodeCost> tall = decode_cost_of_bytes(tiled(16, 256));
  EXPECT_EQ(decode_refusal(*tall, 64 * 256 - 1), "TIFF tiles of 16 x 256 pixels, read whole over 64 x 256 pixels, "
                                                 "above the limit of 16383 pixels (set ORVANE_MAX_IMAGE_PIXELS to "
                                                 "raise it)");
  EXPECT_EQ(decode_refusal(*tall, 64 * 256), "");
  const std::optional<DecodeCost> strip = decode_cost_of_bytes(striped(256));
  EXPECT_EQ(decode_refusal(*strip, 61 * 43 - 1), "61 x 43 pixels, above the limit of 2622 pixels (set "
                                                 "ORVANE_MAX_IMAGE_PIXELS to raise it)");
  EXPECT_EQ(decode_refusal(*strip, 61 * 43), "");
}

// ---- JPEG scans ----------------------------------------------------------------------

struct LibjpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void libjpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<LibjpegErrors*>(cinfo->err)->jump, 1);
}
void libjpeg_quiet(j_common_ptr, int) {}

// libjpeg's whole decode of `n` bytes (nothing here lives across setjmp);
// false where it failed. The scans it walked are in cinfo either way.
bool libjpeg_decode(jpeg_decompress_struct& cinfo, LibjpegErrors& errors, const unsigned char* data, size_t n) {
  if (setjmp(errors.jump) != 0) return false;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(n));
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  jpeg_finish_decompress(&cinfo);
  return true;
}

struct LibjpegWalk {
  int64_t scans = 0;
  bool failed = false;
};

// The scans libjpeg itself walks in decoding the bytes.
LibjpegWalk libjpeg_scans(const std::string& bytes) {
  jpeg_decompress_struct cinfo{};
  LibjpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = libjpeg_fail;
  errors.pub.emit_message = libjpeg_quiet;
  jpeg_create_decompress(&cinfo);
  LibjpegWalk walk;
  walk.failed = !libjpeg_decode(cinfo, errors, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  walk.scans = cinfo.input_scan_number;
  jpeg_destroy_decompress(&cinfo);
  return walk;
}

// Where the `n`th (0-based) start of scan is.
size_t scan_at(const std::string& bytes, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) at = bytes.find("\xff\xda", i == 0 ? 0 : at + 2);
  return at;
}

// `bytes` with `inserted` put before the `n`th start of scan.
std::string before_scan(const std::string& bytes, int n, const std::string& inserted) {
  const size_t at = scan_at(bytes, n);
  return bytes.substr(0, at) + inserted + bytes.substr(at);
}

// The scans counted over a JPEG's bytes are those libjpeg walks: every JPEG
// of the fixtures, the scan bomb's shape, and progressive files with
// garbage, fill bytes, markers that stand alone, scan markers inside
// segments and after the end, cut short; where libjpeg fails on the file,
// no fewer than it walked.
TEST(ImageHeader, JpegScansAsLibjpegWalksThem) {
  cv::Mat img(96, 128, CV_8UC3);
  cv::randu(img, 0, 256);
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
  const std::string progressive(buf.begin(), buf.end());
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_RST_INTERVAL, 2});
  const std::string restarts(buf.begin(), buf.end());
  const std::string com_with_sos = std::string("\xff\xfe\x00\x06\xff\xda\x00\x08", 8);
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"progressive", progressive},
      {"restart markers", restarts},
      {"garbage before a scan", before_scan(progressive, 3, "\x12\x34\x00\x56")},
      {"stuffed and lone markers before a scan",
       before_scan(progressive, 3, std::string("\x12\xff\x00\xff\x01\xff\xd3", 7))},
      {"fill bytes before a scan", before_scan(progressive, 2, "\xff\xff\xff")},
      {"a scan marker inside a comment", before_scan(progressive, 0, com_with_sos)},
      {"a scan after the end", progressive + std::string("\xff\xda\x00\x08\x01\x01\x00\x01\x3f\x00", 10)},
      {"cut in its fourth scan", progressive.substr(0, scan_at(progressive, 3) + 40)},
      {"an unknown marker before a scan", before_scan(progressive, 3, std::string("\xff\x05", 2))},
      {"a second start of image", before_scan(progressive, 1, std::string("\xff\xd8", 2))},
  };
  for (const std::string& folder : {kHeaders + "decoded/", kHeaders + "costly/"}) {
    for (const std::string& name : files_in(folder)) {
      if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") {
        cases.push_back({name, read_bytes(folder + name)});
      }
    }
  }
  int64_t most = 0;
  std::vector<std::string> failed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<DecodeCost> cost = decode_cost_of_bytes(c.bytes);
    ASSERT_TRUE(cost);
    const LibjpegWalk walk = libjpeg_scans(c.bytes);
    if (walk.failed) {
      EXPECT_GE(cost->scans, walk.scans);
      failed.push_back(c.what);
    } else {
      EXPECT_EQ(cost->scans, walk.scans);
    }
    most = std::max(most, cost->scans);
  }
  EXPECT_EQ(most, 606);
  EXPECT_EQ(failed, (std::vector<std::string>{"an unknown marker before a scan", "a second start of image"}));
  // The scan limit counts them all: 500 pass.
  const std::optional<DecodeCost> at_limit =
      decode_cost_of_bytes(read_bytes(kHeaders + "decoded/hand_500_scans.jpg"));
  EXPECT_EQ(at_limit->scans, 500);
  EXPECT_TRUE(at_limit->progressive);
  EXPECT_EQ(decode_refusal(*at_limit, kDefaultPixelLimit), "");
  // Only the bytes are walked.
  EXPECT_EQ(decode_cost(kHeaders + "decoded/hand_500_scans.jpg")->scans, 0);
}

// A run of this program as a probe (kProbeVariable) checks and exits here,
// before any test.
[[maybe_unused]] const bool probe_run = [] {
  if (::getenv(kProbeVariable) == nullptr) return false;
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  std::string printed;
  try {
    printed = disagreements_with_opencv();
  } catch (const std::exception& e) {
    printed = e.what();
  }
  std::fputs(printed.c_str(), stderr);
  std::fflush(stderr);
  ::_exit(printed.empty() ? 0 : 1);
}();

}  // namespace

// ---- JPEG 2000 structures -------------------------------------------------------------

// The limits of a JPEG 2000's structures: a base, and a share of the
// image (its grid of 16 x 16 tiles, at most 65535, and their components,
// at most 4) or of its samples, which count at most 2^32 pixels in 4
// components.
TEST(ImageHeader, Jpeg2000LimitsGrowWithTheSamples) {
  struct Case {
    PixelSize size;
    int64_t components;
    int64_t tiles, tile_components, blocks, packets;
  };
  const Case cases[] = {
      {{1, 1}, 1, 1025, 8193, 65536, 1048576},
      {{255, 256}, 1, 1024 + 256, 8192 + 256, 65536 + 8160, 1064896},
      {{255, 256}, 3, 1024 + 256, 8192 + 768, 65536 + 24480, 1097536},
      {{64, 6720}, 1, 1024 + 1680, 8192 + 1680, 65536 + 53760, 1048576 + 107520},
      {{65, 6721}, 1, 1024 + 5 * 421, 8192 + 5 * 421, 65536 + 54608, 1048576 + 109216},
      // 1692 tiles of 32 x 32 in 3 components, 6768 of 16 x 16.
      {{1500, 1150}, 3, 1024 + 6768, 8192 + 3 * 6768, 65536 + 646875, 1048576 + 1293750},
      // The grid at most 65535 tiles.
      {{4096, 4096}, 4, 1024 + 65535, 8192 + 4 * 65535, 65536 + 8388608, 1048576 + 16777216},
      // 2^34 samples at most: 2^40 pixels in 16384 components.
      {{1 << 20, 1 << 20}, 16384, 1024 + 65535, 8192 + 4 * 65535, 65536 + (int64_t{1} << 31),
       1048576 + (int64_t{1} << 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pixels(c.size) + " in " + std::to_string(c.components));
    const Jpeg2000Limits limits = jpeg2000_limits(c.size, c.components);
    EXPECT_EQ(limits.tiles, c.tiles);
    EXPECT_EQ(limits.tile_components, c.tile_components);
    EXPECT_EQ(limits.blocks, c.blocks);
    EXPECT_EQ(limits.packets, c.packets);
  }
}

// What the decoder builds, counted as it lays it out, from a codestream and
// from a JP2 file, and the check's answer; OpenCV decodes each admitted one
// at the size the check gives.
TEST(ImageHeader, Jpeg2000StructuresAsTheDecoderLaysThemOut) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  using crafted_jpeg2000::Coding;
  using crafted_jpeg2000::Stream;
  struct Case {
    const char* what;
    Stream stream;
    int64_t tiles, tile_components, blocks, packets;
    const char* refusal;
  };
  const Coding two_by_two{1, 1, 2, 0x11};
  const Case cases[] = {
      // One precinct and 3 x 1 code-blocks of 64 x 64 (48 rows), a
      // component; (1 layer + 1) x 1 resolution x 3 components x 1 precinct.
      {"one tile", {160, 48, 0, 0, 3, {}}, 1, 3, 3 * (1 + 3), 2 * 1 * 3 * 1, ""},
      // Six tiles of 64 x 32 cut by the image's edge at 160 x 48: each one
      // precinct and one code-block.
      {"tiles", {160, 48, 64, 32, 1, {}}, 6, 6, 6 * 2, 6 * 2, ""},
      // 8 x 8 pixels, one level: resolution 0 of 4 x 4 in 2 x 2 precincts of
      // 2 x 2 code-blocks; resolution 1 of 8 x 8 in 4 x 4 precincts, three
      // bands of 4 x 4 in code-blocks of 1 x 1 (the precincts' halves).
      {"precincts", {8, 8, 0, 0, 1, two_by_two}, 1, 1, 4 + 4 + 16 + 3 * 16, 2 * 2 * 1 * 16, ""},
      {"layers", {8, 8, 0, 0, 1, {1, 7, 2, 0x11}}, 1, 1, 72, 8 * 2 * 1 * 16, ""},
      // The first tile's own coding, from its tile-part's header.
      {"a tile-part's coding",
       {8, 8, 0, 0, 1, {}, crafted_jpeg2000::cod(1, {1, 3, 2, 0x11})},
       1, 1, 72, 4 * 2 * 1 * 16, ""},
      // Each progression change walks the packets again.
      {"progression changes",
       {8, 8, 0, 0, 1, two_by_two,
        crafted_jpeg2000::segment(0xff5f, std::string{0, 0, 0, 1, 2, 1, 0, 0, 0, 0, 1, 2, 1, 1})},
       1, 1, 72, 2 * 2 * 2 * 1 * 16, ""},
      // At the limits: 1024 tiles and the grid of 16 x 16 ones (the
      // tile-components' 8192 and the grid's are counted first);
      // code-blocks of 4 x 4 (the smallest a file names) at any size, but
      // not the code-blocks of 1 x 1 in precincts of 2 x 2; a packet for 4
      // samples past 2^20.
      {"8192 tiles", {128, 64, 1, 1, 1, {}}, 8192, 8192, 0, 0,
       "a JPEG 2000 of 8192 tiles, above the limit of 1056 for 128 x 64 pixels"},
      {"8196 tiles",
       {8196, 1, 1, 1, 1, {}},
       8196, 8196, 0, 0,
       "a JPEG 2000 of 8196 tiles, above the limit of 1537 for 8196 x 1 pixels"},
      {"16384 tiles in 3 components",
       {128, 128, 1, 1, 3, {}, "", 1},
       16384, 49152, 0, 0,
       "a JPEG 2000 of 16384 tiles in 3 components, 49152 tile-components, above the limit of 8384 for 128 x 128 "
       "pixels"},
      // Code-blocks lie on the grid of 64 x 64: 70 of the tiles cross a
      // line of it, and have two.
      {"1120 tiles of 64 x 6", {64, 6720, 64, 6, 1, {}, "", 1}, 1120, 1120, 2 * 1120 + 70, 2 * 1120, ""},
      {"6720 tiles of 8 x 8",
       {64, 6720, 8, 8, 1, {}, "", 1},
       6720, 6720, 0, 0,
       "a JPEG 2000 of 6720 tiles, above the limit of 2704 for 64 x 6720 pixels"},
      {"code-blocks of 8 x 8", {2048, 2048, 0, 0, 1, {0, 1, 3, {}}}, 1, 1, 1 + 256 * 256, 2, ""},
      {"code-blocks of 4 x 4", {2048, 2048, 0, 0, 1, {0, 1, 2, {}}}, 1, 1, 1 + 512 * 512, 2, ""},
      {"precincts of 2 x 2",
       {512, 512, 0, 0, 1, {1, 1, 2, 0x11}},
       1, 1, 2 * 16384 + 65536 + 3 * 65536, 2 * 2 * 65536,
       "a JPEG 2000 of 294912 precincts and code-blocks, above the limit of 98304 for 512 x 512 pixels in 1 "
       "component"},
      {"65535 layers", {64, 64, 0, 0, 1, {0, 65535, 4, 0x44}}, 1, 1, 16 + 16, 65536 * 16, ""},
      {"65535 layers over more precincts",
       {128, 128, 0, 0, 1, {0, 65535, 4, 0x33}},
       1, 1, 256 + 256, 65536 * 256,
       "a JPEG 2000 of 16777216 packets (65535 layers), above the limit of 1052672 for 128 x 128 pixels in 1 "
       "component"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool in_jp2 : {false, true}) {
      const std::string bytes = in_jp2 ? crafted_jpeg2000::jp2(c.stream) : crafted_jpeg2000::codestream(c.stream);
      const std::optional<DecodeCost> cost = decode_cost_of_bytes(bytes);
      ASSERT_TRUE(cost && cost->jpeg2000);
      EXPECT_EQ(cost->size, PixelSize(c.stream.w, c.stream.h));
      EXPECT_EQ(cost->jpeg2000->tiles, c.tiles);
      EXPECT_EQ(cost->jpeg2000->tile_components, c.tile_components);
      EXPECT_EQ(cost->jpeg2000->blocks, c.blocks);
      EXPECT_EQ(cost->jpeg2000->packets, c.packets);
      EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), c.refusal);
      // OpenCV decodes a bare codestream of one component to no colour
      // image; a JP2 file says it is grey.
      if (std::string(c.refusal).empty() && in_jp2) {
        const std::string path = dir.str(in_jp2 ? "image.jp2" : "image.j2k");
        test_files::write_file(path, bytes);
        EXPECT_EQ(opencv_decodes(path), cost->size);
      }
    }
  }
}

// The first look at a file reads a JPEG 2000's fields alone, without
// OpenJPEG: a main header it refuses (no QCD segment) gives its size there,
// and none from the whole header, which OpenJPEG reads.
TEST(ImageHeader, Jpeg2000FieldsAloneAreReadWithoutTheLibrary) {
  std::string bytes = crafted_jpeg2000::codestream({40, 30, 0, 0, 3});
  const size_t qcd = bytes.find("\xff\x5c");
  ASSERT_NE(qcd, std::string::npos);
  bytes.erase(qcd, 2 + (static_cast<size_t>(static_cast<unsigned char>(bytes[qcd + 2])) << 8 |
                        static_cast<unsigned char>(bytes[qcd + 3])));
  TempDir dir;
  const std::string path = dir.str("image.j2k");
  test_files::write_file(path, bytes);
  const std::optional<DecodeCost> fields = decode_cost_of_fields(path);
  ASSERT_TRUE(fields && fields->jpeg2000);
  EXPECT_EQ(fields->size, PixelSize(40, 30));
  EXPECT_EQ(fields->jpeg2000->tile_components, 3);
  EXPECT_EQ(decode_cost(path), std::nullopt);
  EXPECT_EQ(decode_cost_of_bytes(bytes), std::nullopt);
}

// A tile-part's header as the decoder reads it: its COD and COC segments in
// their order (a COD gives every component its coding, a COC one), up to an
// unknown marker or a segment past the tile-part's length, where the
// decoder fails. An empty tile-part (its SOT alone, and an SOD after it)
// the decoder passes with a warning, and reads the next one: its header
// counts. One whose SOT is followed by a header the decoder reads, and
// fails at its SOD.
TEST(ImageHeader, Jpeg2000TilePartHeadersAsTheDecoderReadsThem) {
  using crafted_jpeg2000::Coding;
  const Coding fine{1, 3, 2, 0x11}, plain{};
  struct Case {
    const char* what;
    std::string header;
    std::optional<uint32_t> tile_part_length;  // Psot, where not the whole tile-part's
    int64_t blocks, packets;
    bool empty_tile_part_first = false;
  };
  // 8 x 8 pixels in 2 components: 2 blocks and 2 packets a component
  // plainly; 72 blocks, and 4 layers x 2 resolutions x 16 precincts, finely.
  const Case cases[] = {
      {"none", "", {}, 2 * 2, 2 * 1 * 2 * 1},
      {"a COD", crafted_jpeg2000::cod(2, fine), {}, 2 * 72, 4 * 2 * 2 * 16},
      {"a COD, then a COC", crafted_jpeg2000::cod(2, fine) + crafted_jpeg2000::coc(1, plain), {}, 72 + 2,
       4 * 2 * 2 * 16},
      {"a COC, then a COD", crafted_jpeg2000::coc(1, plain) + crafted_jpeg2000::cod(2, fine), {}, 2 * 72,
       4 * 2 * 2 * 16},
      {"a COC alone", crafted_jpeg2000::coc(0, fine), {}, 72 + 2, 2 * 2 * 2 * 16},
      {"an unknown marker first", crafted_jpeg2000::segment(0xff6f, "xy") + crafted_jpeg2000::cod(2, fine), {}, 2 * 2,
       2 * 1 * 2 * 1},
      {"a COD past the tile-part's length", crafted_jpeg2000::cod(2, fine), 16, 2 * 2, 2 * 1 * 2 * 1},
      {"a COD after an empty tile-part", crafted_jpeg2000::cod(2, fine), {}, 2 * 72, 4 * 2 * 2 * 16, true},
      {"no COD after an empty tile-part", "", {}, 2 * 2, 2 * 1 * 2 * 1, true},
      {"a COD in a tile-part of length 12", crafted_jpeg2000::cod(2, fine), 12, 2 * 72, 4 * 2 * 2 * 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = crafted_jpeg2000::codestream({8, 8, 0, 0, 2, plain, c.header}, c.empty_tile_part_first);
    if (c.tile_part_length) {
      const size_t sot = bytes.find("\xff\x90");
      ASSERT_NE(sot, std::string::npos);
      bytes.replace(sot + 6, 4, crafted_jpeg2000::be(*c.tile_part_length, 4));
    }
    const std::optional<DecodeCost> cost = decode_cost_of_bytes(bytes);
    ASSERT_TRUE(cost && cost->jpeg2000);
    EXPECT_EQ(cost->jpeg2000->blocks, c.blocks);
    EXPECT_EQ(cost->jpeg2000->packets, c.packets);
  }
}

// A JP2 file's palette makes as many components of one as it has columns,
// each a plane the decoder allocates: up to 4, the components OpenCV takes.
// OpenJPEG reads every header box before the codestream's, and none after
// it: it applies a palette in any of those (its one entry of zeros makes
// the grey picture's mid-grey black), and one after the codestream it
// passes over.
TEST(ImageHeader, Jpeg2000PaletteComponents) {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  using crafted_jpeg2000::PaletteAt;
  const crafted_jpeg2000::Stream grey{40, 30, 0, 0, 1, {}, "", 64};
  struct Case {
    unsigned columns;
    PaletteAt at;
    int64_t components;
    const char* refusal;
  };
  const char* const five = "a JPEG 2000 whose palette makes 5 components, above the limit of 4";
  const Case cases[] = {
      {0, PaletteAt::Header, 0, ""},
      {3, PaletteAt::Header, 3, ""},
      {4, PaletteAt::Header, 4, ""},
      {5, PaletteAt::Header, 5, five},
      {3, PaletteAt::SecondHeader, 3, ""},
      {5, PaletteAt::SecondHeader, 5, five},
      {5, PaletteAt::ThirdHeader, 5, five},
      {3, PaletteAt::Split, 3, ""},
      {5, PaletteAt::Split, 5, five},
      {3, PaletteAt::AfterCodestream, 0, ""},
      {5, PaletteAt::AfterCodestream, 0, ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns at " + std::to_string(static_cast<int>(c.at)));
    const std::string bytes = crafted_jpeg2000::jp2(grey, c.columns, c.at);
    const std::string path = dir.str("image.jp2");
    test_files::write_file(path, bytes);
    for (const std::optional<DecodeCost>& cost : {decode_cost_of_bytes(bytes), decode_cost_of_fields(path)}) {
      ASSERT_TRUE(cost && cost->jpeg2000);
      EXPECT_EQ(cost->jpeg2000->palette_components, c.components);
      EXPECT_EQ(decode_refusal(*cost, kDefaultPixelLimit), c.refusal);
    }
    if (std::string(c.refusal).empty()) {
      const cv::Mat m = cv::imread(path, cv::IMREAD_COLOR);
      ASSERT_EQ(m.size(), cv::Size(40, 30));
      EXPECT_EQ(m.at<cv::Vec3b>(0, 0)[0], c.components > 0 ? 0 : 128);
    }
  }
}
