// Dataset folders and files that are not regular files: a FIFO (which no one
// writes to) and a link to an endless device. Detection and every reader end
// at once: such an entry of a folder is passed over (the readers of many
// files count it), a file named directly is refused, an image of that kind
// is unreadable. Each load runs in a child that an alarm ends, so a read that
// waits shows as "<killed by signal 14>" instead of stalling the run.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/errors.h"
#include "in_child.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "readers_test_util.h"

// A namespace of its own: the test files are built together in one unit.
namespace orvane::data::non_regular_files_cases {
namespace {

using namespace testing;

const char* const kVoc =
    "<annotation><filename>b.jpg</filename><size><width>8</width><height>6</height></size>"
    "<object><name>car</name><bndbox><xmin>1</xmin><ymin>1</ymin><xmax>4</xmax><ymax>3</ymax></bndbox></object>"
    "</annotation>";
const char* const kCvat =
    "<annotations><image id=\"0\" name=\"b.jpg\" width=\"8\" height=\"6\">"
    "<box label=\"car\" xtl=\"1\" ytl=\"1\" xbr=\"4\" ybr=\"3\"/></image></annotations>";
const char* const kLabelme =
    R"({"shapes": [{"label": "car", "points": [[1, 1], [4, 3]], "shape_type": "rectangle"}],)"
    R"( "imagePath": "b.jpg", "imageWidth": 8, "imageHeight": 6})";
const char* const kCoco =
    R"({"images": [{"id": 1, "file_name": "b.jpg", "width": 8, "height": 6}],)"
    R"( "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 1, 3, 2]}],)"
    R"( "categories": [{"id": 1, "name": "car"}]})";

// The one record each of the files above gives, and its label.
const std::string kRecord = " b.jpg 8x6\n  box car 1.0 1.0 4.0 3.0\nlabels: [car]\n";
const std::string kSkipped = "  ! skipped 1 files that are not regular files\n";

void make_fifo(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

void link_to_zero(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink("/dev/zero", path);
}

void make_socket(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(s);  // the socket file stays
}

// `text` with every occurrence of `dir` written as "{}".
std::string with_placeholder(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "{}");
  return text;
}

// The typed error of `fn` as "Kind: message", or what `fn` returns; run in a
// bounded child.
std::string outcome(const ScratchDir& d, const std::function<std::string()>& fn) {
  return with_placeholder(test_child::in_child([&] {
                            try {
                              return fn();
                            } catch (const Error& e) {
                              return std::string(e.kind()) + ": " + e.what();
                            }
                          }),
                          d.path);
}

// A whole load as describe() writes it, its log included.
std::string load(const std::string& path, const std::string& fmt, const std::string& img_dir = "") {
  LogCapture log;
  CanonicalDataset ds = load_dataset(path, img_dir, fmt, log.fn());
  return describe(ds, log.lines);
}

struct Case {
  const char* what;
  std::function<void(const ScratchDir&)> make;
  std::string path;  // in the scratch folder
  std::string fmt;   // "" detects the format and gives its name alone
  std::string want;  // {} stands for the scratch folder
};

void run(const Case& c) {
  ScratchDir d;
  c.make(d);
  const std::string got = outcome(d, [&] { return c.fmt.empty() ? detect_format(d / c.path) : load(d / c.path, c.fmt); });
  EXPECT_EQ(got, c.want) << c.what;
}

