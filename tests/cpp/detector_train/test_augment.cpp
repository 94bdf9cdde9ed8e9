// Augmentations keep boxes and polygons on their objects; masks and the
// loader.
#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/errors.h"
#include "common/pytext.h"
#include "detector/dataset.h"
#include "in_child.h"
#include "temp_dir.h"
#include "test_files.h"

using namespace orvane::detector;
namespace fs = std::filesystem;

namespace {

// Builds a small picture whose two objects can be found again by colour, puts it through the
// augmentations, and compares each returned label with the pixels of that colour. The mask tests
// rasterize objects onto a coarser grid and check order, position and area. The loader tests write
// images and label files to a temporary directory, list them, and run batches over them, checking
// repeatability, channel count, error text and class names. Colours are in OpenCV's blue, green,
// red order, and class 0 stands for red and class 1 for green throughout the label checks.
const cv::Scalar kRed(0, 0, 255), kGreen(0, 255, 0);

// A red rectangle labelled by its box and a green triangle labelled by its
// outline, on a dark background.
Sample make_sample() {
  Sample s;
  s.image = cv::Mat(120, 200, CV_8UC3, cv::Scalar(40, 40, 40));
  // Covers columns 20 to 79 and rows 30 to 89, so the box below ends at 80 and 90: its right and
  // bottom edges lie one past the last pixel.
  cv::rectangle(s.image, cv::Rect(20, 30, 60, 60), kRed, cv::FILLED);
  std::vector<cv::Point> tri = {{120, 20}, {180, 100}, {110, 100}};
  cv::fillPoly(s.image, std::vector<std::vector<cv::Point>>{tri}, kGreen);
  Object a;
  a.cls = 0;
  // No polygon is set here, which is what makes the checks fall back on the box.
  a.box = {20, 30, 80, 90};
  Object b;
  b.cls = 1;
  b.polygon = {{120, 20}, {180, 100}, {110, 100}};
  // The extent of the outline's points as they are, with no extra pixel on the right or bottom,
  // unlike the red box.
  b.box = {110, 20, 180, 100};
  s.objects = {a, b};
  return s;
}

cv::Mat color_mask(const cv::Mat& img, const cv::Scalar& c) {
  cv::Mat m;
  // The band of 60 drops blended edge pixels: one halfway between red and the background has a red
  // value of about 147, below the 195 needed.
  cv::inRange(img, c - cv::Scalar(60, 60, 60), c + cv::Scalar(60, 60, 60), m);
  return m;
}

// Every object's label region (outline, else box) must coincide with the
// pixels of its colour around it.
void expect_on_objects(const Sample& s, size_t min_objects) {
  // A fatal failure leaves this function but not the calling test, so the caller's loop goes on to
  // its next case.
  ASSERT_GE(s.objects.size(), min_objects);
  for (const auto& o : s.objects) {
    SCOPED_TRACE("class " + std::to_string(o.cls));
    cv::Mat col = color_mask(s.image, o.cls == 0 ? kRed : kGreen);
    cv::Mat lab = cv::Mat::zeros(s.image.size(), CV_8U);
    if (!o.polygon.empty()) {
      std::vector<cv::Point> pts;
      for (const auto& p : o.polygon) pts.emplace_back(cvRound(p.x), cvRound(p.y));
      cv::fillPoly(lab, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255));
      // The box is the outline's extent.
      float x1 = 1e9, y1 = 1e9, x2 = -1e9, y2 = -1e9;
      for (const auto& p : o.polygon) x1 = std::min(x1, p.x), y1 = std::min(y1, p.y), x2 = std::max(x2, p.x), y2 = std::max(y2, p.y);
      EXPECT_NEAR(o.box[0], x1, 0.01);
      EXPECT_NEAR(o.box[3], y2, 0.01);
    } else {
      // cv::rectangle fills both corner points too, so the exclusive right and bottom edges step
      // back by one: 80 becomes 79.
      cv::rectangle(lab, cv::Point(cvRound(o.box[0]), cvRound(o.box[1])), cv::Point(cvRound(o.box[2]) - 1, cvRound(o.box[3]) - 1),
                    cv::Scalar(255), cv::FILLED);
    }
    // Compare inside the label region grown by a few pixels (neighbouring
    // copies in a mosaic stay out).
    cv::Rect roi(cvFloor(o.box[0]) - 3, cvFloor(o.box[1]) - 3, cvCeil(o.box[2] - o.box[0]) + 6, cvCeil(o.box[3] - o.box[1]) + 6);
    // Taking a submatrix that reaches outside the image makes OpenCV throw, and the grown region
    // does so for an object at the border.
    roi &= cv::Rect(0, 0, s.image.cols, s.image.rows);
    cv::Mat inter, uni;
    cv::bitwise_and(col(roi), lab(roi), inter);
    cv::bitwise_or(col(roi), lab(roi), uni);
    const double n_inter = cv::countNonZero(inter), n_col = cv::countNonZero(col(roi)), n_lab = cv::countNonZero(lab(roi));
    if (!o.polygon.empty()) {
      // Intersection over union. If neither mask has a pixel here, the divisor of 1 gives 0 and
      // the check fails instead of dividing by zero.
      EXPECT_GT(n_inter / std::max(1, cv::countNonZero(uni)), 0.85);
    } else {
      // A box only bounds its object: after a rotation it holds more.
      EXPECT_GT(n_inter / std::max(1.0, n_col), 0.95);
      // Stops an oversized box from passing just because it contains the object. A square turned
      // by 10 degrees needs a box of 1 + sin(20°), about 1.34 times its area, which is within the
      // limit.
      EXPECT_LT(n_lab, 1.6 * n_col);
    }
    EXPECT_GE(o.box[0], 0.f);
    EXPECT_GE(o.box[1], 0.f);
    EXPECT_LE(o.box[2], static_cast<float>(s.image.cols));
    EXPECT_LE(o.box[3], static_cast<float>(s.image.rows));
  }
}

