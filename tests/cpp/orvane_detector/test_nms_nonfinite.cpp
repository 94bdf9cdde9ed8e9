// Candidates of a damaged network (NaN or an infinity in a box, a score or a
// mask coefficient) never become detections, nor take the place of one.
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <array>
#include <limits>
#include <vector>

#include "detector/nms.h"

using namespace orvane::detector;

namespace {

const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

// Predictions (1, 4 + 2 classes + 1 mask coefficient, anchors) as xywh.
at::Tensor predictions(const std::vector<std::array<float, 7>>& rows) {
  at::Tensor t = at::zeros({static_cast<int64_t>(rows.size()), 7});
  for (size_t i = 0; i < rows.size(); ++i)
    for (int j = 0; j < 7; ++j) t[static_cast<int64_t>(i)][j] = rows[i][j];
  return t.transpose(0, 1).unsqueeze(0).contiguous();
}

TEST(NmsNonFinite, CandidatesHoldingNaNOrInfinityAreNeverKept) {
  struct Case {
    const char* name;
    std::array<float, 7> bad;
  };
  // Each bad candidate scores above the good one and lies far from it.
  const Case cases[] = {
      {"NaN box", {kNaNf, kNaNf, 10, 10, 0.9f, 0.0f, 1.0f}},
      {"infinite size", {80, 80, kInff, 10, 0.9f, 0.0f, 1.0f}},
      {"NaN score of another class", {80, 80, 10, 10, 0.9f, kNaNf, 1.0f}},
      {"infinite score", {80, 80, 10, 10, kInff, 0.0f, 1.0f}},
      {"NaN mask coefficient", {80, 80, 10, 10, 0.9f, 0.0f, kNaNf}},
  };
  for (const Case& c : cases) {
    const at::Tensor p = predictions({c.bad, {10, 10, 10, 10, 0.6f, 0.1f, 1.0f}});
    NmsOptions o;
    o.nm = 1;
    o.max_det = 1;  // a kept bad candidate would take the only place
    std::vector<int64_t> nonfinite;
    const auto out = non_max_suppression(p, o, &nonfinite);
    ASSERT_EQ(out[0].size(0), 1) << c.name;
    EXPECT_TRUE(at::isfinite(out[0]).all().item<bool>()) << c.name;
    EXPECT_FLOAT_EQ(out[0][0][4].item<float>(), 0.6f) << c.name;
    EXPECT_EQ(nonfinite, (std::vector<int64_t>{1})) << c.name;
  }
}

TEST(NmsNonFinite, EveryValueNaNGivesNothingAndCountsEveryCandidate) {
  const at::Tensor p = at::full({2, 7, 5}, kNaNf);
  NmsOptions o;
  o.nm = 1;
  o.conf = 0.0;
  std::vector<int64_t> nonfinite;
  const auto out = non_max_suppression(p, o, &nonfinite);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(0), 0);
  EXPECT_EQ(out[1].size(0), 0);
  EXPECT_EQ(nonfinite, (std::vector<int64_t>{5, 5}));
}

}  // namespace