TEST(NonRegularFiles, DetectionPassesOverWhatIsNotARegularFile) {
  const std::string unrecognized = "ValueError: Unrecognized dataset directory: {}/ds\nExpected a YOLO layout "
                                   "(data.yaml, or images/ + labels/), a folder of Pascal VOC XMLs, or a folder of "
                                   "LabelMe JSONs.";
  const Case cases[] = {
      {"a link to /dev/zero before a VOC file",
       [](const ScratchDir& d) {
         link_to_zero(d / "ds/a.xml");
         write_file(d / "ds/b.xml", kVoc);
       },
       "ds", "", "voc"},
      {"a FIFO before a CVAT file",
       [](const ScratchDir& d) {
         make_fifo(d / "ds/a.xml");
         write_file(d / "ds/b.xml", kCvat);
       },
       "ds", "", "cvat"},
      {"a FIFO before a LabelMe file",
       [](const ScratchDir& d) {
         make_fifo(d / "ds/a.json");
         write_file(d / "ds/b.json", kLabelme);
       },
       "ds", "", "labelme"},
      {"a link to /dev/zero before a COCO file",
       [](const ScratchDir& d) {
         link_to_zero(d / "ds/a.json");
         write_file(d / "ds/b.json", kCoco);
       },
       "ds", "", "coco"},
      {"a link to /dev/zero alone", [](const ScratchDir& d) { link_to_zero(d / "ds/a.xml"); }, "ds", "", unrecognized},
      {"a FIFO alone", [](const ScratchDir& d) { make_fifo(d / "ds/a.json"); }, "ds", "", unrecognized},
      {"a socket alone", [](const ScratchDir& d) { make_socket(d / "ds/a.json"); }, "ds", "", unrecognized},
      {"a FIFO named directly", [](const ScratchDir& d) { make_fifo(d / "a.json"); }, "a.json", "",
       "FileNotFoundError: Dataset path not found: {}/a.json"},
      {"a link to /dev/zero named directly", [](const ScratchDir& d) { link_to_zero(d / "a.xml"); }, "a.xml", "",
       "FileNotFoundError: Dataset path not found: {}/a.xml"},
      // A link that leads nowhere is read, and fails, as before.
      {"a dangling link",
       [](const ScratchDir& d) {
         std::filesystem::create_directories(d / "ds");
         std::filesystem::create_symlink(d / "gone.xml", d / "ds/a.xml");
       },
       "ds", "", "FileNotFoundError: [Errno 2] No such file or directory: '{}/ds/a.xml'"},
  };
  for (const auto& c : cases) run(c);
}

TEST(NonRegularFiles, ReadersOfManyFilesCountThemAndReadTheRest) {
  const Case cases[] = {
      {"VOC: a link to /dev/zero",
       [](const ScratchDir& d) {
         link_to_zero(d / "ds/a.xml");
         write_file(d / "ds/b.xml", kVoc);
       },
       "ds", "voc", "img 1" + kRecord + kSkipped},
      {"VOC: a FIFO in Annotations/",
       [](const ScratchDir& d) {
         make_fifo(d / "ds/Annotations/a.xml");
         write_file(d / "ds/Annotations/b.xml", kVoc);
       },
       "ds", "voc", "img 1" + kRecord + kSkipped},
      {"LabelMe: a FIFO",
       [](const ScratchDir& d) {
         make_fifo(d / "ds/a.json");
         write_file(d / "ds/b.json", kLabelme);
       },
       "ds", "labelme", "img 1" + kRecord + kSkipped},
      {"LabelMe: a socket",
       [](const ScratchDir& d) {
         make_socket(d / "ds/a.json");
         write_file(d / "ds/b.json", kLabelme);
       },
       "ds", "labelme", "img 1" + kRecord + kSkipped},
      {"CVAT: a link to /dev/zero before the CVAT file",
       [](const ScratchDir& d) {
         link_to_zero(d / "ds/a.xml");
         write_file(d / "ds/b.xml", kCvat);
       },
       "ds", "cvat", "img 0" + kRecord + kSkipped},
      {"COCO: a FIFO before the COCO file",
       [](const ScratchDir& d) {
         make_fifo(d / "ds/a.json");
         write_file(d / "ds/b.json", kCoco);
       },
       "ds", "coco", "img 1" + kRecord + kSkipped},
      {"CVAT: nothing but a FIFO", [](const ScratchDir& d) { make_fifo(d / "ds/a.xml"); }, "ds", "cvat",
       "ValueError: CVAT: no CVAT .xml found in {}/ds"},
      {"COCO: nothing but a link to /dev/zero", [](const ScratchDir& d) { link_to_zero(d / "ds/a.json"); }, "ds",
       "coco", "ValueError: COCO: no COCO .json found in {}/ds"},
  };
  for (const auto& c : cases) run(c);
}

TEST(NonRegularFiles, ReadersOfOneFileRefuseIt) {
  const Case cases[] = {
      {"CVAT: a FIFO", [](const ScratchDir& d) { make_fifo(d / "a.xml"); }, "a.xml", "cvat",
       "OSError: Not a regular file (a FIFO): '{}/a.xml'"},
      {"CVAT: a link to /dev/zero", [](const ScratchDir& d) { link_to_zero(d / "a.xml"); }, "a.xml", "cvat",
       "OSError: Not a regular file (a character device): '{}/a.xml'"},
      {"COCO: a FIFO", [](const ScratchDir& d) { make_fifo(d / "a.json"); }, "a.json", "coco",
       "OSError: Not a regular file (a FIFO): '{}/a.json'"},
      {"COCO: a socket", [](const ScratchDir& d) { make_socket(d / "a.json"); }, "a.json", "coco",
       "OSError: Not a regular file (a socket): '{}/a.json'"},
      // The readers of many files look for files under a path that is no
      // regular file, and find none.
      {"LabelMe: a FIFO", [](const ScratchDir& d) { make_fifo(d / "a.json"); }, "a.json", "labelme",
       "ValueError: LabelMe: no .json files found under {}/a.json"},
      {"VOC: a link to /dev/zero", [](const ScratchDir& d) { link_to_zero(d / "a.xml"); }, "a.xml", "voc",
       "ValueError: Pascal VOC: no .xml files found under {}/a.xml"},
      {"YOLO: a FIFO data.yaml", [](const ScratchDir& d) { make_fifo(d / "data.yaml"); }, "data.yaml", "yolo",
       "ValueError: YOLO dataset path not found: {}/data.yaml"},
  };
  for (const auto& c : cases) run(c);
}

