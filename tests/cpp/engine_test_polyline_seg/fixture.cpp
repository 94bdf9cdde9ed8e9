/*
 * Builds a checkpoint by creating a real network, overwriting its parameters when fixed ones are
 * asked for, and packing weights and config into one mapping for the trainer's writer. The
 * comparison helpers return an empty string on a match and a reason otherwise. In updating mode
 * the image helper writes its golden and reports a match.
 */
#include "fixture.h"

#include <ATen/Context.h>
#include <ATen/core/grad_mode.h>

#include <cstdlib>
#include <filesystem>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "golden.h"
#include "orvane_engine/training_utils/checkpoint_io.h"
#include "orvane_infer/models/models.h"

using namespace orvane;

namespace polyline_fixture {

Value checkpoint(const CkptSpec& spec) {
  // A negative count follows the class list; another value lets weights and list disagree, such as
  // 3 names over 2 stored rows.
  const int64_t n = spec.net_classes >= 0 ? spec.net_classes : static_cast<int64_t>(spec.classes.size());
  // Must come before the network is built, because its initial weights are drawn from this
  // generator.
  at::manual_seed(static_cast<int64_t>(spec.seed));
  models::HRNetSegModel net("hrnet_w18", n, false);
  if (spec.fixed) {
    // Autograd refuses in-place changes to leaf parameters that require gradients, so recording is
    // off here.
    at::NoGradGuard ng;
    for (auto& p : net->parameters()) p.zero_();
    // Stops at the shorter of channels and logits; channels without a logit keep bias zero.
    for (int64_t c = 0; c < n && c < static_cast<int64_t>(spec.logits.size()); ++c) {
      net->classifier->bias[c].fill_(spec.logits[static_cast<size_t>(c)]);
    }
  }
  Dict config;
  config.set("backbone", "hrnet_w18");
  config.set("num_classes", static_cast<int64_t>(spec.classes.size()));
  List classes;
  for (const auto& c : spec.classes) classes.items.emplace_back(c);
  config.set("classes", classes);
  config.set("input_size", spec.input_size);
  if (spec.mask_thickness) config.set("mask_thickness", *spec.mask_thickness);
  Dict ckpt;
  if (spec.with_state_dict) ckpt.set("state_dict", training_utils::state_dict_value(*net));
  if (spec.with_config) ckpt.set("config", config);
  ckpt.set("best_miou", 0.5);
  ckpt.set("epoch", int64_t{1});
  return Value(std::move(ckpt));
}

void write_checkpoint(const std::string& path, const CkptSpec& spec) {
  training_utils::save_checkpoint(checkpoint(spec), path);
}

std::string golden_dir() { return std::string(ORVANE_TEST_FIXTURES) + "/harness/polyline"; }

std::string compare_golden_png(const cv::Mat& img, const std::string& name) {
  const std::string path = golden_dir() + "/" + name;
  if (golden::updating()) {
    cv::imwrite(path, img);
    return "";
  }
  const cv::Mat want = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (want.empty()) return "golden " + path + " is missing";
  // Checked first because absdiff throws on images of different size or type.
  if (want.size() != img.size() || want.type() != img.type()) return "size or type differs from " + path;
  cv::Mat diff;
  cv::absdiff(want, img, diff);
  // countNonZero takes one channel only, so the channels are laid side by side and the count is of
  // channel values, not pixels.
  const int n = cv::countNonZero(diff.reshape(1));
  return n == 0 ? "" : std::to_string(n) + " channel values differ from " + path;
}

std::string compare_golden_text(const std::string& text, const std::string& name) {
  const std::string path = golden_dir() + "/" + name;
  if (!golden::updating() && !std::filesystem::exists(path)) return "golden " + path + " is missing";
  return golden::text(path, text) == text ? "" : "text differs from " + path + ":\n" + text;
}

}  // namespace polyline_fixture
