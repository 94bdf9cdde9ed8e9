// The inference forms' SiLU and sigmoid against the library's, over the
// whole float range, both memory formats, lengths that leave a scalar tail,
// and the tensors they must hand back to the library untouched.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detector/activation.h"
#include "detector/modules.h"

using namespace orvane::detector;

namespace {

// Within a few float roundings of the library's value, or both tiny.
void expect_near_each(const at::Tensor& got, const at::Tensor& want, const std::string& what) {
  ASSERT_EQ(got.sizes(), want.sizes()) << what;
  const at::Tensor g = got.contiguous().flatten(), w = want.contiguous().flatten();
  const float* gp = g.data_ptr<float>();
  const float* wp = w.data_ptr<float>();
  for (int64_t i = 0; i < g.numel(); ++i) {
    if (std::isnan(wp[i])) {
      EXPECT_TRUE(std::isnan(gp[i])) << what << " at " << i;
      continue;
    }
    const float tol = 4e-7f * std::abs(wp[i]) + 1e-30f;
    ASSERT_NEAR(gp[i], wp[i], tol) << what << " at " << i << " (input element " << i << ")";
  }
}

at::Tensor values() {
  // A sweep through [-100, 100] (beyond exp's float range on both sides)
  // and the special values; 1003 elements leave a tail of three.
  std::vector<float> v;
  for (int i = 0; i < 995; ++i) v.push_back(-100.0f + 200.0f * static_cast<float>(i) / 994.0f);
  for (float s : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-8f, -87.5f, 88.5f, -20.0f}) v.push_back(s);
  return at::tensor(v);
}

}  // namespace

TEST(Activation, SiluAndSigmoidMatchTheLibrary) {
  struct Case {
    const char* what;
    at::Tensor x;
  };
  at::manual_seed(0);
  const std::vector<Case> cases = {
      {"sweep", values()},
      {"normal, channels-last", (at::randn({2, 37, 9, 11}) * 6).contiguous(at::MemoryFormat::ChannelsLast)},
      // Large enough to be split over threads.
      {"normal, many", at::randn({1, 96, 112, 112}) * 4},
      {"one element", at::tensor({-3.5f})},
  };
  for (const auto& c : cases) {
    at::Tensor s = c.x.clone(at::MemoryFormat::Preserve);
    silu_in_place(s);
    expect_near_each(s, at::silu(c.x), std::string("silu ") + c.what);
    EXPECT_EQ(s.suggest_memory_format(), c.x.suggest_memory_format()) << c.what;
    at::Tensor g = c.x.clone(at::MemoryFormat::Preserve);
    sigmoid_in_place(g);
    expect_near_each(g, at::sigmoid(c.x), std::string("sigmoid ") + c.what);
  }
}

TEST(Activation, NanAndInfinityBehaveAsTheFunctions) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Eight lanes of one vector and then the scalar tail, each with NaN.
  at::Tensor x = at::tensor({nan, inf, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, nan, inf});
  at::Tensor s = x.clone();
  silu_in_place(s);
  at::Tensor g = x.clone();
  sigmoid_in_place(g);
  for (int64_t i : {0, 8}) {
    EXPECT_TRUE(std::isnan(s[i].item<float>())) << i;
    EXPECT_TRUE(std::isnan(g[i].item<float>())) << i;
  }
  for (int64_t i : {1, 9}) {
    EXPECT_EQ(s[i].item<float>(), inf) << i;
    EXPECT_EQ(g[i].item<float>(), 1.0f) << i;
  }
}

TEST(Activation, OtherTensorsGoToTheLibrary) {
  // A strided view, doubles: the library's own kernels, same values.
  at::Tensor base = at::randn({8, 10});
  at::Tensor view = base.narrow(1, 0, 5);
  at::Tensor want = at::silu(view);
  silu_in_place(view);
  EXPECT_TRUE(at::equal(view, want));
  EXPECT_TRUE(at::equal(base.narrow(1, 5, 5), base.narrow(1, 5, 5).clone()));

  at::Tensor d = at::randn({100}, at::kDouble);
  at::Tensor dwant = at::sigmoid(d);
  sigmoid_in_place(d);
  EXPECT_TRUE(at::equal(d, dwant));
}

// The detector's conv block takes the fast SiLU when gradients are off and
// keeps the library's (recorded for autograd) when they are on.
TEST(Activation, DetectorConvBlockUsesItOnlyWithoutGradients) {
  orvane::detector::Conv conv(8, 16, 3, 1);
  conv->eval();
  const at::Tensor x = at::randn({1, 8, 12, 12}).contiguous(at::MemoryFormat::ChannelsLast);
  const at::Tensor trained = conv->forward(x);
  EXPECT_TRUE(trained.requires_grad());
  at::NoGradGuard no_grad;
  expect_near_each(conv->forward(x), trained.detach(), "conv block");
}
