/*
 * Exercises the path from a BGR image to per-channel probabilities: preprocess builds a normalised
 * 1 x 3 x S x S tensor, seg_probs passes it to a network, applies the sigmoid, then resizes into a
 * ProbabilityMap. Networks here are lambdas, so a test fixes the logits and can count the calls. A
 * map keeps its channels stacked downwards in one float image, which is why channels * height must
 * fit an int. The size tests reach those limits with empty shapes or sizes refused early.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <opencv2/core.hpp>

#include "common/errors.h"
#include "error_message.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

const c10::Device kCpu(c10::kCPU);

TEST(Preprocess, SquashesToSquareInputWithBatchDimension) {
  cv::Mat img(300, 500, CV_8UC3, cv::Scalar(10, 20, 30));
  at::Tensor t = preprocess(img, 640, kCpu);
  EXPECT_EQ(t.sizes(), (std::vector<int64_t>{1, 3, 640, 640}));
  EXPECT_EQ(t.scalar_type(), at::kFloat);
  EXPECT_TRUE(t.is_contiguous());
  EXPECT_TRUE(t.device().is_cpu());
}

// Each expected value is (v / 255 - mean) / std. For red the mean is 0.485 and the std 0.229, so
// 255 gives 0.515 / 0.229 = 2.2489 and 0 gives -2.1179.
TEST(Preprocess, NormalisesInRgbOrder) {
  struct Case {
    cv::Vec3b bgr;
    float r, g, b;
  };
  const Case cases[] = {
      {{255, 255, 255}, 2.2489f, 2.4286f, 2.6400f},
      {{0, 0, 0}, -2.1179f, -2.0357f, -1.8044f},
      {{255, 0, 0}, -2.1179f, -2.0357f, 2.6400f},  // pure blue lands in channel 2
  };
  for (const Case& c : cases) {
    cv::Mat img(4, 6, CV_8UC3, cv::Scalar(c.bgr[0], c.bgr[1], c.bgr[2]));
    // A deep copy is needed: a plain cv::Mat copy shares its pixels with img, so the comparison
    // below could never see a change.
    const cv::Mat before = img.clone();
    at::Tensor t = preprocess(img, 8, kCpu);
    EXPECT_NEAR(t[0][0][3][3].item<float>(), c.r, 1e-4);
    EXPECT_NEAR(t[0][1][3][3].item<float>(), c.g, 1e-4);
    EXPECT_NEAR(t[0][2][3][3].item<float>(), c.b, 1e-4);
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0) << "the image must not change";
  }
}

TEST(Preprocess, UsesAreaInterpolation) {
  // Area interpolation of a 2 x 2 checker into one pixel averages all four.
  cv::Mat img(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
  img.at<cv::Vec3b>(0, 0) = {200, 200, 200};
  img.at<cv::Vec3b>(1, 1) = {200, 200, 200};
  at::Tensor t = preprocess(img, 1, kCpu);
  // Two of the four pixels are 200, so the mean is 100 and the result (0.3922 - 0.485) / 0.229 =
  // -0.405. Picking a single pixel would give the value for 0 or 200 instead.
  EXPECT_NEAR(t[0][0][0][0].item<float>(), (100.0f / 255.0f - 0.485f) / 0.229f, 1e-5);
}

TEST(Preprocess, RejectsWhatIsNoColourImage) {
  EXPECT_THROW(preprocess(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), 8, kCpu), ValueError);
  EXPECT_THROW(preprocess(cv::Mat(), 8, kCpu), ValueError);
  EXPECT_THROW(preprocess(cv::Mat(4, 4, CV_8UC3, cv::Scalar(0)), 0, kCpu), ValueError);
}

TEST(SegProbs, MapHasTheRequestedSizeAndStaysInUnitRange) {
  cv::Mat img(300, 500, CV_8UC3, cv::Scalar(1, 2, 3));
  int calls = 0;
  SegNetwork net = [&](const at::Tensor& x) {
    ++calls;
    EXPECT_EQ(x.sizes(), (std::vector<int64_t>{1, 3, 64, 64}));
    // The network has to run with gradients off, so that inference records no autograd graph.
    EXPECT_FALSE(at::GradMode::is_enabled());
    // Extreme logits in a checker pattern: the resize must not leave 0..1.
    at::Tensor l = at::full({1, 2, 64, 64}, 80.0f);
    // Sets rows 0, 2, 4 and so on of channel 0 to -80 across all columns; channel 1 stays at 80
    // throughout.
    l.index_put_({0, 0, at::indexing::Slice(0, at::indexing::None, 2)}, -80.0f);
    return l;
  };
  ProbabilityMap m = seg_probs(net, img, 64, kCpu, 300, 500);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.channels, 2);
  EXPECT_EQ(m.height, 300);
  EXPECT_EQ(m.width, 500);
  double lo, hi;
  // The channels share one image, so a single search covers the range of both.
  cv::minMaxLoc(m.data, &lo, &hi);
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 1.0);
  // sigmoid(80) rounds to 1 in float, and channel 1 is constant, so resizing must leave it at 1.
  EXPECT_FLOAT_EQ(m.channel(1).at<float>(150, 250), 1.0f);
}

TEST(SegProbs, SameSizeGivesTheSigmoidOfTheLogits) {
  at::Tensor logits = at::randn({1, 3, 16, 16}, at::TensorOptions().dtype(at::kFloat));
  SegNetwork net = [&](const at::Tensor&) { return logits; };
  ProbabilityMap m = seg_probs(net, cv::Mat(40, 30, CV_8UC3, cv::Scalar(0)), 16, kCpu, 16, 16);
  // Contiguous storage is what makes the flat index below valid: channel 1, row 2, column 3 is at
  // (1 * 16 + 2) * 16 + 3 = 291. The tensor must stay alive while e is read.
  at::Tensor expect = at::sigmoid(logits)[0].contiguous();
  const float* e = expect.data_ptr<float>();
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 16; ++r)
      for (int x = 0; x < 16; ++x)
        ASSERT_FLOAT_EQ(m.channel(c).at<float>(r, x), e[(c * 16 + r) * 16 + x]);
}

TEST(SegProbs, SigmoidComesBeforeTheBilinearResize) {
  // Logits 0 and 4 in two columns: resizing probabilities gives
  // 0.75 * sigmoid(0) + 0.25 * sigmoid(4) at column 1; resizing the logits
  // first would give sigmoid(1), a different value.
  at::Tensor logits = at::tensor({0.0f, 4.0f}).reshape({1, 1, 1, 2});
  SegNetwork net = [&](const at::Tensor&) { return logits; };
  ProbabilityMap m = seg_probs(net, cv::Mat(1, 2, CV_8UC3, cv::Scalar(0)), 1, kCpu, 1, 4);
  // With p1 = 0.9820, column 1 should be 0.375 + 0.2455 = 0.6205, well apart from sigmoid(1) =
  // 0.7311.
  const float p0 = 0.5f, p1 = 1.0f / (1.0f + std::exp(-4.0f));
  // align_corners false: output column 1 samples source x = 0.25.
  EXPECT_NEAR(m.channel(0).at<float>(0, 1), 0.75f * p0 + 0.25f * p1, 1e-6);
  // Column 0 samples source x = -0.25 and column 3 samples 1.25; both are clamped to the nearest
  // source column, so the ends keep p0 and p1 unmixed.
  EXPECT_NEAR(m.channel(0).at<float>(0, 0), p0, 1e-6);
  EXPECT_NEAR(m.channel(0).at<float>(0, 3), p1, 1e-6);
}

TEST(SegProbs, OneChannelKeepsItsChannelDimension) {
  SegNetwork net = [](const at::Tensor& x) { return x.narrow(1, 0, 1); };
  ProbabilityMap m = seg_probs(net, cv::Mat(5, 7, CV_8UC3, cv::Scalar(0)), 8, kCpu, 5, 7);
  EXPECT_EQ(m.channels, 1);
  EXPECT_EQ(m.data.rows, 5);
  EXPECT_EQ(m.data.cols, 7);
}

TEST(SegProbs, RejectsBadOutputs) {
  cv::Mat img(5, 7, CV_8UC3, cv::Scalar(0));
  // This output lacks the batch dimension; the next network is well formed, so there the zero map
  // height alone causes the error.
  SegNetwork flat = [](const at::Tensor&) { return at::zeros({3, 8, 8}); };
  EXPECT_THROW(seg_probs(flat, img, 8, kCpu, 5, 7), ValueError);
  SegNetwork ok = [](const at::Tensor&) { return at::zeros({1, 1, 8, 8}); };
  EXPECT_THROW(seg_probs(ok, img, 8, kCpu, 0, 7), ValueError);
}

TEST(ProbabilityMap, ChannelIsAViewAndOutOfRangeIsAnIndexError) {
  ProbabilityMap m = make_probability_map(2, 3, 4);
  m.channel(1).at<float>(2, 3) = 0.25f;
  // Channel 1 starts at row 1 * 3 of the stacked image, so its row 2 is data row 5.
  EXPECT_EQ(m.data.at<float>(5, 3), 0.25f);
  EXPECT_THROW(m.channel(2), IndexError);
  float buf[2 * 3 * 4] = {};
  ProbabilityMap v = view_probability_map(buf, 2, 3, 4);
  v.channel(0).at<float>(1, 1) = 0.5f;
  // A viewing map writes straight into the caller's array: row 1, column 1 at width 4 is element
  // 5.
  EXPECT_EQ(buf[5], 0.5f);
}

// Sizes whose products leave the int range, or whose floats no buffer could
// hold, are refused with their values before anything is allocated; the
// largest sizes that fit are taken (all with a zero size, so nothing is
// allocated for them either).
TEST(ProbabilityMap, SizesPastTheIntRangeAreValueErrorsNamingThem) {
  const std::string range = "a probability map needs channels, height, width and channels * height of at most "
                            "2147483647, got ";
  const std::string values = "a probability map needs at most 2305843009213693951 values (channels * height * "
                             "width), got ";
  struct Case {
    int64_t c, h, w;
    std::string error;  // empty: taken
  };
  // The edge lies between 46340 * 46340 = 2147395600, which fits an int, and 46341 * 46341 =
  // 2147488281, which does not. Values such as 4294967297 would become 1 if cut to 32 bits, so
  // they must be checked while still 64 bits wide. 1073741825 * 2147483647 is just past the value
  // limit, although both factors fit an int.
  const Case cases[] = {
      {70000, 70000, 1, range + "(70000, 70000, 1)"},
      {70000, 70000, 0, range + "(70000, 70000, 0)"},
      {46341, 46341, 0, range + "(46341, 46341, 0)"},
      {46340, 46340, 0, ""},
      {1, 2147483647, 0, ""},
      {2147483647, 1, 0, ""},
      {0, 2147483647, 2147483647, ""},
      {1, 2147483648, 0, range + "(1, 2147483648, 0)"},
      {4294967297, 0, 1, range + "(4294967297, 0, 1)"},
      {0, 0, 2147483648, range + "(0, 0, 2147483648)"},
      {2147483647, 1, 2147483647, values + "(2147483647, 1, 2147483647)"},
      {1073741825, 1, 2147483647, values + "(1073741825, 1, 2147483647)"},
      {-1, 2, 3, "a probability map needs non-negative sizes, got (-1, 2, 3)"},
      {2, 3, -4294967296, "a probability map needs non-negative sizes, got (2, 3, -4294967296)"},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.c) + ", " + std::to_string(c.h) + ", " + std::to_string(c.w);
    const std::string got_make =
        test_errors::message_of<ValueError>([&] { make_probability_map(c.c, c.h, c.w); });
    const std::string got_view =
        test_errors::message_of<ValueError>([&] { view_probability_map(nullptr, c.c, c.h, c.w); });
    const std::string want = c.error.empty() ? "<no error>" : c.error;
    EXPECT_EQ(got_make, want) << what;
    EXPECT_EQ(got_view, want) << what;
    if (c.error.empty()) {
      // A null buffer will do because each accepted case has a zero size, so there is no element
      // to read.
      ProbabilityMap m = view_probability_map(nullptr, c.c, c.h, c.w);
      EXPECT_EQ(m.channels, c.c) << what;
      EXPECT_EQ(m.height, c.h) << what;
      EXPECT_EQ(m.width, c.w) << what;
      EXPECT_EQ(m.data.cols, c.w) << what;
    }
  }
}

TEST(Preprocess, AnInputSizeWhoseRowsLeaveTheIntRangeIsAValueError) {
  const cv::Mat img(4, 4, CV_8UC3, cv::Scalar(0));
  // The limit is 2147483647 / 3 rounded down: 715827882 * 3 = 2147483646 fits an int, 715827883 *
  // 3 does not. 4294967304 cut to 32 bits would be 8, a usable size, and so must not slip through.
  for (int64_t size : {int64_t{715827883}, int64_t{2147483648}, int64_t{4294967304}}) {
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { preprocess(img, size, kCpu); }),
              "input_size must be at most 715827882, got " + std::to_string(size));
  }
}

TEST(SegProbs, MapSizesPastTheIntRangeAreValueErrors) {
  const cv::Mat img(5, 7, CV_8UC3, cv::Scalar(0));
  int calls = 0;
  SegNetwork net = [&](const at::Tensor&) {
    ++calls;
    return at::zeros({1, 1, 8, 8});
  };
  // Refused before the network runs.
  EXPECT_EQ(test_errors::message_of<ValueError>([&] { seg_probs(net, img, 8, kCpu, 4294967301, 5); }),
            "seg_probs needs a map size of at most 2147483647 x 2147483647, got 4294967301 x 5");
  EXPECT_EQ(test_errors::message_of<ValueError>([&] { seg_probs(net, img, 8, kCpu, 5, 2147483648); }),
            "seg_probs needs a map size of at most 2147483647 x 2147483647, got 5 x 2147483648");
  EXPECT_EQ(calls, 0);
  // More channels than a map holds, from a network whose output is empty.
  SegNetwork wide = [](const at::Tensor&) { return at::zeros({1, 4294967297, 0, 0}); };
  EXPECT_EQ(test_errors::message_of<ValueError>([&] { seg_probs(wide, img, 8, kCpu, 1, 1); }),
            "a probability map needs channels, height, width and channels * height of at most 2147483647, got "
            "(4294967297, 1, 1)");
  // 70000 channels and a height of 70000 each fit an int, but their product of 4900000000 rows
  // does not. The channel count is known only from the output, so this refusal follows the network
  // call.
  SegNetwork tall = [](const at::Tensor&) { return at::zeros({1, 70000, 0, 0}); };
  EXPECT_EQ(test_errors::message_of<ValueError>([&] { seg_probs(tall, img, 8, kCpu, 70000, 1); }),
            "a probability map needs channels, height, width and channels * height of at most 2147483647, got "
            "(70000, 70000, 1)");
}

}  // namespace
}  // namespace orvane::postprocess
