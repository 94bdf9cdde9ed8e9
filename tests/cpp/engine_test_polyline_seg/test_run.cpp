// The whole tool over a tiny run folder: console lines, files, errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include <opencv2/imgcodecs.hpp>

#include "capture_output.h"
#include "common/errors.h"
#include "fixture.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::test_polyline_seg;

namespace {

using test_files::write_file;
using test_output::Capture;

// The same pattern as the Python tests write: a deterministic gradient.
cv::Mat gradient(int h, int w) {
  cv::Mat m(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The remainders keep each value within 0 to 255, so none is cut when stored in a byte. The
      // first channel starts again at 0 at x = 64, which only the wider image reaches.
      m.at<cv::Vec3b>(y, x) = cv::Vec3b((x * 4) % 256, (y * 5) % 256, ((x + y) * 3) % 256);
    }
  }
  return m;
}

// The run folder of the shared scenario: the polyline head ("fence", random
// weights of seed 1), and an image folder with two images, one unreadable
// file and files the tool does not look for.
struct Scenario {
  // Owns the folder that the paths in s point into, so a Scenario has to outlive the run that uses
  // it. Each test builds its own and may change s or the files before calling run.
  TempDir root;
  Settings s;
  Scenario() {
    polyline_fixture::write_checkpoint(root.str("orvane_polyline/best_seg.pt"), polyline_fixture::CkptSpec{});
    fs::create_directories(root.str("images/sub"));
    // BMP keeps pixels without loss, so the drawn result can be compared with a stored image.
    cv::imwrite(root.str("images/a.bmp"), gradient(48, 64));  // taller than the legend (44)
    cv::imwrite(root.str("images/c.bmp"), gradient(40, 80));  // not taller
    // The extension is accepted but the content cannot be decoded, and the name sorts between the
    // two good images, so the run has to carry on after a failure in the middle.
    write_file(root.str("images/b.jpg"), "not an image");
    for (const char* ignored : {"d.JPG", "e.tif", "f.webp", ".g.png", "sub/h.png"}) {
      write_file(root.str(std::string("images/") + ignored), "");
    }
    s.model_path = root.str("orvane_polyline/best_seg.pt");
    s.images_dir = root.str("images");
    s.output_dir = root.str("polyline_seg_test");
    // The threshold is held twice, as a number and as text. Change both together.
    s.score_thresh = 0.5;
    s.score_thresh_text = "0.5";
    s.device = "cpu";
  }
};

// Run-specific parts of the console text made comparable.
std::string normalised(std::string text, const std::string& root) {
  // Replaces until the path no longer occurs. This ends only because root is not empty and the
  // replacement does not contain it; an empty root would match at position 0 forever.
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<ROOT>");
  // Only the digits are replaced, while the label and its spacing are kept. A duration such as
  // 0:00:01 becomes <TIME>; a line in another format stays as it is and then fails the comparison
  // with the golden text.
  text = std::regex_replace(text, std::regex("(  Total time       : )\\d+:\\d\\d:\\d\\d\n"), "$1<TIME>\n");
  text = std::regex_replace(text, std::regex("(  Avg / image      : )\\d+\\.\\d\\ds\n"), "$1<AVG>s\n");
  return text;
}

}  // namespace

TEST(Run, ConsoleAndDrawnImagesMatchTheGoldens) {
  Scenario sc;
  Capture cap;
  run(sc.s);
  // The comparison helpers return an empty string on a match, so a failing check prints the
  // returned text.
  EXPECT_EQ(polyline_fixture::compare_golden_text(normalised(cap.out, sc.root.str()), "run_console.txt"), "");
  const std::vector<std::string> written{"a.bmp", "c.bmp"};
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(sc.s.output_dir)) found.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // The unreadable b.jpg must leave no output file.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, written);
  EXPECT_EQ(polyline_fixture::compare_golden_png(cv::imread(sc.root.str("polyline_seg_test/a.bmp")), "run_a.png"),
            "");
  EXPECT_EQ(polyline_fixture::compare_golden_png(cv::imread(sc.root.str("polyline_seg_test/c.bmp")), "run_c.png"),
            "");
}

