// The YOLO dataset reader: description files, class names, image discovery,
// label-file lookup and the label line rules.
#include "common/errors.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

const DescribedLoad load_yolo{_load_yolo};

std::string error_of(const std::string& path) {
  try {
    _load_yolo(path, "", {});
  } catch (const ValueError& e) {
    return e.what();
  }
  return "no ValueError";
}

TEST(YoloReader, LabelLineRules) {
  ScratchDir d;
  write_file(d / "data.yaml", "names: [cat, dog]\ntrain: images/train\n");
  write_image(d / "images/train/a.png", 100, 50);
  const char* lines[] = {
      "0 0.5 0.5 0.2 0.4",             // box
      "1 0.1 0.1 0.9 0.1 0.5 0.9",     // polygon
      "1.0 1.005 0.5 0.2 0.2",         // class 1.0 is 1; cx clamped to 1.0
      "-0.5 -0.01 0.5 0.2 0.2",        // class truncates to 0; -0.01 is within the tolerance
      "0 0.95 0.5 0.2 0.2",            // corners may leave the image
      "0 1.02 0.5 0.2 0.2",            // out of range
      "0 -0.02 0.5 0.2 0.2",           // out of range
      "0 nan 0.5 0.2 0.2",             // nan is no coordinate
      "x 0.5 0.5 0.2 0.2",             // unparseable
      "inf 0.5 0.5 0.2 0.2",           // class not finite
      "0 abc 0.5 0.2 0.2",             // unparseable
      "2 0.5 0.5 0.2 0.2",             // unknown class
      "9 0.5 0.5",                     // unknown class wins over layout
      "0 0.5 0.5",                     // 2 coordinates
      "0 0.1 0.2 0.3 0.4 0.5",         // 5 coordinates
      "   ",                           // blank: ignored
      "0\t0.5  0.5 0.2\t0.4",          // any white space separates
  };
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  write_file(d / "labels/train/a.txt", text);
  EXPECT_EQ(load_yolo(d.path, d / "images"),
            "img 0 train/a.png 100x50\n"
            "  box cat 40.0 15.0 60.0 35.0\n"
            "  box dog 90.0 20.0 110.00000000000001 30.0\n"
            "  box cat -10.0 20.0 10.0 30.0\n"
            "  box cat 85.0 20.0 105.0 30.0\n"
            "  box cat 40.0 15.0 60.0 35.0\n"
            "  polygon dog (10.0,5.0) (90.0,5.0) (50.0,45.0)\n"
            "labels: [cat] [dog]\n"
            "  ! skipped 2 label lines with out-of-range (non-normalized?) coordinates\n"
            "  ! skipped 2 label lines with unknown class id\n"
            "  ! skipped 2 label lines with unsupported layout (YOLO pose?)\n"
            "  ! skipped 4 unparseable label lines\n");
}

TEST(YoloReader, PoseDatasetsKeepOnlyBoxes) {
  ScratchDir d;
  write_file(d / "data.yaml", "kpt_shape: [17, 3]\nnames: {0: person}\n");
  write_image(d / "images/a.png", 10, 10);
  write_file(d / "labels/a.txt", "0 0.5 0.5 1 1\n0 0.1 0.1 0.2 0.2 0.3 0.3\n0 0.5 0.5 0.5\n");
  EXPECT_EQ(load_yolo(d.path), "img 0 " + d / "images/a.png" +
                                " 10x10\n  box person 0.0 0.0 10.0 10.0\nlabels: [person]\n"
                                "  ! skipped 2 label lines with unsupported layout (YOLO pose)\n");
}

