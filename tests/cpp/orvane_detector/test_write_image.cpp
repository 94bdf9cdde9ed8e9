// The image writer: the bytes the image library's own writer writes, whole
// or not at all; a reason for an image its format cannot hold; the host's
// OSError for a file the file system refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "detector/image_file.h"
#include "temp_dir.h"
#include "write_failures.h"

namespace {

namespace fs = std::filesystem;
using orvane::files::read_file;
using orvane::images::write_image;

cv::Mat noise(int h, int w) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG(7).fill(img, cv::RNG::UNIFORM, 0, 256);
  return img;
}

mode_t mode_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(WriteImage, WritesWhatTheImageLibraryWrites) {
  TempDir t;
  const cv::Mat img = noise(37, 53);
  const mode_t mask = ::umask(022);
  for (const char* ext : {".jpg", ".jpeg", ".JPG", ".png", ".bmp", ".tif", ".tiff", ".webp"}) {
    SCOPED_TRACE(ext);
    const std::string ours = t.str(std::string("ours") + ext), theirs = t.str(std::string("theirs") + ext);
    EXPECT_EQ(write_image(ours, img), "");
    ASSERT_TRUE(cv::imwrite(theirs, img));
    EXPECT_EQ(read_file(ours), read_file(theirs));
    EXPECT_EQ(mode_of(ours), mode_of(theirs));
  }
  ::umask(mask);
  // Nothing but the images.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 16);
}

// An image its format cannot hold gives the reason, writes nothing and
// leaves an earlier file as it was.
TEST(WriteImage, WhatAFormatCannotHoldIsAReason) {
  struct Case {
    const char* name;
    cv::Mat img;
    std::string reason;  // its beginning
  };
  const Case cases[] = {
      {"wide.jpg", cv::Mat(2, 65501, CV_8UC3, cv::Scalar(1, 2, 3)),
       "a JPEG holds at most 65500 pixels a side, the image is 65501 x 2"},
      {"tall.jpeg", cv::Mat(65501, 2, CV_8UC3, cv::Scalar(1, 2, 3)),
       "a JPEG holds at most 65500 pixels a side, the image is 2 x 65501"},
      {"colour.pbm", noise(4, 4), "the image writer failed: "},
      {"no_writer.xyz", noise(4, 4), "the image writer failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    orvane::files::write_file(t.str(c.name), "earlier");
    const std::string why = write_image(t.str(c.name), c.img);
    EXPECT_EQ(why.substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(read_file(t.str(c.name)), "earlier");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
  }
}

// A name the file system refuses is that drawing's reason, told by the
// write's errno; a missing folder would fail every drawing and is an error.
TEST(WriteImage, ANameTheFileSystemRefusesIsAReason) {
  TempDir t;
  fs::create_directory(t.path / "folder.png");
  const struct {
    std::string name;
    std::string reason;  // "" for the error
  } cases[] = {
      {std::string(300, 'n') + ".png", "[Errno 36] File name too long"},
      {"folder.png", "[Errno 21] Is a directory"},
      {"missing/a.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    if (c.reason.empty()) {
      EXPECT_THROW(write_image(t.str(c.name), noise(4, 4)), orvane::FileNotFoundError);
    } else {
      EXPECT_EQ(write_image(t.str(c.name), noise(4, 4)), c.reason);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path), fs::directory_iterator()), 1);
}

TEST(WriteImage, AFileTheFileSystemRefusesIsOSErrorNamingIt) {
  for (write_failures::Kind kind : write_failures::kKinds) {
    SCOPED_TRACE(write_failures::name(kind));
    TempDir t;
    const std::string dir = t.str("d"), path = dir + "/a.jpg";
    const write_failures::Outcome o = write_failures::run(
        kind, dir, [&](const std::string&) { orvane::files::write_file(path, "the earlier drawing"); },
        [&](const std::string&) {
          write_image(path, noise(64, 64));
          return 0;
        });
    if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.last_error_line(), write_failures::error_line(kind, path));
    EXPECT_EQ(write_failures::changes(o), std::vector<std::string>{});
  }
}

}  // namespace
