// Shared set-up of the batch tester's tests: a fresh configuration and
// tester settings over a temporary folder, the console captured, and tiny
// fixed-weight run folders (outputs known exactly, whatever the image).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "capture_output.h"
#include "common/files.h"
#include "fixture.h"
#include "golden.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_test/master_test.h"
#include "temp_dir.h"

namespace tester_env {

using orvane::files::read_file;
using orvane::files::write_file;

// Every occurrence of `from` replaced by `to`.
inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A golden file of tests/fixtures/harness/master_test.
inline void expect_golden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(ORVANE_TEST_FIXTURES) + "/harness/master_test/" + name;
  EXPECT_EQ(actual, golden::text(path, actual)) << "golden " << name;
}

class TesterTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"TEST_IMG_DIR", "TEST_OUTPUT_DIR", "ORVANE_BUNDLE"}) ::unsetenv(v);
    orvane::config::reset_for_testing();
    orvane::config::apply_overrides(std::nullopt, std::nullopt, dir.str("run"), {});
    orvane::config::set("INPUT_SIZE", orvane::Value(int64_t{32}));
    orvane::config::set("DEVICE", orvane::Value("cpu"));
    orvane::config::set("POLYGON_USE_SEG", orvane::Value(true));
    orvane::master_test::detail::reset_for_testing();
  }
  void TearDown() override {
    for (const char* v : {"TEST_IMG_DIR", "TEST_OUTPUT_DIR", "ORVANE_BUNDLE"}) ::unsetenv(v);
    orvane::master_test::detail::reset_for_testing();
    orvane::config::reset_for_testing();
  }

  // Fixed weights: polygon "field, wet" everywhere (p = 0.993), one
  // keypoint "tree", tag "night" at 0.881; no boxes, no polylines.
  static infer_fixture::RunSpec fixed_spec() {
    infer_fixture::RunSpec spec;
    spec.fixed = true;
    spec.bbox = false;
    spec.polyline = false;
    spec.polygon_classes = {"field, wet", "road"};
    return spec;
  }

  // An image folder: three readable images, one unreadable, and names the
  // tester does not list (capital extension, .tif, hidden).
  std::string make_images(const std::string& rel = "images") {
    const std::string d = dir.str(rel);
    std::filesystem::create_directories(d);
    cv::Mat img(24, 40, CV_8UC3, cv::Scalar(90, 120, 150));
    cv::imwrite(d + "/b.jpg", img);
    cv::imwrite(d + "/B.png", img);
    cv::imwrite(d + "/a.jpeg", cv::Mat(30, 20, CV_8UC3, cv::Scalar(10, 20, 30)));
    write_file(d + "/bad.png", "not an image");
    cv::imwrite(d + "/A.JPG", img);
    cv::imwrite(d + "/c.tif", img);
    cv::imwrite(d + "/.hidden.png", img);
    return d;
  }

  int run(std::vector<std::string> argv) { return orvane::master_test::main(argv); }

  TempDir dir;
  // What the tester prints, for the whole test.
  test_output::Capture console;
};

}  // namespace tester_env
