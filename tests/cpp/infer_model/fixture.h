// Tiny trained-looking models for the inference tests: segmentation heads
// (HRNet-W18 at a small input size), a tag head and n-scale detectors,
// written in the run-folder layout and packed into a bundle.
//
// Weights are either random (seeded) or "fixed": every parameter zero and
// only the output biases set, so each head's output is known exactly and
// does not depend on the image (uniform probability maps, constant tag
// logits, detectors that find nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace infer_fixture {

struct RunSpec {
  bool fixed = false;            // fixed weights instead of random ones
  uint64_t seed = 1;
  int64_t seg_input = 32;        // input size of the segmentation heads
  int64_t tag_input = 32;
  bool bbox = true;
  bool polygon_seg = true;
  bool polygon_yolo = false;     // detector polygon head (when polygon_seg is off)
  bool keypoint = true;
  bool polyline = true;
  bool tag = true;
  std::vector<std::string> bbox_names{"car", "person"};
  std::vector<std::string> polygon_classes{"field", "road"};
  std::vector<std::string> keypoint_classes{"tree"};
  std::vector<std::string> polyline_classes{"fence"};
  std::vector<std::string> tag_names{"night", "rain"};
  // Fixed mode: the per-class logit of each segmentation head and the tag logits.
  std::vector<float> polygon_logits{5.0f, -5.0f};
  std::vector<float> keypoint_logits{4.0f};
  std::vector<float> polyline_logits{3.0f};
  std::vector<float> tag_logits{2.0f, -2.0f};
  std::optional<std::vector<double>> tag_thresholds;  // stored in the checkpoint when set
  // Detector parameters set to NaN after the weights are made, as a damaged
  // checkpoint holds them: every state-dict entry whose key contains one of
  // these texts ("" names them all).
  std::vector<std::string> detector_nan;
};

// Writes the heads of `spec` under `root` (created) in the run layout.
void write_run_folder(const std::string& root, const RunSpec& spec);
// Packs the run folder into root/<name>; signed with `sign_key` (a private
// key file) when it is not empty. Returns the bundle path.
std::string write_bundle_of(const std::string& root, const RunSpec& spec, const std::string& name = "orvane_model.pt",
                            const std::string& sign_key = "");

}  // namespace infer_fixture
