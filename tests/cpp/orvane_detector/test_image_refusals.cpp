// Images whose decode would cost more than the limits let it are refused by
// the reader of images from outside before a decoder sees them: past
// OpenCV's own size limits (which it would throw for, leaving a copy of the
// file in /tmp for the formats it reads only from files), TIFF tiles above
// the pixel limit, a JPEG of more scans than the scan limit. Each gives the
// reason naming what was found and the limit, as an image refused for its
// size; their neighbours within the limits are decoded, and so is a strip
// allocated far past its image (it is filled only as far as the image).
#include <gtest/gtest.h>

#include <string>

#include "detector/image_file.h"

using namespace orvane;

namespace {

const std::string kHeaders = std::string(ORVANE_TEST_FIXTURES) + "/image_headers/";

}  // namespace

TEST(ReadImage, RefusesWhatWouldCostMoreThanTheLimitsWithTheReason) {
  const std::string wide = "2000000 x 1 pixels, wider than OpenCV's limit of 1048576 pixels (set "
                           "OPENCV_IO_MAX_IMAGE_WIDTH to raise it)";
  struct Case {
    const char* file;
    std::string reason;
  };
  const Case cases[] = {
      {"sun_raster_2000000x1.ras", wide},
      {"radiance_2000000x1.hdr", wide},
      {"tiff_tile_16x16777216.tif",
       "TIFF tiles of 16 x 16777216 pixels, read whole over 64 x 16777216 pixels, above the limit of 178956970 "
       "pixels (set ORVANE_MAX_IMAGE_PIXELS to raise it)"},
      {"tiff_tile_16x16777232.tif",
       "a TIFF tile of 16 x 16777232 pixels, more than OpenCV's TIFF decoder takes (16777216 pixels a side, 1 GB "
       "of samples)"},
      {"jpeg_606_scans.jpg", "a progressive JPEG of 606 scans, above the limit of 500 scans"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const images::DecodedImage d = images::read_image(kHeaders + "costly/" + c.file);
    EXPECT_TRUE(d.image.empty());
    EXPECT_TRUE(d.over_limit);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(ReadImage, DecodesWhatTheLimitsTake) {
  struct Case {
    const char* file;
    cv::Size size;
  };
  const Case cases[] = {
      {"decoded/pil_width_at_limit.tif", {1048576, 1}},  // at OpenCV's width limit
      {"decoded/hand_500_scans.jpg", {64, 64}},          // at the scan limit
      {"decoded/tool_tiled.tif", {21, 13}},               // tiles of 16 x 16
      {"decoded/cv_progressive.jpg", {21, 13}},
      {"costly/tiff_strip_61x4194304.tif", {61, 43}},     // one strip of 2^22 rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const images::DecodedImage d = images::read_image(kHeaders + c.file);
    EXPECT_EQ(d.image.size(), c.size) << d.reason;
    EXPECT_EQ(d.image.type(), CV_8UC3);
  }
}