cv::Mat affine(double angle, double scale, double tx, double ty, cv::Point2f centre) {
  cv::Mat m = cv::getRotationMatrix2D(centre, angle, scale);
  // Added to the translation column after the matrix is built, so the shift is in output pixels
  // and is neither rotated nor scaled. OpenCV returns this matrix in doubles, hence at<double>.
  m.at<double>(0, 2) += tx;
  m.at<double>(1, 2) += ty;
  return m;
}

}  // namespace

TEST(Augment, TransformsKeepLabelsOnTheirObjects) {
  const Sample s = make_sample();
  struct Case {
    const char* name;
    std::function<Sample(const Sample&)> fn;
    size_t min_objects;
  };
  // Captured by reference by the two random cases, which draw from it in table order; moving them
  // or adding another random case before them changes what they test.
  std::mt19937_64 rng(3);
  AugmentOptions strong;
  strong.degrees = 10;
  strong.shear = 2;
  // min_objects is what must survive. The right edge case moves the triangle from 110..180 to
  // 160..230, so it is cut at 200 but still counts. The 90 degree case turns the 200 x 120 picture
  // into x 40..160, y -40..160, and the shift of 40 brings that to 80..200 by 0..200, inside its
  // canvas. The centred mosaic must keep both objects of all four tiles, hence 8.
  const std::vector<Case> cases = {
      {"identity", [](const Sample& x) { return x; }, 2},
      {"flip horizontal", [](const Sample& x) { return flip_horizontal(x); }, 2},
      {"flip vertical", [](const Sample& x) { return flip_vertical(x); }, 2},
      {"letterbox up", [](const Sample& x) { return letterbox_sample(x, 320, true); }, 2},
      {"letterbox no scale-up", [](const Sample& x) { return letterbox_sample(x, 320, false); }, 2},
      {"letterbox down", [](const Sample& x) { return letterbox_sample(x, 96, true); }, 2},
      {"translate", [](const Sample& x) { return warp_affine(x, affine(0, 1, 15, -7, {0, 0}), 200, 120); }, 2},
      {"scale up around centre", [](const Sample& x) { return warp_affine(x, affine(0, 1.3, 0, 0, {100, 60}), 200, 120); }, 2},
      {"rotate 90", [](const Sample& x) { return warp_affine(x, affine(90, 1, 40, 40, {100, 60}), 200, 200); }, 2},
      {"rotate 15 (outline only)",
       [](const Sample& x) {
         Sample y = x;
         // Leaves the triangle alone. Turned by 15 degrees, the red square's box would grow to 1 +
         // sin(30°) = 1.5 times its area, close to the 1.6 limit, while an outline turns with its
         // object.
         y.objects.erase(y.objects.begin());
         return warp_affine(y, affine(15, 0.9, 0, 0, {100, 60}), 200, 120);
       },
       1},
      {"cut at the right edge", [](const Sample& x) { return warp_affine(x, affine(0, 1, 50, 0, {0, 0}), 200, 120); }, 2},
      {"mosaic centre", [](const Sample& x) { return mosaic4({x, x, x, x}, 200, 200, 200); }, 8},
      {"mosaic off centre", [](const Sample& x) { return mosaic4({x, flip_horizontal(x), x, x}, 200, 130, 260); }, 4},
      {"random affine of a mosaic",
       [&](const Sample& x) { return random_affine(mosaic4({x, x, x, x}, 200, 190, 210), AugmentOptions{}, 200, -100, rng); }, 1},
      {"random affine strong", [&](const Sample& x) { return random_affine(letterbox_sample(x, 200, true), strong, 200, 0, rng); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_on_objects(c.fn(s), c.min_objects);
  }
}

// An outline's points are pixel centres: a mirror keeps the filled outline
// on the very pixels of its object (the centres agree to a fraction of a
// pixel; mirroring the points as box edges puts them a whole pixel off).
TEST(Augment, MirrorsKeepOutlinesOnTheirPixels) {
  const Sample s = make_sample();
  struct Case {
    const char* name;
    std::function<Sample(const Sample&)> fn;
  };
  const std::vector<Case> cases = {
      {"identity", [](const Sample& x) { return x; }},
      {"flip horizontal", [](const Sample& x) { return flip_horizontal(x); }},
      {"flip vertical", [](const Sample& x) { return flip_vertical(x); }},
      {"flip both", [](const Sample& x) { return flip_vertical(flip_horizontal(x)); }},
  };
  auto centre = [](const cv::Mat& m) {
    // The true flag counts every nonzero pixel as 1, so a mask of 255s and one of 1s give the same
    // centre. An empty mask gives 0 / 0, and the NaN fails the comparisons below.
    const cv::Moments mo = cv::moments(m, true);
    return cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sample out = c.fn(s);
    ASSERT_EQ(out.objects.size(), 2u);
    // Relies on the mirrors keeping the order of objects: the triangle is second in make_sample.
    const Object& tri = out.objects[1];
    ASSERT_EQ(tri.polygon.size(), 3u);
    std::vector<cv::Point> pts;
    for (const auto& p : tri.polygon) pts.emplace_back(cvRound(p.x), cvRound(p.y));
    cv::Mat lab = cv::Mat::zeros(out.image.size(), CV_8U);
    cv::fillPoly(lab, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255));
    const cv::Point2d a = centre(lab), b = centre(color_mask(out.image, kGreen));
    // In a 200 pixel wide image, pixel column 120 mirrors to 79 but an edge at 120 mirrors to 80;
    // a tolerance of 0.25 tells the two apart.
    EXPECT_NEAR(a.x, b.x, 0.25);
    EXPECT_NEAR(a.y, b.y, 0.25);
    float x1 = 1e9f, x2 = -1e9f;
    for (const auto& p : tri.polygon) x1 = std::min(x1, p.x), x2 = std::max(x2, p.x);
    EXPECT_NEAR(tri.box[0], x1, 0.01);
    EXPECT_NEAR(tri.box[2], x2, 0.01);
  }
}

TEST(Augment, ObjectsPushedOutOfTheImageAreDropped) {
  Sample s = make_sample();
  // Shifted by 190, the rectangle starts at x = 210 and the triangle at 300, both past the width
  // of 200.
  Sample out = warp_affine(s, affine(0, 1, 190, 0, {0, 0}), 200, 120);  // both off the right edge
  EXPECT_TRUE(out.objects.empty());
}

TEST(Augment, ClipPolygonToTheImage) {
  // Each side of the diamond crosses two borders of the square; the first runs from (0, 5) to (5,
  // 0), cutting off a corner with legs of 5. Four sides with two crossings each give the eight
  // points expected below.
  auto p = clip_polygon({{-5, 10}, {10, -5}, {25, 10}, {10, 25}}, 20, 20);
  float area = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto& a = p[i];
    const auto& b = p[(i + 1) % p.size()];
    // Shoelace sum: twice the area, with a sign that depends on the direction of travel, hence the
    // abs and the halving below. The modulo above closes the outline.
    area += a.x * b.y - b.x * a.y;
    EXPECT_GE(a.x, 0.f);
    EXPECT_LE(a.x, 20.f);
    EXPECT_GE(a.y, 0.f);
    EXPECT_LE(a.y, 20.f);
  }
  // The diamond cut to the 20 x 20 square: the square less four corner
  // triangles of 12.5 each.
  EXPECT_EQ(p.size(), 8u);
  EXPECT_NEAR(std::abs(area) / 2, 400 - 4 * 12.5, 1e-3);
}

