#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pytext.h"
#include "in_child.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "orvane_engine/training_utils/seg_dataset.h"
#include "temp_dir.h"

namespace {

using namespace orvane;
using namespace orvane::training_utils;
using data::ImageRecord;

const std::map<std::string, int> kIdx{{"a", 0}, {"b", 1}};

// Columns of row `y` that are set.
std::vector<int> set_columns(const cv::Mat& m, int y) {
  std::vector<int> cols;
  for (int x = 0; x < m.cols; ++x)
    if (m.at<uchar>(y, x)) cols.push_back(x);
  return cols;
}

TEST(Rasterize, KeypointCentresRoundHalfToEvenAndStayInside) {
  struct Case {
    double x;
    int orig_w;
    int S;
    int col;  // -1: not drawn
  };
  // The centre is the input pixel whose centre is nearest to the point's
  // (pixel centres on whole coordinates at both sizes, as the resize maps
  // them): at half size, image pixels 2k and 2k + 1, the two the input pixel
  // covers, go to input pixel k, and the last image pixel to the last one.
  const std::vector<Case> cases = {
      {999.9, 1000, 640, -1}, {999.0, 1000, 640, 639}, {2.5, 640, 640, 2},  {3.5, 640, 640, 4},
      {-0.5, 640, 640, 0},    {-0.6, 640, 640, -1},    {320.4, 640, 640, 320}, {1.0, 256, 128, 0},
      {3.0, 256, 128, 1},     {100.0, 256, 128, 50},   {101.0, 256, 128, 50},  {102.0, 256, 128, 51},
      {103.0, 256, 128, 51},  {255.0, 256, 128, 127},
  };
  for (const Case& c : cases) {
    const Masks m = orvane_keypoint::rasterize_disks({{"b", c.x, 10.0}}, kIdx, 2, c.orig_w, c.S, c.S, 0);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(cv::countNonZero(m[0]), 0);
    const int y = 10 * c.S / c.S;
    if (c.col < 0) {
      EXPECT_EQ(cv::countNonZero(m[1]), 0) << c.x;
    } else {
      EXPECT_EQ(set_columns(m[1], y), std::vector<int>{c.col}) << c.x;
    }
  }
}

TEST(Rasterize, KeypointDisksUseTheRadiusInInputPixelsAndSkipUnknownLabels) {
  const Masks m = orvane_keypoint::rasterize_disks({{"a", 50, 50}, {"zzz", 10, 10}, {"a", 0, 0}}, kIdx, 2, 100, 100,
                                                   64, 3);
  // Centre (32, 32), radius 3: row 32 spans 29..35; the corner disk is clipped.
  EXPECT_EQ(set_columns(m[0], 32), (std::vector<int>{29, 30, 31, 32, 33, 34, 35}));
  EXPECT_EQ(m[0].at<uchar>(0, 0), 1);
  EXPECT_EQ(m[0].at<uchar>(10 * 64 / 100, 10 * 64 / 100), 0);
  EXPECT_EQ(cv::countNonZero(m[1]), 0);
  double mx;
  cv::minMaxLoc(m[0], nullptr, &mx);
  EXPECT_EQ(mx, 1.0);
}

TEST(Rasterize, PolygonVerticesTruncateTowardZero) {
  // 1000 px wide, S 640: x -1.0 maps to -0.64 -> column 0; 999.9 -> 639.
  const Masks m = orvane_polygon_seg::rasterize_polygons(
      {{"a", {{-1.0, 100.0}, {999.9, 100.0}, {999.9, 300.0}, {-1.0, 300.0}}}}, kIdx, 2, 1000, 1000, 640);
  const std::vector<int> row = set_columns(m[0], 150);
  ASSERT_FALSE(row.empty());
  EXPECT_EQ(row.front(), 0);
  EXPECT_EQ(row.back(), 639);
  // Rows: 100 * 0.64 = 64 and 300 * 0.64 = 192 (in float32: 191.99998 -> 191).
  EXPECT_EQ(m[0].at<uchar>(63, 100), 0);
  EXPECT_EQ(m[0].at<uchar>(64, 100), 1);
  const int last = static_cast<int>(300.0f * 640.0f / 1000.0f);
  EXPECT_EQ(m[0].at<uchar>(last, 100), 1);
  EXPECT_EQ(m[0].at<uchar>(last + 1, 100), 0);
}

TEST(Rasterize, PolygonsUnionPerClassAndClipAtTheBorder) {
  const Masks m = orvane_polygon_seg::rasterize_polygons(
      {{"a", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
       {"a", {{5, 5}, {15, 5}, {15, 15}, {5, 15}}},
       {"b", {{-50, -50}, {8, -50}, {8, 8}, {-50, 8}}}},  // partly outside
      kIdx, 2, 32, 32, 32);
  EXPECT_EQ(cv::countNonZero(m[0]), 11 * 11 + 11 * 11 - 6 * 6);
  EXPECT_EQ(cv::countNonZero(m[1]), 9 * 9);
  EXPECT_EQ(m[0].at<uchar>(7, 7), 1);
}

TEST(Rasterize, PolylinesAreOpenAndThick) {
  // Three points, ends far apart: the gap between the ends stays empty.
  const Masks m = orvane_polyline::rasterize_polylines({{"a", {{5, 5}, {30, 5}, {30, 30}}}}, kIdx, 2, 32, 32, 32, 3);
  EXPECT_EQ(m[0].at<uchar>(5, 15), 1);
  EXPECT_EQ(m[0].at<uchar>(15, 30), 1);
  EXPECT_EQ(m[0].at<uchar>(18, 18), 0);  // on the closing diagonal
  EXPECT_GE(set_columns(m[0], 15).size(), 3u);  // at least the thickness
  EXPECT_EQ(m[0].at<uchar>(15, 25), 0);
  const Masks two = orvane_polyline::rasterize_polylines({{"b", {{0, 10}, {31, 10}}}}, kIdx, 2, 32, 32, 32, 5);
  EXPECT_GE(cv::countNonZero(two[1]), 32 * 5);
  EXPECT_EQ(two[1].at<uchar>(20, 16), 0);
  EXPECT_EQ(cv::countNonZero(two[0]), 0);
}

// Writes a w x h colour image; returns its name.
std::string write_image(const TempDir& dir, const std::string& name, int w, int h, cv::Scalar colour) {
  cv::Mat img(h, w, CV_8UC3, colour);
  cv::imwrite(dir.str(name), img);
  return name;
}

ImageRecord poly_record(const std::string& name, const std::string& label) {
  ImageRecord r;
  r.name = name;
  r.polygons.push_back({label, {{0, 0}, {20, 0}, {20, 20}}});
  return r;
}

TEST(SegDataset, ServesOnlyRecordsWithListedClassesInOrder) {
  std::vector<ImageRecord> recs{poly_record("1.png", "a"), poly_record("2.png", "zzz"), ImageRecord{},
                                poly_record("3.png", "b")};
  recs[2].name = "none.png";
  std::vector<const ImageRecord*> ptrs;
  for (const auto& r : recs) ptrs.push_back(&r);
  orvane_polygon_seg::PolygonSegDataset ds(ptrs, "", 32, {"a", "b"}, false);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds.samples()[0], &recs[0]);
  EXPECT_EQ(ds.samples()[1], &recs[3]);
  orvane_polygon_seg::PolygonSegDataset none(ptrs, "", 32, {}, false);
  EXPECT_EQ(none.size(), 0u);
  SegDatasetBase base("polygons", ptrs, "", 32, {"a"}, false, std::nullopt);
  SampleRng rng(1);
  EXPECT_THROW(base.rasterize_masks(recs[0], 10, 10, 32), NotImplementedError);
}

TEST(SegDataset, ItemIsNormalisedRgbAndTargetsOfTheTrueImageSize) {
  TempDir dir;
  // Non-square 80 x 40 image, pure blue in BGR; the record's size fields are 0.
  ImageRecord rec;
  rec.name = write_image(dir, "blue.png", 80, 40, cv::Scalar(255, 0, 0));
  rec.keypoints.push_back({"a", 40.0, 20.0});
  const std::vector<const ImageRecord*> ptrs{&rec};
  orvane_keypoint::KeypointSegDataset ds(ptrs, dir.str(), 32, {"a"}, 2, false);
  SampleRng rng(1);
  const SegSample s = ds.get(0, rng);
  ASSERT_EQ(s.image.sizes(), (at::IntArrayRef{3, 32, 32}));
  ASSERT_EQ(s.mask.sizes(), (at::IntArrayRef{1, 32, 32}));
  EXPECT_TRUE(s.image.is_contiguous());
  EXPECT_EQ(s.image.scalar_type(), at::kFloat);
  EXPECT_EQ(s.mask.scalar_type(), at::kFloat);
  // R = 0, B = 255 after BGR -> RGB.
  EXPECT_FLOAT_EQ(s.image[0][5][5].item<float>(), (0.0f / 255.0f - 0.485f) / 0.229f);
  EXPECT_FLOAT_EQ(s.image[2][5][5].item<float>(), (255.0f / 255.0f - 0.406f) / 0.225f);
  // (40, 20) of 80 x 40 lands on (16, 16) of 32 x 32.
  EXPECT_EQ(s.mask[0][16][16].item<float>(), 1.0f);
  EXPECT_EQ(s.mask.sum().item<float>(), 13.0f);  // a radius-2 disk
  EXPECT_TRUE(at::logical_or(s.mask.eq(0), s.mask.eq(1)).all().item<bool>());
}

TEST(SegDataset, ReadingImages) {
  TempDir dir;
  write_image(dir, "ok.png", 16, 16, cv::Scalar(1, 2, 3));
  std::ofstream(dir.str("empty.png")).close();
  std::ofstream(dir.str("text.png")) << "not an image";
  // A file whose name the path reader rejects but whose bytes decode.
  std::vector<uchar> png;
  cv::imencode(".png", cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9)), png);
  std::ofstream(dir.str("photo.unknownext"), std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                                      static_cast<std::streamsize>(png.size()));

  EXPECT_EQ(read_bgr(dir.str("ok.png")).cols, 16);
  EXPECT_EQ(read_bgr(dir.str("photo.unknownext")).cols, 8);
  const std::pair<std::string, std::string> unreadable[] = {
      {"missing.png",
       "the file cannot be read: [Errno 2] No such file or directory: '" + dir.str("missing.png") + "'"},
      {"empty.png", "the file is empty"},
      {"text.png", "not an image of a format the system reads (or its header is damaged)"},
  };
  for (const auto& [name, why] : unreadable) {
    try {
      read_bgr(dir.str(name));
      FAIL() << name;
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "unreadable image: " + dir.str(name) + ": " + why);
    }
  }
  // An absolute record name is read from there, whatever the folder says.
  ImageRecord rec = poly_record(dir.str("ok.png"), "a");
  const std::vector<const ImageRecord*> ptrs{&rec};
  orvane_polygon_seg::PolygonSegDataset ds(ptrs, "/nonexistent", 16, {"a"}, false);
  SampleRng rng(1);
  EXPECT_EQ(ds.get(0, rng).image.size(1), 16);
}

