// The readers' shared rules: skip report, image names, extensions, paths,
// the readers' JSON truth and text rules, and header-only image sizes.
#include <unistd.h>

#include <cmath>

#include "common/errors.h"
#include "common/json.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// Lines are sorted by reason text, not by count: the quote (0x27) comes before Z (0x5A), which
// comes before a (0x61). An empty counter writes nothing.
TEST(ReportSkipped, OneLinePerReasonInCodePointOrder) {
  LogCapture log;
  _report_skipped({}, log.fn());
  EXPECT_TRUE(log.lines.empty());
  SkipCounter c;
  c["b"] = 1;
  c["a"] = 2;
  c["'circle' shapes (unsupported)"] = 3;
  c["Zeta"] = 1;
  _report_skipped(c, log.fn());
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[0], "  ! skipped 3 'circle' shapes (unsupported)");
  EXPECT_EQ(log.lines[1], "  ! skipped 1 Zeta");
  EXPECT_EQ(log.lines[2], "  ! skipped 2 a");
  EXPECT_EQ(log.lines[3], "  ! skipped 1 b");
}

TEST(NameFor, RelativeUnderTheFolderElseAbsolute) {
  struct Case {
    const char* img;
    const char* dir;
    const char* want;
  };
  // Paths are normalised before they are compared, so /data/imgs/./a/../b//c.png becomes
  // /data/imgs/b/c.png and yields b/c.png. Whole folder names must match: /data/imgsX merely
  // shares leading text with /data/imgs. The relative form ..x.jpg begins with two dots, like a
  // path that leaves the folder, so the absolute path is kept although the file lies inside.
  const Case cases[] = {
      {"/data/imgs/sub/x.jpg", "/data/imgs/", "sub/x.jpg"},
      {"/data/imgs/sub/x.jpg", "/data/imgs", "sub/x.jpg"},
      {"/data/imgs/sub/x.jpg", "/data/other", "/data/imgs/sub/x.jpg"},
      {"/data/imgs/sub/x.jpg", "", "/data/imgs/sub/x.jpg"},
      {"/data/imgs/..x.jpg", "/data/imgs", "/data/imgs/..x.jpg"},
      {"/data/imgs/./a/../b//c.png", "/data/imgs", "b/c.png"},
      {"/data/imgs/a.png", "/data/imgs/../imgs", "a.png"},
      {"/data/imgsX/a.png", "/data/imgs", "/data/imgsX/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(_name_for(c.img, c.dir), c.want) << c.img << " in " << c.dir;
}

TEST(NameFor, RelativeImagePathIsResolvedAgainstTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  EXPECT_EQ(_name_for("pics/a.jpg", ""), paths::normpath(cwd + "/pics/a.jpg"));
  EXPECT_EQ(_name_for("pics/a.jpg", cwd), "pics/a.jpg");
}

TEST(ImageExtensions, LowerCasedExtensionOfTheFinalComponent) {
  struct Case {
    const char* name;
    bool image;
  };
  // Leading dots belong to the name, so .png and ..png have no extension, while a..png has one.
  // GIF is refused here although read_image_size can read its header.
  const Case cases[] = {
      {"IMG_01.JPG", true}, {"scan.tar.png", true}, {".png", false},    {"..png", false},
      {"a.jpeg", true},     {"b.webp", true},       {"c.gif", false},   {"d.txt", false},
      {"e.TIFF", true},     {"f.tif", true},        {"g.bmp", true},    {"dir.png/x", false},
      {"noext", false},     {"a..png", true},       {"x/.hidden.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_image_extension(c.name), c.image) << c.name;
}

TEST(Paths, HostPathRules) {
  EXPECT_EQ(paths::splitext("a/b.c/d").second, "");
  EXPECT_EQ(paths::splitext("a/b.tar.gz").first, "a/b.tar");
  EXPECT_EQ(paths::splitext("a/.bashrc").second, "");
  EXPECT_EQ(paths::normpath(""), ".");
  // Exactly two leading slashes are kept, a case POSIX sets apart; three collapse to one, as the
  // next check shows, where the surplus .. stops at the root.
  EXPECT_EQ(paths::normpath("//a//b/"), "//a/b");
  EXPECT_EQ(paths::normpath("///a/../.."), "/");
  EXPECT_EQ(paths::normpath("../a/./b/.."), "../a");
  EXPECT_EQ(paths::dirname("/a/b/c.yaml"), "/a/b");
  EXPECT_EQ(paths::dirname("/c.yaml"), "/");
  EXPECT_EQ(paths::dirname("c.yaml"), "");
  EXPECT_EQ(paths::join("/a", "/b"), "/b");
  EXPECT_EQ(paths::join("/a/", "b"), "/a/b");
  EXPECT_EQ(paths::basename("x/images/"), "");
}

TEST(GlobSuffix, DirectEntriesCaseSensitiveNoDotFilesSorted) {
  ScratchDir d;
  // Four of the six names must stay out: a.JSON differs in case, .c.json starts with a dot,
  // sub/d.json lies one level down and e.json.bak does not end in the suffix.
  for (const char* n : {"b.json", "A.json", "a.JSON", ".c.json", "sub/d.json", "e.json.bak"}) write_file(d / n, "{}");
  auto got = glob_suffix(d.path, ".json");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], d / "A.json");
  EXPECT_EQ(got[1], d / "b.json");
  EXPECT_TRUE(glob_suffix(d / "missing", ".json").empty());
}

TEST(TextLines, UniversalLineEndsAndHostWhiteSpace) {
  auto lines = text_lines("a\r\nb\rc\n\nd");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(text_lines("x\n"), (std::vector<std::string>{"x"}));
  // The separators include the no-break space U+00A0, the control byte 0x1F and the ideographic
  // space U+3000. The literals are broken up because a hex escape swallows the hex digits after
  // it: \xA0 joined to 1 would be one oversized escape.
  EXPECT_EQ(split_ws(" 0\t0.5\xC2\xA0" "1 \x1f" "2\xE3\x80\x80" "3 "), (std::vector<std::string>{"0", "0.5", "1", "2", "3"}));
}

// The readers' truth rule and text form of JSON values, and obj.get(key).
TEST(JsonValues, TruthTextFormAndLookup) {
  struct Case {
    const char* json;
    bool truthy;
    const char* text;
  };
  // The text matches Python's str(): strings inside a list or object are quoted, a bare string is
  // not, and 2.50 shortens to 2.5. NaN is true because it does not equal zero.
  const Case cases[] = {
      {"null", false, "None"},     {"false", false, "False"},        {"true", true, "True"},
      {"0", false, "0"},           {"0.0", false, "0.0"},            {"12", true, "12"},
      {"1e16", true, "1e+16"},     {"2.50", true, "2.5"},            {"\"\"", false, ""},
      {"\"a b\"", true, "a b"},    {"[]", false, "[]"},              {"[1, \"x\"]", true, "[1, 'x']"},
      {"{}", false, "{}"},         {"{\"k\": null}", true, "{'k': None}"}, {"NaN", true, "nan"},
  };
  for (const auto& c : cases) {
    Value v = json::loads(c.json);
    EXPECT_EQ(v.truthy(), c.truthy) << c.json;
    EXPECT_EQ(pytext::str(v), c.text) << c.json;
  }
  Value doc = json::loads(R"({"a": 1, "n": null})");
  EXPECT_EQ(pytext::str(json_get(doc, "a")), "1");
  EXPECT_TRUE(json_get(doc, "n").is_none());
  EXPECT_TRUE(json_get(doc, "missing").is_none());
  // A list has no keys, so the lookup gives None here too; a caller cannot tell this from a null
  // or a missing key.
  EXPECT_TRUE(json_get(json::loads("[1]"), "a").is_none());
}

// ---- image sizes --------------------------------------------------------------

TEST(ImageSize, EncodedFormats) {
  ScratchDir d;
  for (const char* ext : {"jpg", "png", "bmp", "tif", "webp"}) {
    std::string p = d / (std::string("img.") + ext);
    write_image(p, 37, 21);
    auto s = read_image_size(p);
    ASSERT_TRUE(s.has_value()) << ext;
    EXPECT_EQ(s->first, 37) << ext;
    EXPECT_EQ(s->second, 21) << ext;
  }
}

TEST(ImageSize, HandWrittenHeaders) {
  ScratchDir d;
  // GIF logical screen.
  write_file(d / "a.gif", "GIF89a" + le16(300) + le16(200) + std::string("\x00\x00\x00", 3) + std::string(20, '\0'));
  // Big-endian TIFF whose first directory gives width (SHORT) and length (LONG).
  std::string tiff = "MM" + be16(42) + be32(8) + be16(2) + be16(256) + be16(3) + be32(1) + be16(640) + be16(0) +
                     be16(257) + be16(4) + be32(1) + be32(480) + be32(0);
  // A SHORT fills the first two of an entry's four value bytes, so 640 is followed by two bytes of
  // padding. Reading the field as one LONG would give 640 * 65536.
  write_file(d / "b.tif", tiff);
  // Little-endian BigTIFF.
  std::string big = "II" + le16(43) + le16(8) + le16(0) + le32(16) + le32(0) + le32(2) + le32(0) + le16(256) +
                    le16(16) + le32(1) + le32(0) + le32(70000) + le32(0) + le16(257) + le16(3) + le32(1) + le32(0) +
                    le16(90) + std::string(6, '\0');
  // BigTIFF counts, offsets and values take eight bytes, written here as a low and a high le32.
  // The width 70000 does not fit a 16-bit field, which shows that the wide value is read. The data
  // ends after the second entry, without a next-directory offset.
  write_file(d / "c.tiff", big);
  // Lossless and extended WebP.
  uint32_t bits = (123 - 1) | ((45 - 1) << 14);
  // The low 14 bits hold width minus one (122) and the next 14 hold height minus one (44).
  write_file(d / "d.webp", "RIFF" + le32(30) + "WEBPVP8L" + le32(10) + "\x2f" + le32(bits) + std::string(8, '\0'));
  // Width and height are stored minus one in three little-endian bytes each: ff 03 00 is 1023,
  // giving 1024, and 1f 00 00 is 31, giving 32.
  write_file(d / "e.webp", "RIFF" + le32(30) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
                               std::string{char(0xff), char(0x03), 0} + std::string{char(0x1f), 0, 0} +
                               std::string(8, '\0'));
  // Top-down BMP: a negative height.
  write_file(d / "f.bmp", "BM" + le32(54 + 4) + le32(0) + le32(54) + le32(40) + le32(640) +
                              le32(static_cast<uint32_t>(-480)) + le16(1) + le16(24) + le32(0) + le32(4) +
                              std::string(16, '\0') + std::string(4, '\0'));
  // The BMP height is stored as 4294966816, the unsigned form of -480. It has to be read as signed
  // and its sign dropped to give 480.
  const std::pair<const char*, std::pair<int64_t, int64_t>> want[] = {
      {"a.gif", {300, 200}}, {"b.tif", {640, 480}}, {"c.tiff", {70000, 90}}, {"d.webp", {123, 45}},
      {"e.webp", {1024, 32}}, {"f.bmp", {640, 480}}};
  for (const auto& [name, size] : want) {
    auto s = read_image_size(d / name);
    ASSERT_TRUE(s.has_value()) << name;
    EXPECT_EQ(*s, size) << name;
  }
}

// Every JPEG frame kind gives its frame size; DHT, JPG and DAC segments that
// share the marker range are skipped, as are fill bytes and stand-alone markers.
TEST(ImageSize, JpegFrameMarkers) {
  ScratchDir d;
  // The length field counts its own two bytes but not the marker, so a two-byte body is written
  // with length 4.
  auto seg = [](unsigned marker, const std::string& body) {
    return std::string{char(0xff), char(marker)} + be16(static_cast<unsigned>(body.size() + 2)) + body;
  };
  // The body holds the sample precision, then height before width, then one component. Swapping
  // the two sizes here would make each frame check below fail.
  auto frame = [&](unsigned marker, unsigned w, unsigned h) {
    return seg(marker, std::string(1, char(8)) + be16(h) + be16(w) + std::string("\x01\x01\x11\x00", 4));
  };
  const std::string soi{char(0xff), char(0xd8)};
  const std::string sos = seg(0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6));
  const std::string app0 = seg(0xe0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  // These three markers lie between 0xc0 and 0xcf but carry no frame. Taken for one, the 0xc4 body
  // of 0x01 bytes would give a size of 257x257.
  const std::string tables = seg(0xc4, std::string(20, '\x01')) + seg(0xc8, "xx") + seg(0xcc, "ab");
  int n = 0;
  // The size varies with the marker: 0xc0 gives 292x7 and 0xcf gives 307x22. Widths above 255 need
  // both bytes of the field.
  for (unsigned m : {0xc0u, 0xc1u, 0xc2u, 0xc3u, 0xc5u, 0xc6u, 0xc7u, 0xc9u, 0xcau, 0xcbu, 0xcdu, 0xceu, 0xcfu}) {
    std::string p = d / ("f" + std::to_string(n++) + ".jpg");
    unsigned w = 100 + m, h = 7 + (m & 15);
    // The three extra 0xff bytes are fill before the frame's own 0xff and must not be taken for a
    // marker code.
    write_file(p, soi + app0 + tables + std::string(3, char(0xff)) + frame(m, w, h) + sos);
    auto s = read_image_size(p);
    ASSERT_TRUE(s.has_value()) << std::hex << m;
    EXPECT_EQ(*s, (std::pair<int64_t, int64_t>{w, h})) << std::hex << m;
  }
  // Scan data, end of image or a broken segment before any frame: unreadable.
  write_file(d / "noframe.jpg", soi + app0 + tables + sos + std::string(10, '\0'));
  write_file(d / "eoi.jpg", soi + app0 + std::string{char(0xff), char(0xd9)});
  // The segment claims 11 bytes, but the file ends within the height, after the precision byte and
  // one more.
  write_file(d / "cut.jpg", soi + app0 + std::string{char(0xff), char(0xc3), 0, 11, 8, 0});
  // The frame is complete, yet a width of zero is no usable size and gives no result.
  write_file(d / "zero.jpg", soi + frame(0xc0, 0, 5) + sos);
  for (const char* bad : {"noframe.jpg", "eoi.jpg", "cut.jpg", "zero.jpg"}) {
    EXPECT_FALSE(read_image_size(d / bad).has_value()) << bad;
  }
}

TEST(ImageSize, ExifOrientationIsNotApplied) {
  ScratchDir d;
  std::string p = d / "r.jpg";
  write_image(p, 40, 10);
  std::string bytes = read_file(p);
  // APP1 Exif with Orientation = 6 (rotate 90) right after SOI.
  std::string tiff = "MM" + be16(42) + be32(8) + be16(1) + be16(0x0112) + be16(3) + be32(1) + be16(6) + be16(0) +
                     be32(0);
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string seg = std::string{char(0xff), char(0xe1)} + be16(static_cast<unsigned>(app1.size() + 2)) + app1;
  // The new segment goes in after the two SOI bytes, leaving the rest of the file as it was.
  // Applying the orientation would turn 40x10 into 10x40.
  write_file(p, bytes.substr(0, 2) + seg + bytes.substr(2));
  auto s = read_image_size(p);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::pair<int64_t, int64_t>{40, 10}));
}

TEST(ImageSize, UnreadableFilesGiveNothing) {
  ScratchDir d;
  write_file(d / "text.jpg", "not an image at all");
  write_file(d / "empty.png", "");
  write_file(d / "trunc.tif", "II*\0\x08\0\0\0");
  std::string png_head = "\x89PNG\r\n\x1a\n";
  write_file(d / "short.png", png_head + "\0\0");
  // Larger than the image library's decompression-bomb limit.
  std::string gif = "GIF89a" + le16(65535) + le16(65535) + std::string("\x00\x00\x00", 3) + std::string(20, '\0');
  // The header is built like the readable GIF above; what rules it out is its 65535 * 65535 =
  // 4294836225 pixels.
  write_file(d / "huge.gif", gif);
  for (const char* n : {"text.jpg", "empty.png", "trunc.tif", "short.png", "huge.gif", "missing.png"}) {
    EXPECT_FALSE(read_image_size(d / n).has_value()) << n;
  }
  EXPECT_FALSE(read_image_size(d.path).has_value());
}

}  // namespace
}  // namespace orvane::data
