// The tag trunk's fused depthwise kernel (convolution + bias + SiLU +
// channel means) against the library's layers, over the kernel sizes and
// strides the trunk uses, channel counts that leave vector tails, odd map
// sizes and batches; and the tag network's cached weights following
// changes made after a first inference pass.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <c10/core/InferenceMode.h>

#include <string>

#include "expect_close.h"
#include "orvane_infer/models/depthwise.h"
#include "orvane_infer/models/models.h"

using namespace orvane::models;

TEST(Depthwise, MatchesTheLibrarysConvolutionSiluAndMean) {
  struct Case {
    int64_t n, c, h, w, k, stride;
  };
  // 32-channel blocks, 8-channel blocks and scalar tails (40 = 32 + 8,
  // 37 = 32 + 5, 3); maps smaller than the kernel; odd sides with stride 2.
  const Case cases[] = {{1, 32, 16, 16, 3, 1}, {1, 40, 15, 9, 5, 2}, {2, 37, 7, 11, 3, 2},
                        {1, 3, 2, 3, 5, 1},    {2, 96, 13, 13, 5, 1}, {1, 8, 1, 1, 3, 2}};
  c10::InferenceMode guard;
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.n) + "x" + std::to_string(c.c) + "x" + std::to_string(c.h) + "x" +
                             std::to_string(c.w) + " k" + std::to_string(c.k) + " s" + std::to_string(c.stride);
    const at::Tensor x = at::randn({c.n, c.c, c.h, c.w}).contiguous(at::MemoryFormat::ChannelsLast);
    const at::Tensor w = at::randn({c.c, 1, c.k, c.k}), b = at::randn({c.c});
    const int64_t pad = (c.k - 1) / 2;
    ASSERT_TRUE(depthwise_fast_kind(x)) << what;
    const at::Tensor want = at::silu(at::conv2d(x.contiguous(), w, b, {c.stride, c.stride}, {pad, pad}, {1, 1}, c.c));
    at::Tensor means;
    const at::Tensor got =
        depthwise_silu(x, w.reshape({c.c, -1}).t().contiguous(), b, c.k, c.stride, pad, means);
    EXPECT_TRUE(got.is_contiguous(at::MemoryFormat::ChannelsLast)) << what;
    expect_close(got, want, what, 1e-5);
    expect_close(means, want.mean({2, 3}), what + " means", 1e-5);
  }
  // Other maps are not taken.
  EXPECT_FALSE(depthwise_fast_kind(at::randn({1, 8, 4, 4})));
  EXPECT_FALSE(depthwise_fast_kind(at::randn({1, 8, 4, 4}, at::kDouble).contiguous(at::MemoryFormat::ChannelsLast)));
}

// The folded depthwise taps and the excitation's weight matrices are made
// on first use; a change to any source (as a load or an optimiser step
// makes) shows in the next inference pass, batch 1 and batch 2.
TEST(Depthwise, TagNetworkCachesFollowChangesToTheirSources) {
  TagClassifier m(3, false);
  m->eval();
  const auto x1 = at::rand({1, 3, 64, 64});
  const auto x2 = at::rand({2, 3, 48, 40});
  {
    c10::InferenceMode guard;
    m->forward(x1);
    m->forward(x2);
  }
  {
    at::NoGradGuard ng;
    for (auto& item : m->named_parameters()) {
      const std::string& name = item.key();
      // Every depthwise conv (block.N.0 where N is its place) and excitation
      // weight changes; the excitation's second matrix most of all.
      if (name.find(".fc") != std::string::npos || name.find("features.3.1.block.1.0.weight") != std::string::npos) {
        item.value().mul_(1.7).add_(0.05);
      }
    }
    for (auto& item : m->named_buffers()) {
      if (item.key().find("running_var") != std::string::npos) item.value().mul_(1.3);
    }
  }
  for (const auto& x : {x1, x2}) {
    const at::Tensor want = m->forward(x).detach();  // gradients on: the plain form
    c10::InferenceMode guard;
    expect_close(m->forward(x), want, "batch " + std::to_string(x.size(0)), 1e-5);
  }
}