TEST(SegDataset, AnOpenCVFailureOnAnImageNamesIt) {
  // An image grown past the memory there is: OpenCV's allocation failure
  // names the image it was preparing.
  TempDir dir;
  ImageRecord rec = poly_record(write_image(dir, "ok.png", 16, 16, cv::Scalar(1, 2, 3)), "a");
  const std::vector<const ImageRecord*> ptrs{&rec};
  const std::string out = test_child::in_child([&] {
    orvane_polygon_seg::PolygonSegDataset ds(ptrs, dir.str(), 30000, {"a"}, false);
    SampleRng rng(1);
    ds.get(0, rng);
    return std::string("no error");
  }, 60);
  EXPECT_EQ(out.rfind("<exception: image " + pytext::repr_str(dir.str("ok.png")) + ": OpenCV failed on it: ", 0), 0u) << out;
  EXPECT_NE(out.find("Failed to allocate"), std::string::npos) << out;
}

// A 32 x 32 RGB image with a gradient, and one mask channel holding a square.
std::pair<cv::Mat, Masks> sample_arrays() {
  cv::Mat img(32, 32, CV_8UC3);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 8, y * 8, 100);
  Masks m = zero_masks(1, 32);
  m[0](cv::Rect(4, 4, 8, 8)).setTo(1);
  return {img, m};
}