TEST(Augment, HsvKeepsGeometry) {
  Sample s = make_sample();
  std::mt19937_64 rng(1);
  // A deep copy, because augment_hsv works on s.image in place and a plain cv::Mat copy would
  // share its pixels.
  cv::Mat before = s.image.clone();
  augment_hsv(s.image, AugmentOptions{}, rng);
  EXPECT_EQ(s.image.size(), before.size());
  // Background stays grey-ish and objects stay distinct from it.
  cv::Vec3b bg = s.image.at<cv::Vec3b>(5, 5), obj = s.image.at<cv::Vec3b>(60, 50);
  // at() takes the row first: (60, 50) is x = 50, y = 60, inside the red rectangle, and (5, 5) is
  // background.
  EXPECT_NE(bg, obj);
}

TEST(Masks, OverlapMapPutsSmallObjectsOnTopAndReordersLargestFirst) {
  std::vector<Object> objs(2);
  objs[0].cls = 7;  // small, listed first
  objs[0].box = {8, 8, 16, 16};
  objs[1].cls = 3;  // large, covering the small one
  objs[1].polygon = {{0, 0}, {32, 0}, {32, 32}, {0, 32}};
  objs[1].box = {0, 0, 32, 32};
  // With overlap on, one map holds all objects and objs itself is reordered, so that a cell's
  // value is the object's position in the new order plus one; 0 is left for background.
  at::Tensor m = rasterize_masks(objs, 32, 32, 2, true);
  ASSERT_EQ(m.sizes(), (std::vector<int64_t>{16, 16}));
  EXPECT_EQ(objs[0].cls, 3);
  EXPECT_EQ(objs[1].cls, 7);
  // At ratio 2, cell 1 covers pixels 2 and 3, outside the small box that starts at 8; cell 6
  // covers 12 and 13, inside both objects.
  EXPECT_EQ(m[1][1].item<int64_t>(), 1);   // large only
  EXPECT_EQ(m[6][6].item<int64_t>(), 2);   // the small one on top
  // objs now runs large, small, so this list puts the small one first again.
  std::vector<Object> again = {objs[1], objs[0]};
  at::Tensor per = rasterize_masks(again, 32, 32, 2, false);
  EXPECT_EQ(per.size(0), 2);
  EXPECT_EQ(per[1][6][6].item<int64_t>(), 1);
  // Without overlap each object has its own layer in the order given. Had the list been sorted,
  // layer 0 would be the large object and hold 1 here.
  EXPECT_EQ(per[0][1][1].item<int64_t>(), 0);
}