TEST(Run, ASecondRunOverwritesTheFirst) {
  Scenario sc;
  Capture cap;
  run(sc.s);
  // A 2 x 2 image stands in for the first result. If the second run skipped existing files, this
  // size would still be there afterwards.
  cv::imwrite(sc.root.str("polyline_seg_test/a.bmp"), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
  run(sc.s);
  // cv::Size is width before height, so the source of 48 rows and 64 columns reads back as (64,
  // 48).
  EXPECT_EQ(cv::imread(sc.root.str("polyline_seg_test/a.bmp")).size(), cv::Size(64, 48));
}

TEST(Run, AFolderOfUnreadableFilesCountsThemAndWritesNothing) {
  Scenario sc;
  fs::remove_all(sc.s.images_dir);
  fs::create_directories(sc.s.images_dir);
  write_file(sc.root.str("images/x.png"), "");
  write_file(sc.root.str("images/y.tiff"), "garbage");
  Capture cap;
  run(sc.s);
  const std::string out = cap.out;
  // The padding between name and status is part of the expectation, so changing the column width
  // breaks this check.
  EXPECT_NE(out.find("  [  1/2] x.png                                    unreadable, skipped\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  [  2/2] y.tiff                                   unreadable, skipped\n"), std::string::npos);
  // Unreadable files count as processed, and a class without any polylines is still listed with 0.
  EXPECT_NE(out.find("  Images processed : 2\n  Total polylines  : 0\n  Per-class counts :\n"
                     "    fence                : 0\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(fs::is_empty(sc.s.output_dir));
}

TEST(Run, ErrorsEndTheRunAfterTheOutputFolderIsMade) {
  struct Case {
    const char* what;
    std::function<void(Scenario&)> setup;
    // Built from the scenario when it is needed, because the paths in the text depend on the
    // temporary folder of that case.
    std::function<std::string(const Scenario&)> message;
    bool model_lines;  // printed before the error
  };
  const Case cases[] = {
      {"missing checkpoint", [](Scenario& sc) { fs::remove(sc.s.model_path); },
       [](const Scenario& sc) { return "Model not found: " + sc.s.model_path; }, false},
      {"only capital, .tif and .webp extensions",
       [](Scenario& sc) {
         // What remains is d.JPG, e.tif, f.webp, the hidden .g.png and sub/h.png, none of which
         // the search accepts.
         for (const char* f : {"a.bmp", "b.jpg", "c.bmp"}) fs::remove(sc.root.str(std::string("images/") + f));
       },
       [](const Scenario& sc) { return "No images found in " + sc.s.images_dir; }, true},
      {"missing image folder", [](Scenario& sc) { sc.s.images_dir = sc.root.str("nowhere"); },
       [](const Scenario& sc) { return "No images found in " + sc.s.images_dir; }, true},
      {"output folder is the image folder", [](Scenario& sc) { sc.s.output_dir = sc.s.images_dir; },
       [](const Scenario& sc) {
         return "Images dir and output dir are the same folder (" + sc.s.output_dir +
                "): the drawn images would overwrite the input images";
       },
       true},
  };
  for (const Case& c : cases) {
    Scenario sc;
    c.setup(sc);
    Capture cap;
    try {
      run(sc.s);
      // Records the failure without leaving the test, so the checks below and the remaining cases
      // still run; FAIL() would return at once.
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message(sc)) << c.what;
    }
    // Holds for the missing checkpoint too, so the output folder has to be created before the
    // model is loaded.
    EXPECT_TRUE(fs::is_directory(sc.s.output_dir)) << c.what;
    // Shows how far the run got: a missing checkpoint stops it before this line, while the image
    // and folder errors come after the model has been loaded.
    EXPECT_EQ(cap.out.find("Loaded model:") != std::string::npos, c.model_lines) << c.what;
    EXPECT_EQ(cap.out.find("Done"), std::string::npos) << c.what;
  }
}

TEST(FindImages, ExtensionsAsWrittenInTheFolderItselfSorted) {
  TempDir dir;
  fs::create_directories(dir.str("sub"));
  fs::create_directories(dir.str("folder.png"));  // matched, as the host's glob does
  for (const char* f : {"b.png", "a.jpg", "Z.jpeg", "x.bmp", "t.tiff", "u.tif", "w.webp", "up.JPG", ".hidden.png",
                        "noext", "sub/in.png", "é.png"}) {
    write_file(dir.str(f), "");
  }
  const std::string d = dir.str();
  // The order is by bytes and not by language: the capital Z comes before the small letters, and
  // the first byte of é in UTF-8 lies above x.
  EXPECT_EQ(find_images(d), (std::vector<std::string>{d + "/Z.jpeg", d + "/a.jpg", d + "/b.png", d + "/folder.png",
                                                      d + "/t.tiff", d + "/x.bmp", d + "/é.png"}));
  // A trailing slash on the folder must not be doubled in the returned paths.
  EXPECT_EQ(find_images(d + "/"), (std::vector<std::string>{d + "/Z.jpeg", d + "/a.jpg", d + "/b.png",
                                                            d + "/folder.png", d + "/t.tiff", d + "/x.bmp",
                                                            d + "/é.png"}));
  // A missing folder gives an empty list and no exception, which fits the run above reporting it
  // with the same message as a folder without images.
  EXPECT_TRUE(find_images(dir.str("missing")).empty());
}
