#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "common/errors.h"
#include "error_message.h"
#include "helpers.h"
#include "orvane_infer/postprocess/mask.h"

namespace orvane::postprocess {
namespace {

using test::run;

PixelChain concat(PixelChain a, const PixelChain& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

PixelChain reversed(PixelChain c) {
  std::reverse(c.begin(), c.end());
  return c;
}

TEST(EndpointTangent, Cases) {
  EXPECT_EQ(endpoint_tangent({{3, 3}}, true), (std::array<double, 2>{0.0, 0.0}));
  const PixelChain line = run(0, 0, 1, 0, 11);
  EXPECT_EQ(endpoint_tangent(line, true), (std::array<double, 2>{1.0, 0.0}));
  EXPECT_EQ(endpoint_tangent(line, false), (std::array<double, 2>{-1.0, 0.0}));
  // Reference k points in: a bend further in than k does not count.
  const PixelChain bent = concat(run(0, 10, 0, -1, 10), run(1, 0, 1, 0, 6));
  EXPECT_EQ(endpoint_tangent(bent, true), (std::array<double, 2>{1.0, 0.0}));
  const auto diag = endpoint_tangent(bent, true, 8);
  EXPECT_NEAR(diag[0], 6.0 / std::sqrt(45.0), 1e-15);  // reference (0,3)
  EXPECT_NEAR(diag[1], -3.0 / std::sqrt(45.0), 1e-15);
  // End and reference on the same pixel.
  EXPECT_EQ(endpoint_tangent({{2, 2}, {3, 2}, {2, 2}}, true), (std::array<double, 2>{0.0, 0.0}));
  EXPECT_EQ(endpoint_tangent(line, true, 0), (std::array<double, 2>{0.0, 0.0}));
  // Ends further apart than a 64-bit integer holds, and ends one apart
  // where a double's step is larger: the difference is rounded once.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(endpoint_tangent({{kMin, 0}, {kMax, 0}}, true), (std::array<double, 2>{1.0, 0.0}));
  EXPECT_EQ(endpoint_tangent({{0, kMax}, {0, kMin}}, true), (std::array<double, 2>{0.0, -1.0}));
  EXPECT_EQ(endpoint_tangent({{int64_t{1} << 60, 0}, {(int64_t{1} << 60) + 1, 0}}, true),
            (std::array<double, 2>{1.0, 0.0}));
  // A reference behind the end is refused.
  EXPECT_THROW(endpoint_tangent(line, true, -3), ValueError);
  EXPECT_THROW(endpoint_tangent({{3, 3}}, false, -1), ValueError);
}

TEST(StitchChains, OffOrTrivialReturnsTheChainsUnchanged) {
  const std::vector<PixelChain> two{run(0, 0, 1, 0, 11), run(14, 0, 1, 0, 11)};
  EXPECT_EQ(stitch_chains(two, 0.0), two);
  EXPECT_EQ(stitch_chains(two, -3.0), two);
  const std::vector<PixelChain> one{run(0, 0, 1, 0, 11)};
  EXPECT_EQ(stitch_chains(one, 16.0), one);
  EXPECT_TRUE(stitch_chains({}, 16.0).empty());
}

TEST(StitchChains, CollinearFragmentsJoinInEveryOrientation) {
  const PixelChain c0 = run(0, 0, 1, 0, 11);    // (0,0) .. (10,0)
  const PixelChain c1 = run(14, 0, 1, 0, 11);   // (14,0) .. (24,0)
  struct Case {
    const char* what;
    std::vector<PixelChain> in;
    double gap;
    std::vector<PixelChain> out;
  };
  const Case cases[] = {
      {"tail to head", {c0, c1}, 16, {concat(c0, c1)}},
      {"tail to tail", {c0, reversed(c1)}, 16, {concat(c0, c1)}},
      {"head to head: starts at chain 0's tail", {reversed(c0), c1}, 16, {concat(c0, c1)}},
      {"gap exactly the bridge", {c0, c1}, 4, {concat(c0, c1)}},
      {"gap just over the bridge", {c0, c1}, 3.9, {c0, c1}},
      {"three in a row", {c0, c1, run(28, 0, 1, 0, 5)}, 16,
       {concat(concat(c0, c1), run(28, 0, 1, 0, 5))}},
  };
  for (const Case& c : cases) EXPECT_EQ(stitch_chains(c.in, c.gap), c.out) << c.what;
}

TEST(StitchChains, TurnsBeyondTheGateAreNotJoined) {
  const PixelChain h = run(0, 0, 1, 0, 11);
  const PixelChain v = run(12, 0, 0, 1, 11);
  const std::vector<PixelChain> in{h, v};
  EXPECT_EQ(stitch_chains(in, 16), in);
  // A 30 degree kink passes a 35 degree gate, not a 25 degree one.
  const std::vector<PixelChain> kink{h, {{14, 0}, {24, 6}, {34, 12}, {44, 17}, {54, 23}, {64, 29}}};
  EXPECT_EQ(stitch_chains(kink, 16).size(), 1u);
  EXPECT_EQ(stitch_chains(kink, 16, 25).size(), 2u);
}

TEST(StitchChains, GateCosineOfThirtyFiveDegrees) {
  EXPECT_EQ(std::cos(POLYLINE_MAX_TURN_DEG * std::numbers::pi / 180.0), 0.8191520442889918);
}

TEST(StitchChains, LowestCostWinsThenTheNearerPartner) {
  // Chain 0 ends at (10,0) heading right. A straight continuation at a gap
  // of 6 beats a nearer one that comes in at an angle (higher cost).
  const PixelChain c0 = run(0, 0, 1, 0, 11);
  const PixelChain straight_far = run(16, 0, 1, 0, 8);
  const PixelChain angled_near = {{13, 1}, {14, 2}, {15, 3}, {16, 4}, {17, 5}, {18, 6}};
  EXPECT_EQ(stitch_chains({c0, angled_near, straight_far}, 16),
            (std::vector<PixelChain>{concat(c0, straight_far), angled_near}));

  // Two straight continuations of equal cost: the nearer one wins, even
  // when listed later; the other is left alone.
  const PixelChain far = run(16, 0, 1, 0, 6);
  const PixelChain near = run(13, 0, 1, 0, 6);
  EXPECT_EQ(stitch_chains({c0, far, near}, 16),
            (std::vector<PixelChain>{concat(c0, near), far}));
}

TEST(StitchChains, EqualCostAndDistancePicksTheLowerPair) {
  // Two fragments mirror each other above and below the end of chain 0:
  // same cost and distance, so the lower endpoint numbers (chain 1) win.
  const PixelChain c0 = run(0, 0, 1, 0, 11);
  const PixelChain up = {{13, -1}, {14, -1}, {15, -1}, {16, -1}, {17, -1}, {18, -1}};
  const PixelChain down = {{13, 1}, {14, 1}, {15, 1}, {16, 1}, {17, 1}, {18, 1}};
  const auto out = stitch_chains({c0, up, down}, 16);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], concat(c0, up));
  EXPECT_EQ(out[1], down);
}

TEST(StitchChains, NoLoops) {
  // A ring traced as two arcs meeting at both ends: one open path.
  const PixelChain top = {{0, 2}, {1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 2}};
  const PixelChain bottom = {{6, 4}, {5, 5}, {4, 6}, {3, 6}, {2, 6}, {1, 5}, {0, 4}};
  const auto out = stitch_chains({top, bottom}, 16, 90);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), top.size() + bottom.size());
  // The two ends of one chain side by side are never joined to each other.
  const PixelChain u = {{0, 0}, {0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 2}, {3, 1}, {3, 0}};
  const auto alone = stitch_chains({u, run(100, 100, 1, 0, 4)}, 16, 180);
  EXPECT_EQ(alone, (std::vector<PixelChain>{u, run(100, 100, 1, 0, 4)}));
}

