// The tag dataset's items: image loading as the host's image library opens
// files, the enhancers, augmentation draws and normalisation.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <fstream>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/errors.h"
#include "common/pytext.h"
#include "in_child.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_tag/tag_dataset.h"
#include "temp_dir.h"

using namespace orvane;
using namespace orvane::orvane_tag;
using training_utils::SampleRng;

namespace {

// Exercises TagDataset from files on disk to normalised tensors, and the colour enhancers directly
// on small matrices. The fixture gives each dataset test a scratch folder and resets the global
// configuration around it, since the dataset takes its normalisation values from there. A typical
// test writes PNGs, builds a dataset over their names and calls get with a SampleRng, the source
// of the augmentation draws. The enhancer tests skip files and compare pixels changed in place
// with worked values.
class TagDatasetTest : public testing::Test {
 protected:
  void SetUp() override { config::reset_for_testing(); }
  void TearDown() override { config::reset_for_testing(); }

  // A PNG in the scratch folder; `bgr_or_grey` as OpenCV writes it.
  std::string write_png(const std::string& name, const cv::Mat& img) {
    // OpenCV treats three-channel data as BGR when writing, so callers give colours in that order,
    // while the dataset's items come out as RGB.
    const std::string path = dir.str(name);
    cv::imwrite(path, img);
    return path;
  }

  TempDir dir;
};

// One RGB value per pixel of a 1-row image, as the enhancers see it.
cv::Mat rgb_row(const std::vector<cv::Vec3b>& px) {
  cv::Mat m(1, static_cast<int>(px.size()), CV_8UC3);
  for (size_t i = 0; i < px.size(); ++i) m.at<cv::Vec3b>(0, static_cast<int>(i)) = px[i];
  return m;
}

TEST_F(TagDatasetTest, AnOpenCVFailureOnAnImageNamesIt) {
  // An image grown past the memory there is: OpenCV's allocation failure
  // names the image it was preparing.
  const std::string path = write_png("grey.png", cv::Mat(9, 9, CV_8UC1, cv::Scalar(51)));
  const std::string out = test_child::in_child([&] {
    // At input size 30000, a three-channel 8-bit image alone needs 30000 * 30000 * 3 = 2.7 billion
    // bytes, although the file on disk is only 9 by 9.
    const TagDataset ds({{"grey.png", {1}}}, dir.str(), 30000, {"a"}, false);
    SampleRng rng(1);
    ds.get(0, rng);
    return std::string("no error");
  }, 60);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // exception arrives as text, not as a C++ object.
  EXPECT_EQ(out.rfind("<exception: image " + pytext::repr_str(path) + ": OpenCV failed on it: ", 0), 0u) << out;
  EXPECT_NE(out.find("Failed to allocate"), std::string::npos) << out;
}

TEST_F(TagDatasetTest, ItemsAreNormalisedRgbOfTheInputSize) {
  // BGR (128, 0, 255) on disk is RGB (255, 0, 128).
  write_png("rgb.png", cv::Mat(10, 14, CV_8UC3, cv::Scalar(128, 0, 255)));
  write_png("grey.png", cv::Mat(9, 9, CV_8UC1, cv::Scalar(51)));
  // The alpha of 10 is nearly transparent: blending over black would turn the red 255 into about
  // 10, so the expected colour can only come from dropping alpha.
  write_png("rgba.png", cv::Mat(8, 12, CV_8UC4, cv::Scalar(128, 0, 255, 10)));
  const TagDataset ds({{"rgb.png", {1, 0}}, {"grey.png", {0, 1}}, {"rgba.png", {1, 1}}}, dir.str(), 6, {"a", "b"},
                      false);
  ASSERT_EQ(ds.size(), 3u);
  const float mean[3] = {0.485f, 0.456f, 0.406f}, sd[3] = {0.229f, 0.224f, 0.225f};
  // A failed ASSERT returns from this lambda only, not from the test, and needs it to return void.
  auto expect_colour = [&](const TagItem& item, const int rgb[3]) {
    ASSERT_EQ(item.image.sizes(), (at::IntArrayRef{3, 6, 6}));
    ASSERT_EQ(item.image.scalar_type(), at::kFloat);
    for (int c = 0; c < 3; ++c) {
      // For the first image, red is (255 / 255 - 0.485) / 0.229, about 2.249, and green is (0 -
      // 0.456) / 0.224, about -2.036.
      const float want = (static_cast<float>(rgb[c]) / 255.0f - mean[c]) / sd[c];
      // The images are a single flat colour, so one pixel per channel stands for the whole plane.
      EXPECT_FLOAT_EQ(item.image[c][3][2].item<float>(), want) << "channel " << c;
    }
  };
  SampleRng rng(1);
  const int rgb[3] = {255, 0, 128}, grey[3] = {51, 51, 51};
  expect_colour(ds.get(0, rng), rgb);
  expect_colour(ds.get(1, rng), grey);
  expect_colour(ds.get(2, rng), rgb);  // alpha dropped, not blended
  const TagItem item = ds.get(2, rng);
  EXPECT_TRUE(at::equal(item.label, at::tensor({1.0f, 1.0f})));

  // Collating adds a leading batch dimension to both image and label.
  const TagItem batch = collate_tags({ds.get(0, rng), ds.get(1, rng)});
  EXPECT_EQ(batch.image.sizes(), (at::IntArrayRef{2, 3, 6, 6}));
  EXPECT_EQ(batch.label.sizes(), (at::IntArrayRef{2, 2}));
}

TEST_F(TagDatasetTest, ImagePathsFollowTheFolderRule) {
  const std::string abs = write_png("abs.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0)));
  SampleRng rng(1);
  // An absolute name wins over the folder.
  const TagDataset absolute({{abs, {1}}}, "/nonexistent/folder", 4, {"a"}, false);
  // The folder does not exist, so loading can succeed only if it is ignored.
  EXPECT_NO_THROW(absolute.get(0, rng));
  // A folder with or without its trailing slash.
  const TagDataset slash({{"abs.png", {1}}}, dir.str() + "/", 4, {"a"}, false);
  EXPECT_NO_THROW(slash.get(0, rng));
}

TEST_F(TagDatasetTest, UnreadableImagesFailWithTheHostsErrors) {
  {
    // The inner scope closes the stream, which flushes the bytes to disk before the dataset opens
    // the file.
    std::ofstream f(dir.str("broken.jpg"), std::ios::binary);
    f << "not an image at all";
  }
  // Building the dataset with a missing file is accepted; the errors below come from get, one item
  // at a time.
  const TagDataset ds({{"missing.png", {1}}, {"broken.jpg", {1}}}, dir.str(), 4, {"a"}, false);
  SampleRng rng(1);
  // The exceptions are caught by hand because the exact message is checked as well as the type.
  try {
    ds.get(0, rng);
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + dir.str("missing.png") + "'");
  }
  try {
    ds.get(1, rng);
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot identify image file '" + dir.str("broken.jpg") +
                                         "': not an image of a format the system reads (or its header is damaged)");
  }
  // Two records make 2 the first index out of range.
  EXPECT_THROW(ds.get(2, rng), IndexError);
}