TEST(Augment, OffStepsChangeNothingAndDrawNothing) {
  auto [img, masks] = sample_arrays();
  SampleRng rng(5), fresh(5);
  auto [out, om] = _apply_aug(img.clone(), masks, 32, AugSet{}, rng);
  EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(om[0], masks[0], cv::NORM_INF), 0.0);
  EXPECT_EQ(rng.uniform(), fresh.uniform());
}

TEST(Augment, GeometryKeepsMasksBinaryAndAligned) {
  int rotated = 0, flipped = 0, jittered = 0;
  for (uint64_t seed = 0; seed < 40; ++seed) {
    auto [img, masks] = sample_arrays();
    SampleRng rng(seed);
    auto [out, om] = _apply_aug(img.clone(), masks, 32, AUG_POLYGON, rng);
    ASSERT_EQ(out.size(), cv::Size(32, 32));
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(om[0].type(), CV_8UC1);
    double mx;
    cv::minMaxLoc(om[0], nullptr, &mx);
    EXPECT_LE(mx, 1.0);
    if (om[0].at<uchar>(8, 32 - 1 - 8) == 1 && om[0].at<uchar>(8, 8) == 0) ++flipped;
    if (cv::countNonZero(om[0]) != 64 && om[0].at<uchar>(0, 0) == 0) ++rotated;
    if (out.at<cv::Vec3b>(16, 16)[2] != 100) ++jittered;
  }
  EXPECT_GT(flipped, 0);
  EXPECT_GT(rotated, 0);
  EXPECT_GT(jittered, 0);
}

