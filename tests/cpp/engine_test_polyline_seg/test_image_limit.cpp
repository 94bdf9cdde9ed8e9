// The polyline test tool and an image above the pixel limit: skipped with
// the reason, counted, and the rest drawn; a drawing the JPEG format cannot
// hold is named, one the file system refuses ends the run.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "capture_output.h"
#include "fixture.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "temp_dir.h"
#include "write_failures.h"

namespace fs = std::filesystem;
using namespace orvane::test_polyline_seg;

TEST(ImageLimit, AnImageAboveTheLimitIsSkippedWithTheReasonAndTheRestDrawn) {
  TempDir root;
  polyline_fixture::write_checkpoint(root.str("orvane_polyline/best_seg.pt"), polyline_fixture::CkptSpec{});
  fs::create_directories(root.str("images"));
  cv::imwrite(root.str("images/a.png"), cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
  fs::copy_file(std::string(ORVANE_TEST_FIXTURES) + "/images/bomb_20000x20000.jpg", root.str("images/bomb.jpg"));
  Settings s;
  s.model_path = root.str("orvane_polyline/best_seg.pt");
  s.images_dir = root.str("images");
  s.output_dir = root.str("out");
  s.score_thresh_text = "0.5";
  s.device = "cpu";
  test_output::Capture cap;
  run(s);
  EXPECT_NE(cap.out.find("  [  2/2] bomb.jpg                                 unreadable, skipped\n    image '" +
                         root.str("images/bomb.jpg") +
                         "': 20000 x 20000 pixels, above the limit of 178956970 pixels (set ORVANE_MAX_IMAGE_PIXELS "
                         "to raise it)\n"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("  Images processed : 2\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(root.str("out/a.png")));
  EXPECT_FALSE(fs::exists(root.str("out/bomb.jpg")));
}

TEST(ImageLimit, ADrawingThatCannotBeWrittenIsNamed) {
  TempDir root;
  polyline_fixture::write_checkpoint(root.str("orvane_polyline/best_seg.pt"), polyline_fixture::CkptSpec{});
  fs::create_directories(root.str("images"));
  // A PNG too wide for the JPEG its name asks the drawing to be.
  cv::imwrite(root.str("images/wide.png"), cv::Mat(2, 65501, CV_8UC3, cv::Scalar(1, 2, 3)));
  fs::rename(root.str("images/wide.png"), root.str("images/wide.jpg"));
  Settings s;
  s.model_path = root.str("orvane_polyline/best_seg.pt");
  s.images_dir = root.str("images");
  s.output_dir = root.str("out");
  s.score_thresh_text = "0.5";
  s.device = "cpu";
  test_output::Capture cap;
  run(s);
  EXPECT_NE(cap.err.find("  WARNING: the drawing of wide.jpg was not written to " + root.str("out/wide.jpg") +
                         ": a JPEG holds at most 65500 pixels a side, the image is 65501 x 2\n"),
            std::string::npos)
      << cap.err;
  EXPECT_NE(cap.out.find("  Images processed : 1\n"), std::string::npos) << cap.out;
}

// As every other failure of the tool: the run ends (status 1, the OSError
// naming the drawing) and the earlier drawing of that image stays whole.
TEST(ImageLimit, ADrawingTheFileSystemRefusesEndsTheRun) {
  TempDir root;
  polyline_fixture::write_checkpoint(root.str("orvane_polyline/best_seg.pt"), polyline_fixture::CkptSpec{});
  fs::create_directories(root.str("images"));
  cv::imwrite(root.str("images/a.png"), cv::Mat(24, 40, CV_8UC3, cv::Scalar(1, 2, 3)));
  for (write_failures::Kind kind : write_failures::kKinds) {
    SCOPED_TRACE(write_failures::name(kind));
    const std::string out = root.str(std::string("out_") + std::to_string(static_cast<int>(kind)));
    const write_failures::Outcome o = write_failures::run(
        kind, out, [](const std::string& d) { orvane::files::write_file(d + "/a.png", "the earlier drawing"); },
        [&](const std::string& d) {
          at::set_num_threads(1);  // a forked child has none of the parent's pool threads
          Settings s;
          s.model_path = root.str("orvane_polyline/best_seg.pt");
          s.images_dir = root.str("images");
          s.output_dir = d;
          s.score_thresh_text = "0.5";
          s.device = "cpu";
          run(s);
          return 0;
        });
    if (!o.skipped.empty()) GTEST_SKIP() << o.skipped;
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(o.last_error_line(), write_failures::error_line(kind, out + "/a.png"));
    EXPECT_EQ(write_failures::changes(o), std::vector<std::string>{});
  }
}