// A mask cell stands for the centre of the pixels it covers, as prediction
// reads it: the mask's centre, taken back to the image, is the object's.
TEST(Masks, SmallGridIsCentredOnTheObject) {
  struct Case {
    const char* what;
    std::vector<cv::Point2f> polygon;
    std::array<float, 4> box;
    int ratio;
  };
  const std::vector<Case> cases = {
      {"box, ratio 4", {}, {20, 12, 43, 35}, 4},
      {"box, ratio 2", {}, {9, 30, 40, 51}, 2},
      {"triangle, ratio 4", {{13, 10}, {55, 17}, {30, 58}}, {13, 10, 55, 58}, 4},
      {"triangle, ratio 2", {{6, 40}, {60, 44}, {22, 4}}, {6, 4, 60, 44}, 2},
  };
  auto centre = [](const cv::Mat& m) {
    const cv::Moments mo = cv::moments(m, true);
    return cv::Point2d(mo.m10 / mo.m00, mo.m01 / mo.m00);
  };
  for (const Case& c : cases) {
    std::vector<Object> objs(1);
    objs[0].polygon = c.polygon;
    objs[0].box = c.box;
    // The cv::Mat below wraps this memory without copying it, so the rows must be contiguous and t
    // must outlive small.
    const at::Tensor t = rasterize_masks(objs, 64, 64, c.ratio, false)[0].contiguous();
    const int n = 64 / c.ratio;
    const cv::Mat small(n, n, CV_8U, t.data_ptr<uint8_t>());
    cv::Mat full = cv::Mat::zeros(64, 64, CV_8U);
    std::vector<cv::Point> pts;
    for (const auto& p : c.polygon) pts.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    if (c.polygon.empty())
      pts = {{int(c.box[0]), int(c.box[1])}, {int(c.box[2]), int(c.box[1])}, {int(c.box[2]), int(c.box[3])},
             {int(c.box[0]), int(c.box[3])}};
    cv::fillPoly(full, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(1));
    const cv::Point2d s = centre(small), f = centre(full);
    // Cell k covers pixels k * ratio to k * ratio + ratio - 1, whose centre is k * ratio + half.
    // In the first case pixels 20 to 43 have their centre at 31.5; cells 5 to 10 average 7.5, and
    // 7.5 * 4 + 1.5 is 31.5 too.
    const double half = (c.ratio - 1) / 2.0;
    EXPECT_NEAR(s.x * c.ratio + half, f.x, 0.5) << c.what;
    EXPECT_NEAR(s.y * c.ratio + half, f.y, 0.5) << c.what;
    // The area agrees too (about a cell's worth of edge, no more).
    EXPECT_NEAR(cv::countNonZero(small) * c.ratio * c.ratio, cv::countNonZero(full),
                0.15 * cv::countNonZero(full)) << c.what;
  }
}