// A YOLO folder: classes.txt, images/a.png with its labels, and `extra`.
Case yolo_case(const char* what, std::function<void(const ScratchDir&)> extra, std::string want) {
  return {what,
          [extra](const ScratchDir& d) {
            write_file(d / "ds/classes.txt", "car\n");
            write_image(d / "ds/images/a.png", 8, 6);
            write_file(d / "ds/labels/a.txt", "0 0.5 0.5 0.5 0.5\n");
            extra(d);
          },
          "ds", "yolo", std::move(want)};
}

TEST(NonRegularFiles, YoloImagesAndLabelFilesOfThatKind) {
  const std::string a = "img 0 {}/ds/images/a.png 8x6\n  box car 2.0 1.5 6.0 4.5\n";
  const std::string labels = "labels: [car]\n";
  const Case cases[] = {
      yolo_case("a FIFO image", [](const ScratchDir& d) { make_fifo(d / "ds/images/b.png"); },
                a + labels + "  ! skipped 1 unreadable images\n"),
      yolo_case("an image linked to /dev/zero", [](const ScratchDir& d) { link_to_zero(d / "ds/images/b.png"); },
                a + labels + "  ! skipped 1 unreadable images\n"),
      yolo_case("a FIFO label file",
                [](const ScratchDir& d) {
                  write_image(d / "ds/images/b.png", 8, 6);
                  make_fifo(d / "ds/labels/b.txt");
                },
                a + "img 1 {}/ds/images/b.png 8x6\n" + labels + "  ! skipped 1 images without a label file\n"),
      yolo_case("a FIFO data.yaml beside classes.txt", [](const ScratchDir& d) { make_fifo(d / "ds/data.yaml"); },
                a + labels),
  };
  for (const auto& c : cases) run(c);
}

// ---- paths holding NUL --------------------------------------------------------

const std::string kNulPaths = std::string(ORVANE_TEST_FIXTURES) + "/data/readers/nul_paths";

// An image name holding NUL names no file: not the file named by the text
// before the NUL.
// COCO and LabelMe keep the size the entry gives (none here), as for any
// image whose size cannot be read; YOLO counts the image as unreadable.
TEST(NonRegularFiles, AnImageNameHoldingNulIsUnreadable) {
  const std::string nul_name("a.png\0zzz.png", 13);
  EXPECT_EQ(read_image_size(kNulPaths + "/a.png"), std::make_optional(std::pair<int64_t, int64_t>{3, 2}));
  EXPECT_EQ(read_image_size(kNulPaths + "/" + nul_name), std::nullopt);

  EXPECT_EQ(load(kNulPaths + "/instances.json", "coco", kNulPaths),
            "img 1 a.png 3x2\n  box car 0.0 0.0 1.0 1.0\nimg 2 " + nul_name +
                " 0x0\n  box car 0.0 0.0 1.0 1.0\nlabels: [car]\n");
  EXPECT_EQ(load(kNulPaths + "/shot.json", "labelme", kNulPaths),
            "img 0 " + nul_name + " 0x0\n  box car 0.0 0.0 1.0 1.0\nlabels: [car]\n");

  ScratchDir d;
  write_file(d / "data.yaml", "names: [car]\ntrain: list.txt\n");
  write_file(d / "list.txt", "images/" + nul_name + "\nimages/a.png\n");
  write_image(d / "images/a.png", 8, 6);
  EXPECT_EQ(outcome(d, [&] { return load(d.path, "yolo"); }),
            "img 0 {}/images/a.png 8x6\nlabels:\n  ! skipped 1 images without a label file\n"
            "  ! skipped 1 unreadable images\n");
}

}  // namespace
}  // namespace orvane::data::non_regular_files_cases
