// The Pascal VOC reader: file search, names, sizes and objects.
#include "common/errors.h"
#include "orvane_engine/orvane_data/readers.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

// Runs the Pascal VOC reader on XML files written to scratch folders and checks which files it
// picks up, how it numbers and names the images, and which sizes and boxes result. The voc() and
// obj() helpers build the XML around the part a case varies, and load_voc turns a load into one
// string of records, labels and skip lines. Where an exception is expected, the tests call
// _load_voc directly with an empty log function.
const DescribedLoad load_voc{_load_voc};

// Size and objects are pasted in as raw XML, so an empty string leaves the element out altogether.
// The filename element is always written; a case without one has to spell out its own document.
std::string voc(const std::string& filename, const std::string& size, const std::string& objects) {
  return "<annotation><folder>VOC2012</folder><filename>" + filename + "</filename>" + size + objects +
         "</annotation>";
}

// The box holds the raw children of bndbox, which lets a case drop or spoil a single corner. Pose
// and difficult are there to show that they change nothing in the result.
std::string obj(const std::string& name, const std::string& box) {
  return "<object><name>" + name + "</name><pose>Left</pose><difficult>1</difficult><bndbox>" + box +
         "</bndbox></object>";
}

TEST(VocReader, DocumentCases) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want;
  };
  const std::string size = "<size><width>640</width><height>480</height><depth>3</depth></size>";
  // The right edge 5 lies left of the left edge 10 on purpose: the reader must not swap corners.
  // The blanks around 40 must not keep it from parsing.
  const std::string box = "<xmin>10</xmin><ymin>20.5</ymin><xmax>5</xmax><ymax> 40 </ymax>";
  // One unusable size value zeroes both, while 640.9 is cut to 640. Of the six objects in the skip
  // case, a missing name, a blank name and a missing bndbox make 3; the empty xmin of e and the
  // nan and inf of n make 2 non-numeric boxes. Object m survives, because an absent corner reads
  // as 0.0 where an empty one is an error.
  const Case cases[] = {
      {"objects, flags ignored, boxes unchanged", voc(" a.jpg ", size, obj(" dog ", box) + obj("cat", box)),
       "img 0 a.jpg 640x480\n  box dog 10.0 20.5 5.0 40.0\n  box cat 10.0 20.5 5.0 40.0\nlabels: [cat] [dog]\n"},
      {"blank filename falls back to the XML name", voc("  ", size, ""), "img 0 000123.jpg 640x480\nlabels:\n"},
      {"no filename", "<annotation><size><width>640.9</width><height>10</height></size></annotation>",
       "img 0 000123.jpg 640x10\nlabels:\n"},
      {"non-numeric size zeroes both", voc("a.jpg", "<size><width>abc</width><height>480</height></size>", ""),
       "img 0 a.jpg 0x0\nlabels:\n"},
      {"infinite size zeroes both", voc("a.jpg", "<size><width>inf</width><height>480</height></size>", ""),
       "img 0 a.jpg 0x0\nlabels:\n"},
      {"NaN size zeroes both", voc("a.jpg", "<size><width>5</width><height>NaN</height></size>", ""),
       "img 0 a.jpg 0x0\nlabels:\n"},
      {"size beyond 64 bits zeroes both", voc("a.jpg", "<size><width>1e19</width><height>4</height></size>", ""),
       "img 0 a.jpg 0x0\nlabels:\n"},
      {"missing and empty size children", voc("a.jpg", "<size><height></height></size>", ""),
       "img 0 a.jpg 0x0\nlabels:\n"},
      {"objects without name or bndbox, non-numeric and missing corners",
       voc("a.jpg", size,
           "<object><bndbox><xmin>1</xmin></bndbox></object>" + obj("  ", box) +
               "<object><name>x</name></object>" + obj("e", "<xmin></xmin><ymin>1</ymin><xmax>2</xmax><ymax>3</ymax>") +
               obj("m", "<xmin>1</xmin><ymin>1</ymin><ymax>3</ymax>") +
               obj("n", "<xmin>1e1</xmin><ymin>nan</ymin><xmax>inf</xmax><ymax>-2</ymax>")),
       "img 0 a.jpg 640x480\n  box m 1.0 1.0 0.0 3.0\nlabels: [m]\n"
       "  ! skipped 2 objects with non-numeric bndbox\n"
       "  ! skipped 3 objects without name/bndbox\n"},
      {"root other than annotation", "<annotations><image/></annotations>",
       "labels:\n  ! skipped 1 non-VOC XML files\n"},
      {"root in a default namespace", "<annotation xmlns=\"http://x\"><filename>a.jpg</filename></annotation>",
       "labels:\n  ! skipped 1 non-VOC XML files\n"},
      {"malformed", "<annotation><filename>a.jpg</annotation>", "labels:\n  ! skipped 1 unparseable XML files\n"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    // The fixed file name is what the cases without a usable filename fall back to, as 000123.jpg.
    write_file(d / "000123.xml", c.xml);
    EXPECT_EQ(load_voc(d / "000123.xml"), c.want) << c.name;
  }
}