TEST(StitchChains, SharedPixelAlwaysPassesAndAppearsTwice) {
  const PixelChain a = run(0, 0, 1, 0, 6);   // ends at (5,0)
  const PixelChain b = run(5, 0, 0, 1, 6);   // starts at (5,0), heading down
  const auto out = stitch_chains({a, b}, 16);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], concat(a, b));
  EXPECT_EQ(out[0][5], out[0][6]);
}

TEST(StitchChains, OnePointChainsAreNeverJoined) {
  const PixelChain c0 = run(0, 0, 1, 0, 11);
  const PixelChain dot = {{11, 0}};
  const PixelChain c2 = run(12, 0, 1, 0, 5);
  const auto out = stitch_chains({dot, c0, c2}, 16);
  EXPECT_EQ(out, (std::vector<PixelChain>{dot, concat(c0, c2)}));
}

TEST(StitchChains, PathsComeInOrderOfTheirStartingEndpoint) {
  const PixelChain free0 = run(0, 50, 1, 0, 6);
  const PixelChain c1 = run(0, 0, 1, 0, 11);
  const PixelChain c2 = run(14, 0, 1, 0, 11);
  EXPECT_EQ(stitch_chains({free0, c1, c2}, 16),
            (std::vector<PixelChain>{free0, concat(c1, c2)}));
  // The same pair listed the other way round starts at chain 0's head.
  EXPECT_EQ(stitch_chains({c2, free0, c1}, 16),
            (std::vector<PixelChain>{concat(reversed(c2), reversed(c1)), free0}));
}