TEST(Loader, ReadsLabelsAndIsDeterministicUnderASeed) {
  TempDir tmp;
  const fs::path& root = tmp.path;
  fs::create_directories(root / "images");
  fs::create_directories(root / "labels");
  for (int i = 0; i < 6; ++i) {
    Sample s = make_sample();
    cv::imwrite((root / "images" / ("im" + std::to_string(i) + ".png")).string(), s.image);
    // Four numbers after the class are a box as centre and size, more are outline points, all as
    // fractions of 200 x 120. The first line gives centre (50, 60) and size 60 x 60, the red
    // rectangle; the second gives (120, 20), (180, 100), (110, 100), the triangle.
    std::ofstream(root / "labels" / ("im" + std::to_string(i) + ".txt"))
        << "0 0.250000 0.500000 0.300000 0.500000\n1 0.600000 0.166667 0.900000 0.833333 0.550000 0.833333";
  }
  // A label with a class outside the dataset makes its image drop out.
  cv::imwrite((root / "images" / "bad.png").string(), make_sample().image);
  // The dataset is listed with 2 classes, so 0 and 1 are valid and 5 is not.
  std::ofstream(root / "labels" / "bad.txt") << "5 0.5 0.5 0.1 0.1";
  auto images = list_labelled_images((root / "images").string(), 2);
  ASSERT_EQ(images.size(), 6u);
  ASSERT_EQ(images[0].objects.size(), 2u);
  EXPECT_TRUE(images[0].objects[0].polygon.empty());
  EXPECT_EQ(images[0].objects[1].polygon.size(), 3u);
  // Listed labels are still fractions: the box's left side is the outline's smallest x, 0.55, not
  // 110 pixels.
  EXPECT_NEAR(images[0].objects[1].box[0], 0.55, 1e-5);

  auto run = [&](int workers, uint64_t seed) {
    LoaderOptions o;
    o.imgsz = 96;
    o.batch = 4;
    o.workers = workers;
    o.train = true;
    o.shuffle = true;
    o.segments = true;
    o.seed = seed;
    DataLoader dl(images, o);
    std::vector<at::Tensor> out;
    dl.for_each_batch(1, [&](size_t, Batch& b) {
      // Sums stand in for whole tensors when runs are compared: one each for pixels, boxes and
      // masks.
      out.push_back(b.images.to(at::kFloat).sum());
      out.push_back(b.targets.bboxes.sum());
      out.push_back(b.targets.masks.to(at::kFloat).sum());
      EXPECT_EQ(b.images.size(2), 96);
      // The masks come at a quarter of the image side: 96 / 4.
      EXPECT_EQ(b.targets.masks.size(1), 24);
    });
    // Six images in batches of 4 make two batches, the second a short one, with three sums each.
    EXPECT_EQ(out.size(), 6u);
    return out;
  };
  // a and b differ in the number of workers, a and c in the seed.
  auto a = run(0, 5), b = run(3, 5), c = run(0, 6);
  bool differs = false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Exact equality, with no tolerance: the worker count must not change a single draw or the
    // order of the batches.
    EXPECT_TRUE(a[i].equal(b[i])) << i;
    differs = differs || !a[i].equal(c[i]);
  }
  EXPECT_TRUE(differs);
}