TEST_F(TagDatasetTest, NormalisationKnobsAreReadWhenBuilt) {
  write_png("w.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(255, 255, 255)));
  config::set("PIXEL_MEAN", Value(List{{Value(0.5), Value(0.5), Value(0.5)}}));
  config::set("PIXEL_STD", Value(List{{Value(0.25), Value(0.5), Value(1.0)}}));
  const TagDataset ds({{"w.png", {1}}}, dir.str(), 4, {"a"}, false);
  // Changed after construction but before the item is read. White must still give (1 - 0.5) / 0.25
  // = 2, then 1 and 0.5; reading the new mean would give 4, 2 and 1.
  config::set("PIXEL_MEAN", Value(List{{Value(0.0), Value(0.0), Value(0.0)}}));
  SampleRng rng(1);
  const at::Tensor img = ds.get(0, rng).image;
  EXPECT_FLOAT_EQ(img[0][0][0].item<float>(), 2.0f);
  EXPECT_FLOAT_EQ(img[1][0][0].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(img[2][0][0].item<float>(), 0.5f);

  // The mean still has three entries here, so the two-entry deviation is the only reason to
  // refuse.
  config::set("PIXEL_STD", Value(List{{Value(0.25), Value(0.5)}}));
  EXPECT_THROW(TagDataset({{"w.png", {1}}}, dir.str(), 4, {"a"}, false), ValueError);
}

TEST_F(TagDatasetTest, AugmentationFollowsTheSampleGeneratorOnly) {
  cv::Mat img(16, 16, CV_8UC3);
  cv::randu(img, 0, 256);
  write_png("r.png", img);
  TagDataset ds({{"r.png", {1}}}, dir.str(), 12, {"a"}, false);
  SampleRng r1(1), r2(2);
  // Differently seeded generators must give the same item while augmentation is off.
  EXPECT_TRUE(at::equal(ds.get(0, r1).image, ds.get(0, r2).image));
  ds.augment = true;  // read at every item
  SampleRng a(5), b(5);
  EXPECT_TRUE(at::equal(ds.get(0, a).image, ds.get(0, b).image));
  bool differs = false;
  // Two seeds may happen to draw alike, so up to four pairs are tried and one difference is
  // enough.
  for (uint64_t s = 10; s < 14 && !differs; ++s) {
    SampleRng x(s), y(s + 100);
    differs = !at::equal(ds.get(0, x).image, ds.get(0, y).image);
  }
  EXPECT_TRUE(differs);
}

TEST(TagEnhancers, BlendTowardsTheDegenerateImage) {
  struct Case {
    const char* what;
    void (*fn)(cv::Mat&, float);
    float factor;
    std::vector<cv::Vec3b> in, want;
  };
  // Expected values are degenerate * (1 - factor) + pixel * factor, limited to 0..255 with the
  // fraction cut off. Brightness takes 101 * 0.8 = 80.8 to 80. Contrast at 1.2 gives 100 * -0.2 +
  // 200 * 1.2 = 220, and black falls to -20, stored as 0. Saturation on pure red gives 76 * 0.2 +
  // 255 * 0.8 = 219.2, stored as 219.
  const Case cases[] = {
      {"brightness cuts towards zero", orvane_tag::detail::adjust_brightness, 0.8f, {{101, 0, 255}}, {{80, 0, 204}}},
      {"brightness clips above 255", orvane_tag::detail::adjust_brightness, 1.2f, {{250, 100, 10}}, {{255, 120, 12}}},
      // Grey mean of the image (0 and 200 halves) is 100.
      {"contrast towards the mean grey", orvane_tag::detail::adjust_contrast, 0.5f, {{0, 0, 0}, {200, 200, 200}},
       {{50, 50, 50}, {150, 150, 150}}},
      {"contrast away from it, clipped", orvane_tag::detail::adjust_contrast, 1.2f, {{0, 0, 0}, {200, 200, 200}},
       {{0, 0, 0}, {220, 220, 220}}},
      // Grey of pure red is 76.
      {"saturation towards the pixel's grey", orvane_tag::detail::adjust_saturation, 0.8f, {{255, 0, 0}}, {{219, 15, 15}}},
      {"factor 1 changes nothing", orvane_tag::detail::adjust_saturation, 1.0f, {{12, 34, 56}}, {{12, 34, 56}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cv::Mat m = rgb_row(c.in);
    c.fn(m, c.factor);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(m.at<cv::Vec3b>(0, static_cast<int>(i)), c.want[i]) << i;
  }
  // A 2 by 2 view of a 4 by 4 image has gaps between its rows. It is refused even at factor 1,
  // where no pixel would change.
  cv::Mat bgr_view = cv::Mat(4, 4, CV_8UC3)(cv::Rect(0, 0, 2, 2));
  EXPECT_THROW(orvane_tag::detail::adjust_brightness(bgr_view, 1.0f), ValueError);
}

TEST(TagEnhancers, MirrorsAboutHalfTheTime) {
  // Left half black, right half white: jitter moves values by at most a
  // fifth, so the left edge tells whether the image was mirrored.
  cv::Mat base(4, 8, CV_8UC3, cv::Scalar(0, 0, 0));
  base(cv::Rect(4, 0, 4, 4)).setTo(cv::Scalar(255, 255, 255));
  int mirrored = 0;
  for (uint64_t s = 0; s < 200; ++s) {
    // The augmentation works in place and a plain Mat copy shares pixels, so each seed needs its
    // own clone.
    cv::Mat m = base.clone();
    SampleRng rng(s);
    orvane_tag::detail::augment_rgb(m, rng);
    if (m.at<cv::Vec3b>(0, 0)[0] > 128) ++mirrored;
  }
  // For 200 even draws the mean is 100 and the standard deviation about 7, so the limits lie more
  // than four deviations away on either side.
  EXPECT_GT(mirrored, 70);
  EXPECT_LT(mirrored, 130);
}

}  // namespace