TEST(StitchChains, ZeroTangentJoinsOnlyWithAWideGate) {
  // Chain 0 comes back to its start, so both its ends coincide with their
  // reference points and have no direction.
  const PixelChain loop = {{0, 0}, {1, 0}, {2, 1}, {1, 2}, {0, 1}, {0, 0}};
  EXPECT_EQ(endpoint_tangent(loop, true), (std::array<double, 2>{0.0, 0.0}));
  const PixelChain other = run(-3, 0, -1, 0, 5);
  EXPECT_EQ(stitch_chains({loop, other}, 16, 35).size(), 2u);
  EXPECT_EQ(stitch_chains({loop, other}, 16, 100).size(), 1u);
}

TEST(StitchChains, InputIsNotModifiedAndEmptyChainsAreRefused) {
  const std::vector<PixelChain> in{run(0, 0, 1, 0, 11), run(14, 0, 1, 0, 11)};
  const auto copy = in;
  stitch_chains(in, 16);
  EXPECT_EQ(in, copy);
  EXPECT_THROW(stitch_chains({run(0, 0, 1, 0, 3), {}}, 16), IndexError);
  EXPECT_THROW(stitch_chains(in, std::nan("")), ValueError);
}

TEST(StitchChains, AGapThatIsNoNumberIsRefusedWhateverTheChains) {
  // Before stitching is found to be off or to have nothing to join.
  const std::vector<PixelChain> two{run(0, 0, 1, 0, 11), run(14, 0, 1, 0, 11)};
  for (const std::vector<PixelChain>& chains : {two, std::vector<PixelChain>{two[0]}, std::vector<PixelChain>{}}) {
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { stitch_chains(chains, std::nan("")); }),
              "stitch_chains: gap_bridge must be a number, got nan")
        << chains.size() << " chains";
    EXPECT_EQ(test_errors::message_of<ValueError>([&] { detail::stitch_chains(chains, std::vector<int32_t>(2 * chains.size(), -1), -std::nan("")); }),
              "stitch_chains: gap_bridge must be a number, got nan")
        << chains.size() << " chains, the decoder's stitching";
  }
  // An unbounded gap is a gap.
  EXPECT_EQ(stitch_chains(two, std::numeric_limits<double>::infinity()).size(), 1u);
}

}  // namespace
}  // namespace orvane::postprocess