TEST(YoloReader, ClassNames) {
  struct Case {
    const char* yaml;
    const char* classes;  // classes.txt at the root, or nullptr
    const char* want;     // labels of lines "0", "1", "2" as loaded
  };
  const Case cases[] = {
      {"names: [cat, dog]\n", nullptr, "labels: [cat] [dog]\n"},
      {"names: {0: a, '2': b}\n", nullptr, "labels: [a] [b]\n"},
      {"names: [yes, no, 'on']\n", nullptr, "labels: [False] [True] [on]\n"},
      {"names: [1.5, ~, 0x1F]\n", nullptr, "labels: [1.5] [31] [None]\n"},
      {"names: []\n", "cat\n\ndog\n", "labels: [cat] [dog]\n"},
      {"nc: 3\n", "  a  \r\nb\n", "labels: [a] [b]\n"},
      {"", "x\n", "labels: [x]\n"},
  };
  for (const auto& c : cases) {
    ScratchDir d;
    write_file(d / "data.yaml", c.yaml);
    if (c.classes != nullptr) write_file(d / "classes.txt", c.classes);
    write_image(d / "images/a.png", 10, 10);
    write_file(d / "labels/a.txt", "0 0.5 0.5 1 1\n1 0.5 0.5 1 1\n2 0.5 0.5 1 1\n");
    std::string got = load_yolo(d.path);
    std::string labels = got.substr(got.find("labels:"));
    labels = labels.substr(0, labels.find('\n') + 1);
    EXPECT_EQ(labels, c.want) << c.yaml;
  }
}

TEST(YoloReader, ClassNameErrors) {
  ScratchDir d;
  write_file(d / "cfg/data.yaml", "names: {0: a, a: b}\n");
  EXPECT_EQ(error_of(d / "cfg/data.yaml"), "YOLO dataset: non-integer class id in 'names' of " + d / "cfg/data.yaml");
  EXPECT_EQ(error_of(d / "cfg"), "YOLO dataset: non-integer class id in 'names' of " + d / "cfg/data.yaml");

  // Only the first classes.txt found is read, even when it names nothing.
  ScratchDir e;
  write_file(e / "data.yaml", "path: base\n");
  write_file(e / "classes.txt", "\n  \n");
  write_file(e / "base/classes.txt", "cat\n");
  write_image(e / "base/images/a.png", 4, 4);
  EXPECT_EQ(error_of(e.path),
            "YOLO dataset: no class names found \u2014 need 'names' in data.yaml or a classes.txt.");

  ScratchDir f;
  std::filesystem::create_directories(f / "images");
  std::filesystem::create_directories(f / "labels");
  EXPECT_EQ(error_of(f.path),
            "YOLO dataset: no class names found \u2014 need 'names' in data.yaml or a classes.txt.");
}

TEST(YoloReader, DescriptionFileAndPaths) {
  ScratchDir d;
  EXPECT_EQ(error_of(d / "missing"), "YOLO dataset path not found: " + d / "missing");
  write_file(d / "list.txt", "a.png\n");
  EXPECT_EQ(error_of(d / "list.txt"),
            "YOLO: cannot read " + d / "list.txt" + " as a YOLO dataset: name its .yaml description or its folder");

  // "path" is relative to the description file; sources relative to it.
  write_file(d / "cfg/SET.YML", "path: ../ds\ntrain: images/train\nval: ''\ntest: [images/train, lists/t.txt]\nnames: [a]\n");
  write_image(d / "ds/images/train/1.png", 8, 4);
  write_image(d / "ds/img/2.png", 8, 4);
  write_file(d / "ds/lists/t.txt", "img/2.png\n\n  img/missing.png  \nnotes.pdf\n" + d / "ds/images/train/1.png" + "\n");
  write_file(d / "ds/labels/train/1.txt", "0 0.5 0.5 1 1\n");
  write_file(d / "ds/img/2.txt", "0 0.5 0.5 0.5 0.5\n");
  EXPECT_EQ(load_yolo(d / "cfg/SET.YML", d / "ds"),
            "img 0 images/train/1.png 8x4\n  box a 0.0 0.0 8.0 4.0\n"
            "img 1 img/2.png 8x4\n  box a 2.0 1.0 6.0 3.0\n"
            "labels: [a]\n"
            "  ! skipped 1 unreadable images\n");

  // data.yml wins over dataset.yaml.
  ScratchDir e;
  write_file(e / "data.yml", "names: [from_yml]\n");
  write_file(e / "dataset.yaml", "names: [from_dataset]\n");
  write_image(e / "images/a.png", 2, 2);
  write_file(e / "labels/a.txt", "0 0.5 0.5 1 1\n");
  EXPECT_NE(load_yolo(e.path).find("[from_yml]"), std::string::npos);
}