TEST(VocReader, FolderSearchIdsAndDuplicates) {
  ScratchDir d;
  write_file(d / "Annotations/b.xml", voc("same.jpg", "", ""));
  write_file(d / "Annotations/a.xml", voc("same.jpg", "", ""));
  write_file(d / "Annotations/a2.xml", "<annotation>");
  write_file(d / "Annotations/c.xml", voc("c.jpg", "", ""));
  write_file(d / "Annotations/D.XML", voc("upper.jpg", "", ""));
  write_file(d / "Annotations/.h.xml", voc("hidden.jpg", "", ""));
  write_file(d / "top.xml", voc("top.jpg", "", ""));
  // Files are taken in name order: a, a2, b, c. The broken a2.xml still uses up number 1, so b.xml
  // becomes image 2, and two files naming same.jpg stay two images. D.XML, the hidden file and
  // top.xml beside Annotations/ are passed over without a skip line.
  EXPECT_EQ(load_voc(d.path),
            "img 0 same.jpg 0x0\nimg 2 same.jpg 0x0\nimg 3 c.jpg 0x0\nlabels:\n"
            "  ! skipped 1 unparseable XML files\n");

  // Without Annotations/, the top level only.
  ScratchDir e;
  write_file(e / "top.xml", voc("top.jpg", "", ""));
  write_file(e / "sub/deep.xml", voc("deep.jpg", "", ""));
  EXPECT_EQ(load_voc(e.path), "img 0 top.jpg 0x0\nlabels:\n");

  ScratchDir empty;
  write_file(empty / "sub/deep.xml", voc("deep.jpg", "", ""));
  try {
    _load_voc(empty.path, "", {});
    FAIL() << "no error";
  } catch (const ValueError& err) {
    EXPECT_EQ(std::string(err.what()), "Pascal VOC: no .xml files found under " + empty.path);
  }
  EXPECT_THROW(_load_voc(empty / "missing", "", {}), ValueError);

  // A folder named like an annotation file cannot be read.
  ScratchDir f;
  // The name matches the search, so the load ends with an error instead of counting one more
  // unparseable file.
  std::filesystem::create_directories(f / "x.xml");
  EXPECT_THROW(_load_voc(f.path, "", {}), IsADirectoryError);
}

TEST(VocReader, MissingSizeComesFromTheImageFile) {
  ScratchDir d;
  write_image(d / "imgs/a.png", 30, 20);
  write_file(d / "ann/1.xml", voc("a.png", "<size><width>abc</width><height>480</height></size>", ""));
  write_file(d / "ann/2.xml", voc("a.png", "<size><width>0</width><height>480</height></size>", ""));
  write_file(d / "ann/3.xml", voc("missing.png", "<size><width>-5</width><height>480</height></size>", ""));
  write_file(d / "ann/4.xml", voc("a.png", "<size><width>7</width><height>8</height></size>", ""));
  // A size with a zero or unreadable value is replaced as a whole by that of the image, 30x20,
  // even where the height 480 was good. Without an image file the declared -5x480 stays, and a
  // usable 7x8 is kept although the image differs.
  EXPECT_EQ(load_voc(d / "ann", d / "imgs"),
            "img 0 a.png 30x20\nimg 1 a.png 30x20\nimg 2 missing.png -5x480\nimg 3 a.png 7x8\nlabels:\n");
}

}  // namespace
}  // namespace orvane::data