namespace {

// OpenCV's PFM reader gives this grey image one channel even for a colour
// read; here under a name of a format the dataset lists.
std::vector<LabelledImage> grey_pfm_and_colour_images(const fs::path& root) {
  fs::create_directories(root / "images");
  fs::create_directories(root / "labels");
  // OpenCV picks its decoder by a file's content, not its extension, so the PFM bytes are still
  // read as PFM.
  test_files::write_file((root / "images" / "a.png").string(),
                         test_files::read_file(ORVANE_TEST_FIXTURES "/image_headers/decoded/cv_grey.pfm"));
  for (const char* name : {"b", "c", "d"}) cv::imwrite((root / "images" / (name + std::string(".png"))).string(),
                                                       make_sample().image);
  for (const char* name : {"a", "b", "c", "d"}) {
    std::ofstream(root / "labels" / (name + std::string(".txt")))
        << "0 0.250000 0.500000 0.300000 0.500000\n1 0.600000 0.166667 0.900000 0.833333 0.550000 0.833333";
  }
  // The tests below take element 0 as the grey a.png, so they depend on the list coming back in
  // name order.
  return list_labelled_images((root / "images").string(), 2);
}

}  // namespace

TEST(Loader, AnImageDecodedInOneChannelIsServedInColour) {
  TempDir tmp;
  const std::vector<LabelledImage> images = grey_pfm_and_colour_images(tmp.path);
  ASSERT_EQ(images.size(), 4u);
  for (const bool train : {true, false}) {
    LoaderOptions o;
    o.imgsz = 64;
    o.batch = 4;
    o.train = train;
    // Combining images in training puts the grey one next to colour ones, which works only if
    // their channel counts match.
    o.augment.mosaic = 1.0;
    o.segments = true;
    DataLoader dl(images, o);
    int batches = 0;
    dl.for_each_batch(1, [&](size_t, Batch& b) {
      ++batches;
      EXPECT_EQ(b.images.sizes(), (at::IntArrayRef{4, 3, 64, 64}));
    });
    // Guards against a loader that yields nothing, in which case the check inside the callback
    // would not run at all.
    EXPECT_EQ(batches, 1);
  }
  // The grey image's pixels in all three channels.
  LoaderOptions o;
  o.imgsz = 21;  // its own long side: not resized
  o.batch = 1;
  DataLoader dl({images[0]}, o);
  dl.for_each_batch(1, [&](size_t, Batch& b) {
    const at::Tensor img = b.images[0];
    EXPECT_TRUE(img[0].equal(img[1]) && img[1].equal(img[2]));
    // A blank image would also have three equal channels, so the pixels must vary.
    EXPECT_GT(img.to(at::kFloat).std().item<float>(), 0);
  });
}