// The export services' layout: data.yaml beside train/ valid/ test/, its
// entries written "../<split>/images". An entry that names no folder is read
// beside the yaml, with a note; one that names a folder is read as named.
TEST(YoloReader, ParentEntriesThatNameNoFolderAreReadBesideTheYaml) {
  ScratchDir d;
  const std::string ds = d / "export";
  write_file(ds + "/data.yaml",
             "train: ../train/images\nval: ../valid/images\ntest: ../test/images\n\nnc: 2\nnames: ['car', 'person']\n");
  for (const char* split : {"train", "valid", "test"}) {
    write_image(ds + "/" + split + "/images/" + split + ".png", 8, 4);
    write_file(ds + "/" + split + "/labels/" + split + ".txt", "1 0.5 0.5 0.5 0.5\n");
  }
  auto note = [&](const std::string& key, const std::string& split) {
    return "  NOTE: " + key + ": '../" + split + "/images' in " + ds + "/data.yaml names no folder (" + d / split +
           "/images); reading " + ds + "/" + split + "/images beside it instead, as other YOLO trainers do\n";
  };
  const std::string records = "img 0 test/images/test.png 8x4\n  box person 2.0 1.0 6.0 3.0\n"
                              "img 1 train/images/train.png 8x4\n  box person 2.0 1.0 6.0 3.0\n"
                              "img 2 valid/images/valid.png 8x4\n  box person 2.0 1.0 6.0 3.0\n"
                              "labels: [person]\n";
  EXPECT_EQ(load_yolo(ds + "/data.yaml", ds), records + note("train", "train") + note("val", "valid") +
                                                  note("test", "test"));
  // The folder named as the dataset's folder reads the same.
  EXPECT_EQ(load_yolo(ds, ds), records + note("train", "train") + note("val", "valid") + note("test", "test"));

  // An entry that names a folder is read there, as before.
  write_image(d / "train/images/outer.png", 8, 4);
  write_file(d / "train/labels/outer.txt", "0 0.5 0.5 1 1\n");
  EXPECT_EQ(load_yolo(ds + "/data.yaml", d.path),
            "img 0 export/test/images/test.png 8x4\n  box person 2.0 1.0 6.0 3.0\n"
            "img 1 export/valid/images/valid.png 8x4\n  box person 2.0 1.0 6.0 3.0\n"
            "img 2 train/images/outer.png 8x4\n  box car 0.0 0.0 8.0 4.0\n"
            "labels: [car] [person]\n" +
                note("val", "valid") + note("test", "test"));
}

// The fallback reaches nothing a yaml could not name itself: only a folder
// inside the yaml's own folder, and only for an entry that names nothing.
TEST(YoloReader, ParentEntriesReachNoFurtherThanTheYamlsFolder) {
  ScratchDir d;
  const std::string ds = d / "a/export";
  write_image(d / "a/outside/images/o.png", 8, 4);  // "../outside/images" beside the yaml's parent
  write_file(d / "a/outside/labels/o.txt", "0 0.5 0.5 1 1\n");
  write_file(ds + "/images", "a file, not a folder\n");
  struct Case {
    std::string entry;
    std::string missing;  // the source the reader reports, below d ("": none)
  };
  const Case cases[] = {
      {"../../outside/images", "outside/images"},  // beside the yaml: ../outside/images, outside its folder
      {"..//" + d / "a/outside/images", "a" + d / "a/outside/images"},  // beside the yaml: an absolute path
      {"../images", "a/images"},                  // beside the yaml: a file
      {"../", ""},                                // the yaml's parent exists: read as named
      {"../nothing/images", "a/nothing/images"},  // nothing beside the yaml either
  };
  for (const auto& c : cases) {
    write_file(ds + "/data.yaml", "names: [a]\ntrain: '" + c.entry + "'\n");
    LogCapture log;
    try {
      const CanonicalDataset got = _load_yolo(ds + "/data.yaml", "", log.fn());
      EXPECT_EQ(c.missing, "") << c.entry;
      EXPECT_EQ(got.images.size(), 1u) << c.entry;  // the walk of a/ finds o.png
    } catch (const ValueError& e) {
      ASSERT_NE(c.missing, "") << c.entry << ": " << e.what();
      EXPECT_EQ(log.lines, (std::vector<std::string>{"  ! YOLO split path not found, skipped: " + d / c.missing}))
          << c.entry;
    }
  }
}

