// PNG files holding chunks that libpng would inflate or keep for no caller
// (texts, compressed or not, ICC profiles, suggested palettes) read at the
// pixels OpenCV's file reader gives for them and for the same file without
// them, in every colour type and depth; a file of hundreds of compressed
// texts of 8 MB each reads within the memory of an ordinary one. PAM files
// that OpenCV's reader decodes wrongly read to the same pixels at every
// read, those it gives for the same samples as a PGM or PPM file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "crafted_png.h"
#include "common/image_header.h"
#include "detector/image_file.h"
#include "in_child.h"
#include "pam_sibling.h"
#include "temp_dir.h"
#include "test_files.h"

// Named, not anonymous: the test programs compile their files in groups.
namespace png_pam_reads {

using crafted_png::be32;
using crafted_png::chunk;
using crafted_png::deflated;

using namespace orvane;
namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;

// A PNG's chunks: where each begins, in order.
std::vector<size_t> chunk_starts(const std::string& png) {
  std::vector<size_t> at;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    at.push_back(pos);
    pos += 12 + (static_cast<size_t>(static_cast<unsigned char>(png[pos])) << 24 |
                 static_cast<size_t>(static_cast<unsigned char>(png[pos + 1])) << 16 |
                 static_cast<size_t>(static_cast<unsigned char>(png[pos + 2])) << 8 |
                 static_cast<size_t>(static_cast<unsigned char>(png[pos + 3])));
  }
  return at;
}

// `png` with `after_header` right after IHDR and `before_end` right before
// IEND.
std::string with_chunks(const std::string& png, const std::string& after_header, const std::string& before_end) {
  const std::vector<size_t> at = chunk_starts(png);
  const size_t past_header = at.at(1), end = at.back();
  return png.substr(0, past_header) + after_header + png.substr(past_header, end - past_header) + before_end +
         png.substr(end);
}

// A valid ICC profile of no tags for `space` ("RGB " or "GRAY"), as libpng
// checks one.
std::string icc_profile(const char* space) {
  std::string p(132, '\0');
  std::memcpy(&p[0], be32(132).data(), 4);
  std::memcpy(&p[8], "\x02\x10\x00\x00", 4);
  std::memcpy(&p[12], "mntr", 4);
  std::memcpy(&p[16], space, 4);
  std::memcpy(&p[20], "XYZ ", 4);
  std::memcpy(&p[36], "acsp", 4);
  std::memcpy(&p[68], (be32(0xf6d6) + be32(0x10000) + be32(0xd32d)).data(), 12);  // D50
  return p;
}

// The unread chunks of every kind, for a PNG of colour type `colour_type`.
std::string unread_chunks(int colour_type) {
  const std::string text(5000, 'x');
  const bool grey = (colour_type & 2) == 0;
  return chunk("tEXt", std::string("Comment\0a short text", 20)) +
         chunk("zTXt", std::string("Comment\0\0", 9) + deflated(text)) +
         chunk("iTXt", std::string("Title\0\1\0\0\0", 10) + deflated(text)) +
         chunk("iCCP", std::string("profile\0\0", 9) + deflated(icc_profile(grey ? "GRAY" : "RGB "))) +
         chunk("sPLT", std::string("palette\0\x08", 9) + std::string("\x10\x20\x30\xff\x00\x01\x40\x50\x60\x80\x00\x02", 12));
}

// A grey PNG of 1 x `rows` pixels whose deflate stream is flushed after
// each row, as a writer that streams its rows may write it: far more bytes
// than the rows, within the bound.
std::string row_flushed_png(int rows) {
  z_stream z{};
  deflateInit(&z, 9);
  std::string data(static_cast<size_t>(rows) * 32 + 64, '\0');
  z.next_out = reinterpret_cast<Bytef*>(data.data());
  z.avail_out = static_cast<uInt>(data.size());
  for (int y = 0; y < rows; ++y) {
    unsigned char row[2] = {0, static_cast<unsigned char>(y * 7)};
    z.next_in = row;
    z.avail_in = 2;
    deflate(&z, y + 1 < rows ? Z_SYNC_FLUSH : Z_FINISH);
  }
  data.resize(z.total_out);
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", be32(1) + be32(static_cast<uint32_t>(rows)) + std::string("\x08\x00\x00\x00\x00", 5)) +
         chunk("IDAT", data) + chunk("IEND", "");
}