TEST(Loader, AnOpenCVFailureOnAnImageNamesIt) {
  // An image grown past the memory there is: OpenCV's allocation failure
  // names the image it was preparing.
  TempDir tmp;
  const std::vector<LabelledImage> images = grey_pfm_and_colour_images(tmp.path);
  const std::string out = test_child::in_child([&] {
    LoaderOptions o;
    // At 8 bits and three channels, one image of this side takes 30000 * 30000 * 3 bytes, about
    // 2.7 GB.
    o.imgsz = 30000;
    o.batch = 1;
    DataLoader dl({images[0]}, o);
    try {
      dl.for_each_batch(1, [](size_t, Batch&) {});
    } catch (const orvane::RuntimeError& e) {
      return std::string(e.what());
    }
    // Returned when nothing is thrown; it fails the prefix check below and shows up in its
    // message.
    return std::string("no error");
  }, 60);
  const std::string named = "image " + orvane::pytext::repr_str(images[0].image_path) + ": OpenCV failed on it: ";
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(out.rfind(named, 0), 0u) << out;
  EXPECT_NE(out.find("Failed to allocate"), std::string::npos) << out;
}

TEST(Loader, DatasetDescriptionClassNames) {
  TempDir tmp;
  struct Case {
    const char* names;
    std::vector<std::string> want;  // empty: refused with ValueError
  };
  // A map's names are ordered by key, not by how they are written, and its keys must run from 0
  // without a gap: 0 and 2 are refused. A nested list or map is refused as a name, and so is a
  // list as a key.
  const Case cases[] = {
      {"[cat, dog]", {"cat", "dog"}},
      {"{1: dog, 0: cat}", {"cat", "dog"}},
      {"[{a: 1}]", {}},
      {"[[cat]]", {}},
      {"{0: [cat]}", {}},
      {"{[0]: cat}", {}},
      {"{0: cat, 2: dog}", {}},
  };
  for (const auto& c : cases) {
    const fs::path yaml = tmp.path / "data.yaml";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read; each case overwrites the one before.
    std::ofstream(yaml) << "train: images\nval: images\nnames: " << c.names << "\n";
    if (c.want.empty()) {
      EXPECT_THROW(read_dataset_yaml(yaml.string()), orvane::ValueError) << c.names;
    } else {
      EXPECT_EQ(read_dataset_yaml(yaml.string()).names, c.want) << c.names;
    }
  }
}
