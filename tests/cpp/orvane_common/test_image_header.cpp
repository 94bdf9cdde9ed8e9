// Image sizes from headers by both rules, and the pixel limit that every
// decode keeps to: its default, its setting and its message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/image_header.h"

namespace {

using namespace orvane::images;
using Size = std::optional<PixelSize>;

std::string fixture(const std::string& name) {
  std::ifstream f(std::string(ORVANE_TEST_FIXTURES) + "/images/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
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
      // entry, the decoders' TIFF library the first.
      {"tiff_width_twice.tif", PixelSize{8, 20000}, PixelSize{20000, 20000}},
      {"unreadable/empty.jpg", std::nullopt, std::nullopt},
      {"unreadable/text.jpg", std::nullopt, std::nullopt},
      {"unreadable/truncated_header.jpg", std::nullopt, std::nullopt},
      {"unreadable/gif.jpg", PixelSize{1, 1}, PixelSize{1, 1}},
      {"unreadable/psd.jpg", PixelSize{2, 2}, PixelSize{2, 2}},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(ORVANE_TEST_FIXTURES) + "/images/" + c.file;
    const std::string bytes = fixture(c.file);
    EXPECT_EQ(header_size(path, HeaderRule::Library), c.library) << c.file;
    EXPECT_EQ(header_size(path, HeaderRule::Largest), c.largest) << c.file;
    EXPECT_EQ(header_size_of_bytes(bytes, HeaderRule::Library), c.library) << c.file;
    EXPECT_EQ(header_size_of_bytes(bytes, HeaderRule::Largest), c.largest) << c.file;
  }
}

// A JPEG with two frame headers before its scan (libjpeg refuses the second;
// the readers' library takes the last): the bound is the larger.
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
  EXPECT_EQ(header_size_of_bytes(large_first, HeaderRule::Largest), (PixelSize{20000, 20000}));
  const std::string large_last = soi + frame(10, 7) + frame(20000, 20000) + sos;
  EXPECT_EQ(header_size_of_bytes(large_last, HeaderRule::Library), (PixelSize{20000, 20000}));
  EXPECT_EQ(header_size_of_bytes(large_last, HeaderRule::Largest), (PixelSize{20000, 20000}));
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