int colour_type_of(const std::string& png) { return static_cast<unsigned char>(png.at(25)); }

cv::Mat as_bgr(const cv::Mat& m) {
  if (m.empty() || m.type() == CV_8UC3) return m;
  cv::Mat bgr;
  cv::cvtColor(m, bgr, m.type() == CV_8UC1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
  return bgr;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

std::string encoded_png(const cv::Mat& img, const std::vector<int>& params = {}) {
  std::vector<uchar> buf;
  cv::imencode(".png", img, buf, params);
  return {buf.begin(), buf.end()};
}

// OpenCV's PNG of `side` x `side` pixels of noise of `type`.
std::string noise_png(int side, int type) {
  cv::Mat img(side, side, type);
  cv::randu(img, 0, 256);
  return encoded_png(img);
}

// `bytes` written as `name` in `dir`: its path.
std::string written(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.str(name);
  write_file(path, bytes);
  return path;
}

// PNGs of every colour type and depth: OpenCV's, Pillow's and a tool's
// (palette, 1-bit, grey with alpha, interlaced) of the fixtures, and
// OpenCV's of 8 and 16 bits, grey, colour and colour with alpha.
std::vector<std::pair<std::string, std::string>> ordinary_pngs() {
  std::vector<std::pair<std::string, std::string>> out;
  const fs::path decoded = fs::path(ORVANE_TEST_FIXTURES) / "image_headers" / "decoded";
  for (const auto& e : fs::directory_iterator(decoded)) {
    if (e.path().extension() == ".png") out.emplace_back(e.path().filename().string(), read_file(e.path().string()));
  }
  cv::Mat colour(37, 53, CV_8UC3), alpha(37, 53, CV_8UC4), wide(37, 53, CV_16UC3), grey(37, 53, CV_8UC1);
  cv::randu(colour, 0, 256);
  cv::randu(alpha, 0, 256);
  cv::randu(wide, 0, 65536);
  cv::randu(grey, 0, 256);
  out.emplace_back("colour.png", encoded_png(colour));
  out.emplace_back("alpha.png", encoded_png(alpha));
  out.emplace_back("wide.png", encoded_png(wide));
  out.emplace_back("grey.png", encoded_png(grey));
  out.emplace_back("bilevel.png", encoded_png(grey > 128, {cv::IMWRITE_PNG_BILEVEL, 1}));
  out.emplace_back("row_flushed.png", row_flushed_png(2000));
  std::sort(out.begin(), out.end());
  return out;
}

const int kFlagSets[] = {cv::IMREAD_COLOR, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION};

TEST(ReadImage, PngChunksNoCallerReadsChangeNoPixel) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> pngs = ordinary_pngs();
  ASSERT_GE(pngs.size(), 18u);
  for (const auto& [name, png] : pngs) {
    SCOPED_TRACE(name);
    const int type = colour_type_of(png);
    const std::string plain = written(dir, "plain_" + name, png);
    const std::string with = written(dir, "with_" + name, with_chunks(png, unread_chunks(type), unread_chunks(type)));
    for (const int flags : kFlagSets) {
      const cv::Mat want = as_bgr(cv::imread(plain, flags));
      ASSERT_FALSE(want.empty());
      // OpenCV itself gives the same pixels with them and without them.
      EXPECT_TRUE(same_pixels(as_bgr(cv::imread(with, flags)), want));
      const images::DecodedImage got = images::read_image(with, flags);
      EXPECT_TRUE(same_pixels(got.image, want)) << got.reason;
    }
  }
}

// What libpng fails on stays a failure (a compressed text between two parts
// of the image data), and what it passes over stays passed over (a chunk of
// each kind past its limit for a chunk it reads whole, 8,000,000 bytes).
TEST(ReadImage, PngChunksReadAsLibpngReadsThem) {
  TempDir dir;
  const std::string png = noise_png(16, CV_8UC3);
  const std::vector<size_t> at = chunk_starts(png);
  ASSERT_EQ(at.size(), 3u);  // IHDR, IDAT, IEND
  const std::string idat = png.substr(at[1], at[2] - at[1]);
  const std::string idat_body = idat.substr(8, idat.size() - 12);
  const std::string half1 = chunk("IDAT", idat_body.substr(0, idat_body.size() / 2));
  const std::string half2 = chunk("IDAT", idat_body.substr(idat_body.size() / 2));
  const std::string split = png.substr(0, at[1]) + half1 + chunk("zTXt", std::string("Comment\0\0", 9) + deflated("x")) +
                            half2 + png.substr(at[2]);
  struct Case {
    std::string name;
    std::string bytes;
    bool decoded;
  };
  std::vector<Case> cases = {
      {"split.png", png.substr(0, at[1]) + half1 + half2 + png.substr(at[2]), true},
      {"split_by_text.png", split, false},
      {"text_at_limit.png", with_chunks(png, chunk("zTXt", std::string("Comment\0\0", 9) + std::string(7999991, 'z')), ""),
       true},
  };
  for (const char* kind : {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT"}) {
    const std::string past = chunk(kind, std::string("Comment\0\0", 9) + std::string(7999992, 'z'));
    cases.push_back({std::string(kind) + "_past_limit.png", with_chunks(png, past + unread_chunks(2), past), true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = written(dir, c.name, c.bytes);
    const cv::Mat want = as_bgr(cv::imread(path, cv::IMREAD_COLOR));
    EXPECT_EQ(!want.empty(), c.decoded);
    const images::DecodedImage got = images::read_image(path);
    EXPECT_TRUE(same_pixels(got.image, want)) << got.reason;
    if (!c.decoded) {
      EXPECT_EQ(got.reason, "its image data cannot be decoded");
    }
  }
}

// A 64 x 64 PNG whose image data go on for 100 MB of zeros past its last
// row (libpng would inflate them all, a kilobyte at a time: 1 GB takes it
// 8 s): refused for its cost, with the reason, where OpenCV decodes it.
TEST(ReadImage, PngOfImageDataFarPastItsRowsIsRefused) {
  TempDir dir;
  std::string raw;
  for (int y = 0; y < 64; ++y) raw += std::string(1, '\0') + std::string(192, static_cast<char>(y));
  z_stream z{};
  deflateInit(&z, 9);
  std::string data(1 << 20, '\0');
  z.next_out = reinterpret_cast<Bytef*>(data.data());
  z.avail_out = static_cast<uInt>(data.size());
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  deflate(&z, Z_NO_FLUSH);
  const std::string zeros(1 << 20, '\0');
  for (int k = 0; k < 100; ++k) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    deflate(&z, k + 1 < 100 ? Z_NO_FLUSH : Z_FINISH);
  }
  data.resize(z.total_out);
  deflateEnd(&z);
  const std::string path = dir.str("long.png");
  write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) +
                       chunk("IHDR", be32(64) + be32(64) + std::string("\x08\x02\x00\x00\x00", 5)) +
                       chunk("IDAT", data) + chunk("IEND", ""));
  ASSERT_EQ(cv::imread(path).size(), cv::Size(64, 64));
  const images::DecodedImage got = images::read_image(path);
  EXPECT_TRUE(got.image.empty());
  EXPECT_TRUE(got.over_limit);
  EXPECT_EQ(got.reason, "a PNG of 64 x 64 pixels whose image data take " + std::to_string(data.size()) +
                            " bytes, more than deflate makes of its rows (at most 29478 bytes); its decoder would "
                            "inflate them all");
}

// The peak of this process's resident memory, in bytes.
int64_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// `path` read in a child (whose peak starts at its size when forked): "a
// peak N MB higher" where its peak resident memory rose by more than 300 MB,
// else what `outcome` says of the image read.
std::string read_in_child(const std::string& path,
                          const std::function<std::string(const images::DecodedImage&)>& outcome) {
  return test_child::in_child([&] {
    const int64_t before = peak_resident();
    const images::DecodedImage d = images::read_image(path);
    const int64_t rise = peak_resident() - before;
    if (rise > (int64_t{300} << 20)) return "a peak " + std::to_string(rise >> 20) + " MB higher";
    return outcome(d);
  }, 60);
}

// Chunks that declare 2 GB the file does not hold: libpng allocates and
// clears what a text, a calibration or a scale declares before it reads
// them (2 GB and 4 s for a file of 200 bytes), and then fails at the end of
// the data. Each is read in a child, failing as OpenCV's reader fails, its
// peak resident memory rising by less than 300 MB: a text after the image
// data (the decode reads it), a calibration and a scale before them (the
// header check reads them).
TEST(ReadImage, PngChunksDeclaringWhatTheFileDoesNotHoldAreNotAllocated) {
  TempDir dir;
  const std::string png = noise_png(64, CV_8UC1);
  const std::vector<size_t> at = chunk_starts(png);
  const std::string head = png.substr(0, at[1]), through_data = png.substr(0, at.back());
  const std::string rest = std::string("k\0\0", 3) + std::string(100, 'r');
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text_after_data.png", through_data + be32(0x7fffffff) + "zTXt" + rest},
      {"latin_text_after_data.png", through_data + be32(0x7fffffff) + "tEXt" + rest},
      {"calibration_before_data.png", head + be32(0x7fffffff) + "pCAL" + rest},
      {"scale_before_data.png", head + be32(0x7fffffff) + "sCAL" + rest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_in_child(written(dir, c.name, c.bytes), [](const images::DecodedImage& d) {
      return std::string(d.image.empty() ? "nothing" : "an image");
    });
    EXPECT_EQ(got, "nothing");
  }
}

// 200 compressed texts that each inflate to 7.9 MB (libpng would inflate
// every one, and keep them all: 1.6 GB), around a 64 x 64 image: read in a
// child (whose peak starts at its size when forked) at the pixels of the
// image without them, its peak resident memory rising by less than 300 MB.
TEST(ReadImage, PngOfCompressedTextsReadsWithinTheMemoryOfAnOrdinaryOne) {
  TempDir dir;
  const std::string png = noise_png(64, CV_8UC3);
  const std::string text = chunk("zTXt", std::string("Comment\0\0", 9) + deflated(std::string(7900000, 'a')));
  std::string texts;
  for (int i = 0; i < 100; ++i) texts += text;
  const cv::Mat want = cv::imread(written(dir, "plain.png", png), cv::IMREAD_COLOR);
  const std::string got =
      read_in_child(written(dir, "crafted.png", with_chunks(png, texts, texts)), [&](const images::DecodedImage& d) {
        if (d.image.empty()) return "nothing: " + d.reason;
        return std::string(same_pixels(d.image, want) ? "the image" : "other pixels");
      });
  EXPECT_EQ(got, "the image");
}

// A stored PNG (no compression) of 3000 x 3000 colour pixels, 27 MB, with
// and without a profile and a text: the held copy of the file is the one
// decoded, its chunks renamed in place, so the read with them rises no
// higher than the one without (a second copy would add 27 MB), gives the
// same pixels, and leaves the file as it was.
TEST(ReadImage, PngWithAProfileIsDecodedFromTheHeldCopyItself) {
  TempDir dir;
  cv::Mat img(3000, 3000, CV_8UC3);
  cv::randu(img, 0, 256);
  const std::string png = encoded_png(img, {cv::IMWRITE_PNG_COMPRESSION, 0});
  const std::string with = with_chunks(png, unread_chunks(2), chunk("tEXt", std::string("Comment\0text", 12)));
  const std::string plain_path = written(dir, "plain.png", png), with_path = written(dir, "with.png", with);
  auto rise_of = [](const std::string& path, const cv::Mat& want) {
    return test_child::in_child([&] {
      const int64_t before = peak_resident();
      const images::DecodedImage d = images::read_image(path);
      if (!same_pixels(d.image, want)) return std::string("other pixels: ") + d.reason;
      return std::to_string((peak_resident() - before) >> 20);
    }, 60);
  };
  const std::string plain_rise = rise_of(plain_path, img), with_rise = rise_of(with_path, img);
  ASSERT_EQ(plain_rise.find_first_not_of("0123456789"), std::string::npos) << plain_rise;
  ASSERT_EQ(with_rise.find_first_not_of("0123456789"), std::string::npos) << with_rise;
  EXPECT_LT(std::stoll(with_rise), std::stoll(plain_rise) + 8) << "MB, against " << plain_rise << " MB without";
  EXPECT_EQ(read_file(with_path), with);
}

// A PAM of w x h whose samples run through every value up to MAXVAL, and
// its samples alone.
struct Pam {
  std::string bytes;
  std::string samples;
};

Pam pam(int w, int h, int depth, int maxval, const char* type) {
  Pam p;
  for (int i = 0; i < w * h * depth; ++i) {
    const int v = (i * 37 + 11) % (maxval + 1);
    if (maxval > 255) p.samples.push_back(static_cast<char>(v >> 8));
    p.samples.push_back(static_cast<char>(v & 0xff));
  }
  p.bytes = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " + std::to_string(depth) +
            "\nMAXVAL " + std::to_string(maxval) + "\nTUPLTYPE " + type + "\nENDHDR\n" + p.samples;
  return p;
}

// Grey tuple types of two and four samples a pixel and RGB_ALPHA of four, 8
// and 16 bits, from one pixel to rows wider than OpenCV's buffers: eight
// reads of each, with the heap stirred between, give the same pixels, the
// ones OpenCV gives for the same samples as a PGM or PPM file.
TEST(ReadImage, PamOfFormsOpenCVReadsWronglyGivesTheSamePixelsEveryTime) {
  TempDir dir;
  struct Form {
    int depth;
    const char* type;
  };
  const Form forms[] = {{2, "GRAYSCALE_ALPHA"}, {2, "GRAYSCALE"}, {2, "BLACKANDWHITE"}, {4, "GRAYSCALE_ALPHA"},
                        {4, "GRAYSCALE"},       {4, "RGB_ALPHA"}};
  const int sizes[][2] = {{1, 1}, {7, 5}, {333, 7}};
  for (const Form& f : forms) {
    for (const int maxval : {2, 255, 256, 65535}) {
      for (const auto& size : sizes) {
        const Pam p = pam(size[0], size[1], f.depth, maxval, f.type);
        SCOPED_TRACE(p.bytes.substr(0, p.bytes.find("ENDHDR")) + "at " + std::to_string(size[0]));
        const std::string path = written(dir, "form.pam", p.bytes);
        const bool colour = std::string(f.type) == "RGB_ALPHA";
        const std::string sibling = test_pam::sibling(p.samples, size[0], size[1], f.depth, maxval > 255, colour);
        const cv::Mat want = as_bgr(cv::imdecode(cv::Mat(1, static_cast<int>(sibling.size()), CV_8U,
                                                         const_cast<char*>(sibling.data())),
                                                 cv::IMREAD_COLOR));
        ASSERT_FALSE(want.empty());
        for (int round = 0; round < 8; ++round) {
          test_pam::stir_the_heap(round);
          const images::DecodedImage got = images::read_image(path, kFlagSets[round % 2]);
          ASSERT_TRUE(same_pixels(got.image, want)) << "read " << round << ": " << got.reason;
        }
      }
    }
  }
}

// A colour tuple type of fewer than three samples a pixel gives no image,
// with the reason, whatever the read; a file that ends before its last
// sample gives nothing, as OpenCV's reader gives for one.
TEST(ReadImage, PamOfFormsOpenCVReadsWronglyRefusedWithTheReason) {
  TempDir dir;
  const std::string rgba = pam(4, 3, 4, 255, "RGB_ALPHA").bytes;
  const struct {
    const char* name;
    std::string bytes;
    int flags;
    std::string reason;
  } cases[] = {
      {"two.pam", pam(4, 3, 2, 255, "RGB_ALPHA").bytes, cv::IMREAD_COLOR,
       "a PAM of DEPTH 2 and TUPLTYPE RGB_ALPHA, fewer samples a pixel than its tuple type names, which OpenCV's "
       "reader decodes wrongly (its pixels differ at every read)"},
      {"one.pam", pam(4, 3, 1, 65535, "RGB").bytes, cv::IMREAD_COLOR,
       "a PAM of DEPTH 1 and TUPLTYPE RGB, fewer samples a pixel than its tuple type names, which OpenCV's reader "
       "decodes wrongly (its pixels differ at every read)"},
      {"cut.pam", rgba.substr(0, rgba.size() - 1), cv::IMREAD_COLOR, "its image data cannot be decoded"},
      {"unchanged_read.pam", pam(4, 3, 2, 255, "RGB_ALPHA").bytes, cv::IMREAD_UNCHANGED,
       "a PAM of DEPTH 2 and TUPLTYPE RGB_ALPHA, fewer samples a pixel than its tuple type names, which OpenCV's "
       "reader decodes wrongly (its pixels differ at every read)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const images::DecodedImage got = images::read_image(written(dir, c.name, c.bytes), c.flags);
    EXPECT_TRUE(got.image.empty());
    EXPECT_FALSE(got.over_limit);
    EXPECT_EQ(got.reason, c.reason);
  }
  // The whole file reads.
  EXPECT_FALSE(images::read_image(written(dir, "whole.pam", rgba)).image.empty());
}

}  // namespace png_pam_reads
