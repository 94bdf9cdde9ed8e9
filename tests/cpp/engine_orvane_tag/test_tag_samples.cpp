// Tag vocabulary, sample building with its negative draw, and per-tag thresholds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/errors.h"
#include "orvane_engine/orvane_tag/tag_samples.h"

using namespace orvane;
using namespace orvane::orvane_tag;

namespace {

data::ImageRecord rec(const std::string& name, std::vector<std::string> tags) {
  data::ImageRecord r;
  r.id = name;
  r.name = name;
  for (auto& t : tags) r.tags.push_back({t});
  return r;
}

// `positives` tagged images ("p0", ...) and `pool` tag-less ones ("n0", ...).
std::vector<data::ImageRecord> dataset(int positives, int pool) {
  std::vector<data::ImageRecord> out;
  for (int i = 0; i < positives; ++i) out.push_back(rec("p" + std::to_string(i), {"cat"}));
  for (int i = 0; i < pool; ++i) out.push_back(rec("n" + std::to_string(i), {}));
  return out;
}

std::vector<std::string> names(const std::vector<TagSample>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.name);
  return out;
}

}  // namespace

TEST(TagNames, SortedDistinctByCodePoint) {
  const std::vector<data::ImageRecord> images = {rec("a", {"dog", "Zebra", "dog"}), rec("b", {}),
                                                 rec("c", {"\xC3\xA9t\xC3\xA9", "cat", "dog"})};
  EXPECT_EQ(get_tag_names_from_xml(images),
            (std::vector<std::string>{"Zebra", "cat", "dog", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_TRUE(get_tag_names_from_xml({rec("a", {}), rec("b", {})}).empty());
}

TEST(TagSamples, MultiHotVectorsAndThePool) {
  const std::vector<std::string> tags = {"cat", "dog"};
  const std::vector<data::ImageRecord> images = {rec("a", {"dog", "dog"}), rec("b", {"unknown"}), rec("c", {"cat", "dog"}),
                                                 rec("d", {})};
  const TagSamples s = build_tag_samples(images, tags, 100.0, 1);
  ASSERT_EQ(names(s.positives), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(s.positives[0].label, (std::vector<float>{0, 1}));
  EXPECT_EQ(s.positives[1].label, (std::vector<float>{1, 1}));
  // A record whose only tags are unknown joins the tag-less pool.
  const std::vector<std::string> neg = names(s.negatives);
  EXPECT_EQ(std::set<std::string>(neg.begin(), neg.end()), (std::set<std::string>{"b", "d"}));
  for (const auto& n : s.negatives) EXPECT_EQ(n.label, (std::vector<float>{0, 0}));
}

TEST(TagSamples, NegativeCounts) {
  struct Case {
    int positives, pool;
    double ratio;
    size_t negatives;
  };
  const Case cases[] = {
      {5, 50, 0.3, 2},    // 1.5 rounds to the even 2
      {15, 50, 0.3, 4},   // 4.5 rounds to the even 4, not 5
      {1, 50, 0.3, 0},    // 0.3 rounds to 0
      {10, 1, 0.3, 1},    // capped by the pool
      {0, 20, 0.3, 0},    // no positives, no negatives
      {10, 20, 0.0, 0},   // ratio zero
      {10, 20, -1.0, 0},  // a negative ratio wants nothing
      {10, 7, 1e6, 7},    // every tag-less record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.positives << " positives, pool " << c.pool << ", ratio " << c.ratio);
    const TagSamples s = build_tag_samples(dataset(c.positives, c.pool), {"cat"}, c.ratio, 42);
    EXPECT_EQ(s.positives.size(), static_cast<size_t>(c.positives));
    EXPECT_EQ(s.negatives.size(), c.negatives);
  }
}

TEST(TagSamples, DrawIsSeededDistinctAndShuffled) {
  const auto images = dataset(20, 30);
  const TagSamples a = build_tag_samples(images, {"cat"}, 0.5, 7);
  const TagSamples b = build_tag_samples(images, {"cat"}, 0.5, 7);
  const TagSamples c = build_tag_samples(images, {"cat"}, 0.5, 8);
  ASSERT_EQ(a.negatives.size(), 10u);
  EXPECT_EQ(names(a.negatives), names(b.negatives));
  EXPECT_NE(names(a.negatives), names(c.negatives));
  const std::vector<std::string> drawn = names(a.negatives);
  EXPECT_EQ(std::set<std::string>(drawn.begin(), drawn.end()).size(), drawn.size());
  for (const auto& n : drawn) EXPECT_EQ(n[0], 'n');

  // Wanting the whole pool returns all of it, in drawn (not input) order.
  const TagSamples all = build_tag_samples(images, {"cat"}, 10.0, 7);
  std::vector<std::string> got = names(all.negatives), in_order = got;
  std::sort(in_order.begin(), in_order.end(), [](const std::string& x, const std::string& y) {
    return std::stoi(x.substr(1)) < std::stoi(y.substr(1));
  });
  EXPECT_EQ(got.size(), 30u);
  EXPECT_NE(got, in_order);
}

TEST(TagSamples, RatioWithoutFiniteCountIsRefused) {
  const auto images = dataset(3, 3);
  EXPECT_THROW(build_tag_samples(images, {"cat"}, std::nan(""), 1), ValueError);
  EXPECT_THROW(build_tag_samples(images, {"cat"}, INFINITY, 1), ValueError);
}

namespace {

float logit(double p) { return static_cast<float>(std::log(p / (1 - p))); }

}  // namespace

TEST(Thresholds, PerColumnChoices) {
  // Columns: separable (positives 0.97, negatives 0.02); no positive at all;
  // best F1 first reached at 0.3 and again at 0.6; nothing ever above 0.95.
  const std::vector<std::vector<double>> probs = {
      {0.97, 0.9, 0.62, 0.99}, {0.97, 0.1, 0.32, 0.99}, {0.02, 0.8, 0.62, 0.99}, {0.02, 0.3, 0.32, 0.99},
  };
  const std::vector<std::vector<float>> labels = {{1, 0, 1, 1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 1}};
  std::vector<float> z, y;
  for (size_t i = 0; i < probs.size(); ++i) {
    for (size_t j = 0; j < 4; ++j) {
      z.push_back(logit(probs[i][j]));
      y.push_back(labels[i][j]);
    }
  }
  const std::vector<double> t = _per_class_thresholds(z, y, 4, 4);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_DOUBLE_EQ(t[0], 0.05);  // the first grid value already reaches F1 1
  EXPECT_DOUBLE_EQ(t[1], 0.5);   // no positive: F1 stays 0
  EXPECT_DOUBLE_EQ(t[2], 0.35);  // 0.32 < t: negatives out, positives (0.62) in
  EXPECT_DOUBLE_EQ(t[3], 0.05);  // every row positive and predicted everywhere
}

TEST(Thresholds, TiesKeepTheLowestValue) {
  // Positives 0.32 and 0.62, negatives 0.28, 0.5 and 0.58. F1 over the grid:
  // 0.571 up to 0.25, 0.667 at 0.3, 0.4 from 0.35 to 0.45, 0.5 at 0.5 and
  // 0.55, 0.667 again at 0.6, then 0. The earlier of the two best wins.
  const std::vector<float> z = {logit(0.32), logit(0.62), logit(0.28), logit(0.5), logit(0.58)};
  EXPECT_DOUBLE_EQ(_per_class_thresholds(z, {1, 1, 0, 0, 0}, 5, 1)[0], 0.3);
}

TEST(Thresholds, EveryResultIsAGridValue) {
  std::vector<float> z, y;
  for (int i = 0; i < 60; ++i) {
    z.push_back(static_cast<float>((i * 37 % 23) - 11) / 4.0f);
    y.push_back(static_cast<float>(i * 7 % 3 == 0));
  }
  for (double t : _per_class_thresholds(z, y, 20, 3)) {
    const double steps = (t - 0.05) / 0.05;
    EXPECT_NEAR(steps, std::round(steps), 1e-9) << t;
    EXPECT_GE(t, 0.05);
    EXPECT_LE(t, 0.95);
    EXPECT_EQ(t, std::round(t * 1000) / 1000);
  }
}

TEST(Thresholds, EmptyShapes) {
  EXPECT_EQ(_per_class_thresholds({}, {}, 0, 3), (std::vector<double>{0.5, 0.5, 0.5}));
  EXPECT_TRUE(_per_class_thresholds({}, {}, 5, 0).empty());
  EXPECT_THROW(_per_class_thresholds({0.1f, 0.2f}, {1.0f}, 1, 2), ValueError);
  EXPECT_THROW(_per_class_thresholds({0.1f, 0.2f}, {1.0f, 0.0f}, 2, 2), ValueError);
}
