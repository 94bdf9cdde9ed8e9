// The polyline test tool and an image above the pixel limit: skipped with
// the reason, counted, and the rest drawn.
#include <gtest/gtest.h>

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "capture_output.h"
#include "fixture.h"
#include "orvane_engine/test_polyline_seg/test_polyline_seg.h"
#include "temp_dir.h"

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
