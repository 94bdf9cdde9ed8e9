// Checkpoints in the polyline trainer's format, with seeded random weights
// (the same network as make_infer_fixture's --seed, so the Python tests share
// the goldens) or fixed ones: every parameter zero and one logit per class in
// the classifier bias, so each probability map is uniform whatever the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/value.h"

namespace polyline_fixture {

struct CkptSpec {
  bool fixed = false;
  uint64_t seed = 1;
  std::vector<std::string> classes{"fence"};
  std::vector<float> logits{3.0f};
  int64_t input_size = 32;
  std::optional<int64_t> mask_thickness;  // absent by default
  int64_t net_classes = -1;               // channels of the stored weights (-1: as many as classes)
  bool with_config = true;
  bool with_state_dict = true;
};

// The checkpoint mapping of `spec`.
orvane::Value checkpoint(const CkptSpec& spec);
// Writes it to `path` (folders created) with the trainer's writer.
void write_checkpoint(const std::string& path, const CkptSpec& spec);

// Fixtures folder of this tool's goldens.
std::string golden_dir();
// Compares `img` with the golden PNG `name`; with ORVANE_UPDATE_GOLDENS set,
// (re)writes the golden instead. Returns an empty string or what differs.
std::string compare_golden_png(const cv::Mat& img, const std::string& name);
std::string compare_golden_text(const std::string& text, const std::string& name);

}  // namespace polyline_fixture