TEST(YoloReader, SourcesThatAreNeitherFolderNorList) {
  ScratchDir d;
  // Named twice, reported once.
  write_file(d / "data.yaml", "names: [a]\ntrain: one.png\nval: [one.png]\n");
  write_image(d / "one.png", 2, 2);
  LogCapture log;
  try {
    _load_yolo(d.path, "", log.fn());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "YOLO dataset: no images found under ['" + d / "one.png" + "', '" + d / "one.png" + "']");
  }
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "  ! YOLO split path not found, skipped: " + d / "one.png");
}

TEST(YoloReader, LabelLookup) {
  ScratchDir d;
  struct Case {
    const char* image;
    const char* label;  // the label file that exists
    bool flat;
    bool found;
  };
  const Case cases[] = {
      {"d1/images/train/a.jpg", "d1/labels/train/a.txt", false, true},
      {"d2/images/set/images/a.jpg", "d2/images/set/labels/a.txt", false, true},
      {"d3/images/set/images/a.jpg", "d3/labels/set/images/a.txt", false, false},  // rightmost swap only
      {"d4/x/a.jpg", "d4/x/a.txt", false, true},
      {"d5/x/images.jpg", "d5/x/labels.txt", false, true},
      {"d6/pics/a.jpg", "d6/labels/a.txt", true, true},
      {"d7/pics/a.jpg", "d7/labels/a.txt", false, false},
  };
  for (const auto& c : cases) {
    write_file(d / c.label, "");
    std::string root = d / std::string(c.image).substr(0, 2);
    auto got = _yolo_label_path(d / c.image, {root}, c.flat);
    EXPECT_EQ(got.has_value(), c.found) << c.image;
    if (got && c.found) {
      EXPECT_EQ(*got, d / c.label) << c.image;
    }
  }
}

TEST(YoloReader, ImagesUnreadableUnlabelledAndSharedStems) {
  ScratchDir d;
  write_file(d / "classes.txt", "a\n");
  write_image(d / "pics/a.png", 4, 4);
  write_file(d / "pics/b.png", "not an image");
  write_image(d / "pics/c.png", 4, 4);
  write_image(d / "pics/sub/a.jpg", 4, 4);  // shares the stem of pics/a.png
  write_image(d / "pics/e.webp", 4, 4);
  write_file(d / "pics/f.gif", "GIF89a");    // not an image extension of the reader
  write_file(d / "labels/a.txt", "0 0.5 0.5 1 1\n");
  write_file(d / "labels/c.txt", "0 0.5 0.5 1 1\n");
  write_file(d / "pics/e.txt", "");
  EXPECT_EQ(load_yolo(d.path, d.path),
            "img 0 pics/a.png 4x4\n"
            "img 2 pics/c.png 4x4\n  box a 0.0 0.0 4.0 4.0\n"
            "img 3 pics/e.webp 4x4\n"
            "img 4 pics/sub/a.jpg 4x4\n"
            "labels: [a]\n"
            "  ! skipped 2 images without a label file\n"
            "  ! skipped 1 unreadable images\n");
}

TEST(YoloReader, MalformedDescriptionFileEndsTheLoad) {
  ScratchDir d;
  write_file(d / "data.yaml", "names: [a\n");
  EXPECT_THROW(_load_yolo(d.path, "", {}), ValueError);
  ScratchDir e;
  write_file(e / "data.yaml", "- a\n- b\n");
  EXPECT_THROW(_load_yolo(e.path, "", {}), ValueError);
}

}  // namespace
}  // namespace orvane::data