TEST(Augment, PointSetsChangeMasksOnlyByRotation) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    auto [img, masks] = sample_arrays();
    SampleRng rng(seed);
    auto [out, om] = _apply_aug(img.clone(), masks, 32, AUG_POINTS, rng);
    SampleRng replay(seed);
    const bool jitter = replay.uniform() < 0.5;
    if (jitter) {
      for (int i = 0; i < 3; ++i) replay.uniform();
    }
    const bool rotate = replay.uniform() < 0.5;
    if (!rotate) {
      EXPECT_EQ(cv::norm(om[0], masks[0], cv::NORM_INF), 0.0) << seed;
    }
  }
}

TEST(Augment, RotationMirrorsImageCornersButLeavesMaskCornersEmpty) {
  // Find a seed whose draws rotate (rotation only set: draw 1 < 0.5).
  AugSet rot{.color_jitter = false, .hflip = false, .rotate_deg = 45.0, .scale_range = std::nullopt};
  for (uint64_t seed = 0;; ++seed) {
    SampleRng probe(seed);
    if (probe.uniform() >= 0.5) continue;
    if (std::abs(probe.uniform(-45.0, 45.0)) < 20.0) continue;
    auto [img, masks] = sample_arrays();
    masks[0].setTo(1);
    SampleRng rng(seed);
    auto [out, om] = _apply_aug(img.clone(), masks, 32, rot, rng);
    EXPECT_EQ(om[0].at<uchar>(0, 0), 0);
    EXPECT_EQ(om[0].at<uchar>(16, 16), 1);
    EXPECT_NE(out.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));  // reflected content, not black
    break;
  }
}

TEST(Augment, ScaleCropsOrPadsBackToS) {
  AugSet zoom{.scale_range = std::pair{1.0, 1.0}};  // new_s == S: the crop branch, offset 0
  for (uint64_t seed = 0;; ++seed) {
    SampleRng probe(seed);
    if (probe.uniform() >= 0.3) continue;
    auto [img, masks] = sample_arrays();
    SampleRng rng(seed);
    auto [out, om] = _apply_aug(img.clone(), masks, 32, zoom, rng);
    EXPECT_EQ(cv::norm(out, img, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(om[0], masks[0], cv::NORM_INF), 0.0);
    break;
  }
  AugSet shrink{.scale_range = std::pair{0.5, 0.5}};  // new_s 16, pasted at offset 8
  for (uint64_t seed = 0;; ++seed) {
    SampleRng probe(seed);
    if (probe.uniform() >= 0.3) continue;
    auto [img, masks] = sample_arrays();
    masks[0].setTo(1);
    SampleRng rng(seed);
    auto [out, om] = _apply_aug(img.clone(), masks, 32, shrink, rng);
    EXPECT_EQ(cv::countNonZero(om[0]), 16 * 16);
    EXPECT_EQ(om[0].at<uchar>(8, 8), 1);
    EXPECT_EQ(om[0].at<uchar>(7, 8), 0);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
    break;
  }
}

TEST(Augment, ScaledMaskFollowsTheScaledImage) {
  // Stripes of 1 to 7 pixels across x (then across y), the image painting
  // them white where the mask is 1. After the scale step the image's
  // bilinear samples and the mask's must agree on every pixel that the
  // image shows clearly (at most half-way blends are left out).
  for (const bool across_x : {true, false}) {
    for (const double scale : {0.8, 0.87, 0.93, 1.06, 1.13, 1.19}) {
      const int S = 64;
      Masks masks = zero_masks(1, S);
      int pos = 2, width = 1;
      while (pos < S - 2) {
        const cv::Rect r = across_x ? cv::Rect(pos, 0, std::min(width, S - pos), S)
                                    : cv::Rect(0, pos, S, std::min(width, S - pos));
        masks[0](r).setTo(1);
        pos += 2 * width + 1;
        width = width % 7 + 1;
      }
      cv::Mat img;
      cv::cvtColor(masks[0] * 255, img, cv::COLOR_GRAY2RGB);
      const AugSet zoom{.scale_range = std::pair{scale, scale}};
      for (uint64_t seed = 0;; ++seed) {
        SampleRng probe(seed);
        if (probe.uniform() >= 0.3) continue;
        SampleRng rng(seed);
        auto [out, om] = _apply_aug(img.clone(), masks, S, zoom, rng);
        cv::Mat grey;
        cv::cvtColor(out, grey, cv::COLOR_RGB2GRAY);
        const cv::Mat wrong = ((om[0] == 1) & (grey < 127)) | ((om[0] == 0) & (grey > 128));
        EXPECT_EQ(cv::countNonZero(wrong), 0) << (across_x ? "x" : "y") << " stripes, scale " << scale;
        break;
      }
    }
  }
}

}  // namespace
