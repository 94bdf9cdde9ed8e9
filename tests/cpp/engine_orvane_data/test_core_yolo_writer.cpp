// The YOLO dataset writer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/splits.h"
#include "test_core_util.h"

namespace orvane::data {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

ImageRecord image(const std::string& name, int64_t w, int64_t h) {
  ImageRecord r;
  r.name = name;
  r.width = w;
  r.height = h;
  return r;
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CoreYoloWriter, FlatNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"images/train/a.jpg", "images_train_a.jpg"}, {"/data/x/a.jpg", "data_x_a.jpg"},
      {"C:\\data\\a.jpg", "C_data_a.jpg"},          {"a.jpg", "a.jpg"},
      {"//a//b/", "a__b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_flat_name(in), want) << in;
}

TEST(CoreYoloWriter, BoxLinesClampedAndDropped) {
  ScratchDir d;
  write_file(d / "imgs/one.jpg", "JPEGDATA");
  auto r = image("one.jpg", 200, 100);
  r.bboxes = {{"car", 50, 25, 150, 75},       // centre box
              {"car", 150, 0, 250, 100},      // past the right edge: cut
              {"car", 300, 0, 400, 50},       // wholly outside: dropped
              {"unknown", 0, 0, 10, 10},      // label not listed: dropped
              {"person", 10, 10, 10, 20}};    // no width: dropped
  Capture cap;
  std::string yaml = xml_to_yolo({r}, "bbox", {"car", "person"}, d / "imgs", d / "out", 0.2, 42);
  EXPECT_EQ(yaml, d / "out/dataset.yaml");
  // A single record goes to validation.
  EXPECT_TRUE(listing(d / "out/train/images").empty());
  EXPECT_EQ(listing(d / "out/val/images"), std::vector<std::string>{"one.jpg"});
  EXPECT_EQ(read_file(d / "out/val/labels/one.txt"),
            "0 0.500000 0.500000 0.500000 0.500000\n0 0.875000 0.500000 0.250000 1.000000");
  EXPECT_EQ(read_file(d / "out/val/images/one.jpg"), "JPEGDATA");
  EXPECT_EQ(read_file(yaml), "path : \"" + (d / "out") +
                                 "\"\ntrain: train/images\nval  : val/images\n\nnc   : 2\nnames: [\"car\", \"person\"]\n");
  EXPECT_EQ(cap.out, "    YOLO dataset written -> " + (d / "out") +
                         "\n    Train images : 0\n    Val images   : 1\n    Classes (2): ['car', 'person']\n"
                         "    dataset.yaml : " + yaml + "\n");
}

TEST(CoreYoloWriter, PolygonsNamesSizesAndRerun) {
  ScratchDir d;
  write_file(d / "imgs/a/x.jpg", "A");
  write_file(d / "imgs/b/x.jpg", "B");
  write_file(d / "imgs/x.jpg", "X");
  write_file(d / "imgs/x.png", "P");
  auto poly = [](const char* label) { return PolygonEntry{label, {{-5, 0}, {105, 50}, {50, 100}}}; };
  std::vector<ImageRecord> images;
  for (const char* n : {"a/x.jpg", "b/x.jpg", "x.jpg", "x.jpg", "x.png", "gone.jpg", "zero.jpg"}) {
    images.push_back(image(n, std::string(n) == "zero.jpg" ? 0 : 100, 100));
    images.back().polygons.push_back(poly("p"));
  }
  images.push_back(image("nopoly.jpg", 100, 100));  // no entry of the type: ignored entirely
  images.back().bboxes.push_back({"p", 0, 0, 1, 1});
  images.push_back(image("bad_only.jpg", 100, 100));  // all entries dropped: empty label file
  images.back().polygons.push_back({"p", {{0, 0}, {1, 1}}});
  images.back().polygons.push_back(poly("other"));

  // Put every record on one side by the ratio, so names are judged together.
  Capture cap;
  std::string yaml = xml_to_yolo(images, "polygon", {"p"}, d / "imgs", d / "out", 2.0, 42);
  // The repair moves one name to training; the rest stays in validation.
  std::vector<std::string> names;
  for (auto& r : images) if (!r.polygons.empty()) names.push_back(r.name);
  auto idx = split_indices(names, 2.0, 42);
  EXPECT_EQ(idx.train.size(), 1u);
  EXPECT_NE(cap.out.find("    Val images   : " + std::to_string(idx.val.size()) + "\n"), std::string::npos);

  auto all_images = listing(d / "out/val/images");
  auto t = listing(d / "out/train/images");
  all_images.insert(all_images.end(), t.begin(), t.end());
  std::sort(all_images.begin(), all_images.end());
  // Unique stems per part; a missing source gives a label file only; width 0 gives nothing.
  auto all_labels = listing(d / "out/val/labels");
  auto tl = listing(d / "out/train/labels");
  all_labels.insert(all_labels.end(), tl.begin(), tl.end());
  EXPECT_EQ(all_labels.size(), 7u);  // 8 records with polygons, minus the width-0 one
  EXPECT_EQ(std::count(all_labels.begin(), all_labels.end(), "zero.txt"), 0);
  EXPECT_EQ(std::count(all_images.begin(), all_images.end(), "gone.jpg"), 0);
  EXPECT_EQ(std::count(all_labels.begin(), all_labels.end(), "gone.txt"), 1);
  EXPECT_EQ(std::count(all_images.begin(), all_images.end(), "a_x.jpg"), 1);
  EXPECT_EQ(std::count(all_images.begin(), all_images.end(), "b_x.jpg"), 1);

  std::string where = fs::exists(d / "out/val/labels/a_x.txt") ? "val" : "train";
  EXPECT_EQ(read_file(d / ("out/" + where + "/labels/a_x.txt")), "0 0.000000 0.000000 1.000000 0.500000 0.500000 1.000000");
  where = fs::exists(d / "out/val/labels/bad_only.txt") ? "val" : "train";
  EXPECT_EQ(read_file(d / ("out/" + where + "/labels/bad_only.txt")), "");

  // Rerun with fewer records: files of the first run are gone, other files stay.
  write_file(d / "out/keep.txt", "k");
  xml_to_yolo({images[0], images[1]}, "polygon", {"p"}, d / "imgs", d / "out", 0.2, 42);
  auto v = listing(d / "out/val/images");
  auto tr = listing(d / "out/train/images");
  EXPECT_EQ(v.size() + tr.size(), 2u);
  EXPECT_EQ(read_file(d / "out/keep.txt"), "k");
}

TEST(CoreYoloWriter, SameStemInOnePart) {
  ScratchDir d;
  write_file(d / "imgs/x.jpg", "X");
  write_file(d / "imgs/x.png", "P");
  std::vector<ImageRecord> images = {image("x.jpg", 10, 10), image("x.jpg", 10, 10), image("x.png", 10, 10)};
  for (auto& r : images) r.bboxes.push_back({"c", 0, 0, 5, 5});
  Capture cap;
  // All three in validation by the ratio; the repair moves one name (both x.jpg) or x.png.
  xml_to_yolo(images, "bbox", {"c"}, d / "imgs", d / "out", 2.0, 42);
  auto v = listing(d / "out/val/labels");
  auto t = listing(d / "out/train/labels");
  EXPECT_EQ(v.size() + t.size(), 3u);
  if (t.size() == 2) {
    EXPECT_EQ(t, (std::vector<std::string>{"x.txt", "x_1.txt"}));
    EXPECT_EQ(listing(d / "out/train/images"), (std::vector<std::string>{"x.jpg", "x_1.jpg"}));
  } else {
    EXPECT_EQ(listing(d / "out/val/images"), (std::vector<std::string>{"x.jpg", "x_1.jpg"}));
  }
}

TEST(CoreYoloWriter, NoRecordsAndCopiedModes) {
  ScratchDir d;
  Capture cap;
  xml_to_yolo({image("a.jpg", 1, 1)}, "bbox", {}, "", d / "out");
  for (const char* p : {"train/images", "train/labels", "val/images", "val/labels"}) {
    EXPECT_TRUE(fs::is_directory(d / ("out/" + std::string(p))));
    EXPECT_TRUE(listing(d / ("out/" + std::string(p))).empty());
  }
  EXPECT_NE(cap.out.find("    Train images : 0\n    Val images   : 0\n    Classes (0): []\n"), std::string::npos);
  EXPECT_THROW(xml_to_yolo({}, "keypoint", {}, "", d / "out"), ValueError);

  // Absolute names stand alone; the copy keeps the permission bits.
  write_file(d / "src/p.jpg", "P");
  ::chmod((d / "src/p.jpg").c_str(), 0640);
  auto r = image(d / "src/p.jpg", 10, 10);
  r.bboxes.push_back({"c", 0, 0, 5, 5});
  xml_to_yolo({r}, "bbox", {"c"}, "/elsewhere", d / "out2");
  std::string flat = _flat_name(d / "src/p.jpg");
  struct stat st {};
  ASSERT_EQ(::stat((d / ("out2/val/images/" + flat)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // An image that is no regular file is refused, never waited on or read
  // without end.
  ASSERT_EQ(::mkfifo((d / "src/fifo.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", d / "src/zero.jpg");
  for (const char* name : {"fifo.jpg", "zero.jpg"}) {
    auto special = image(d / ("src/" + std::string(name)), 10, 10);
    special.bboxes.push_back({"c", 0, 0, 5, 5});
    try {
      xml_to_yolo({special}, "bbox", {"c"}, "", d / "out3");
      ADD_FAILURE() << name << " was copied";
    } catch (const OSError& e) {
      EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos) << e.what();
    }
  }
}

// The folders the writer empties are reached from the run folder one name at
// a time: a link at any step (to the user's own images, say) is refused
// before anything is removed, wherever it leads; a link inside a folder
// emptied is removed as a link, never followed.
TEST(CoreYoloWriter, ALinkOnTheWayToAnEmptiedFolderIsRefusedBeforeAnythingGoes) {
  const char* const steps[] = {"data", "data/yolo_bbox", "data/yolo_bbox/train", "data/yolo_bbox/train/images",
                               "data/yolo_bbox/val/labels"};
  auto r = image("one.jpg", 20, 10);
  r.bboxes = {{"car", 1, 1, 5, 5}};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    ScratchDir d;
    write_file(d / "imgs/one.jpg", "JPEG");
    // The user's folder the link leads to, with what the run would empty
    // were it followed, and an earlier run's file in a folder of the run.
    for (const char* rel : {"images/a.png", "train/images/b.png", "yolo_bbox/train/images/c.png",
                            "yolo_bbox/val/labels/d.txt", "labels/e.txt"}) {
      write_file(d / ("user/" + std::string(rel)), rel);
    }
    write_file(d / "run/data/yolo_bbox/val/images/earlier.jpg", "earlier");
    fs::create_directories(fs::path(d / ("run/" + std::string(step))).parent_path());
    fs::remove_all(d / ("run/" + std::string(step)));
    fs::create_directory_symlink(d / "user", d / ("run/" + std::string(step)));
    const auto user_before = listing(d / "user");
    Capture cap;
    try {
      xml_to_yolo({r}, "bbox", {"car"}, d / "imgs", d / "run/data/yolo_bbox", 0.2, 42, nullptr, d / "run");
      ADD_FAILURE() << "not refused";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("refusing to empty '" + (d / "run/data/yolo_bbox/"), 0), 0u) << what;
      EXPECT_NE(what.find("'" + (d / ("run/" + std::string(step))) + "' is a symbolic link"), std::string::npos)
          << what;
    }
    for (const char* rel : {"images/a.png", "train/images/b.png", "yolo_bbox/train/images/c.png",
                            "yolo_bbox/val/labels/d.txt", "labels/e.txt"}) {
      EXPECT_EQ(read_file(d / ("user/" + std::string(rel))), rel);
    }
    EXPECT_EQ(listing(d / "user"), user_before);
    if (fs::is_directory(fs::symlink_status(d / "run/data/yolo_bbox/val/images"))) {
      EXPECT_EQ(read_file(d / "run/data/yolo_bbox/val/images/earlier.jpg"), "earlier");
    }
  }
  // Inside a folder emptied, a link is removed as the link it is.
  ScratchDir d;
  write_file(d / "imgs/one.jpg", "JPEG");
  write_file(d / "user/keep.png", "kept");
  fs::create_directories(d / "run/data/yolo_bbox/train/images");
  fs::create_directory_symlink(d / "user", d / "run/data/yolo_bbox/train/images/linked");
  fs::create_symlink(d / "user/keep.png", d / "run/data/yolo_bbox/train/images/keep.png");
  Capture cap;
  xml_to_yolo({r}, "bbox", {"car"}, d / "imgs", d / "run/data/yolo_bbox", 0.2, 42, nullptr, d / "run");
  EXPECT_TRUE(listing(d / "run/data/yolo_bbox/train/images").empty());
  EXPECT_EQ(read_file(d / "user/keep.png"), "kept");
}

}  // namespace
}  // namespace orvane::data
