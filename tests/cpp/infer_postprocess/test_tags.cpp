/*
 * Checks how decode_tags turns a row of logits into tag detections. Each test builds a tensor with
 * logits(), passes it with a list of names, and reads back labels, record fields or the exception.
 * Position ties the inputs together: logit i belongs to name i and, when thresholds come as a
 * list, to threshold i.
 */
#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cmath>

#include "common/errors.h"
#include "helpers.h"

namespace orvane::postprocess {
namespace {

using test::names;

// With batch set, n values become shape (1, n); without it the tensor stays flat.
at::Tensor logits(std::vector<float> v, bool batch = true) {
  at::Tensor t = at::tensor(v);
  return batch ? t.unsqueeze(0) : t;
}

std::vector<std::string> labels(const std::vector<Detection>& ds) {
  std::vector<std::string> out;
  for (const Detection& d : ds) out.push_back(d.label);
  return out;
}

TEST(DecodeTags, Cases) {
  const float l08 = std::log(4.0f);  // sigmoid = 0.8
  struct Case {
    const char* what;
    at::Tensor logits;
    std::vector<std::string> names;
    TagThresholds thresh;
    std::vector<std::string> expect;
  };
  // The comparison is strict: sigmoid(0) = 0.5 does not pass 0.5, and sigmoid(40) rounds to 1.0 in
  // float, so it does not pass 1.
  const Case cases[] = {
      {"logit 0 is exactly the default threshold", logits({0.0f, 3.0f}), names({"a", "b"}), 0.5, {"b"}},
      {"one tag of shape (1, 1)", logits({2.0f}), names({"a"}), 0.5, {"a"}},
      {"one tag, flat", logits({-2.0f}, false), names({"a"}), 0.5, {}},
      {"threshold 1 never fires", logits({40.0f, 90.0f}), names({"a", "b"}), 1.0, {}},
      {"negative threshold fires always", logits({-40.0f, -90.0f}), names({"a", "b"}), -0.1, {"a", "b"}},
      {"per-tag list", logits({0.0f, l08}), names({"a", "b"}), std::vector<double>{0.2, 0.9}, {"a"}},
      {"name order, not score order", logits({1.0f, 5.0f, 3.0f}), names({"a", "b", "c"}), 0.5, {"a", "b", "c"}},
      {"surplus logits ignored", logits({5.0f, 5.0f}), names({"a"}), 0.5, {"a"}},
      {"surplus thresholds ignored", logits({5.0f}), names({"a"}), std::vector<double>{0.5, 0.9}, {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(decode_tags(c.logits, c.names, c.thresh)), c.expect) << c.what;
  }
}

TEST(DecodeTags, RecordsCarryTheWidenedProbability) {
  const auto out = decode_tags(logits({1.5f}), names({"day"}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, "tag");
  EXPECT_EQ(out[0].label, "day");
  // The expected value is computed in float and then widened, because a sigmoid taken in double
  // would differ in the last digits and EXPECT_EQ compares exactly.
  EXPECT_EQ(out[0].score, static_cast<double>(at::sigmoid(at::tensor({1.5f}))[0].item<float>()));
  EXPECT_EQ(detection_keys(out[0]), (std::vector<std::string>{"type", "label", "score"}));
}

TEST(DecodeTags, Errors) {
  // Too few logits or thresholds for the names is an error, while a surplus is ignored.
  EXPECT_THROW(decode_tags(logits({1.0f}), names({"a", "b"})), IndexError);
  EXPECT_THROW(decode_tags(logits({1.0f, 1.0f}), names({"a", "b"}), std::vector<double>{0.5}), IndexError);
  EXPECT_THROW(decode_tags(at::zeros({2, 3}), names({"a"})), ValueError);
}

}  // namespace
}  // namespace orvane::postprocess
