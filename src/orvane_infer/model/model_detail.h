// The inference model's inner steps, shared by its own source files (and
// reachable by tests); not part of the model's interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/value.h"
#include "orvane_infer/model/model.h"

namespace orvane::model::detail {

// The temporary folder a bundle source is unpacked into
// (".orvane-tmp-XXXXXX-orvane_model" in the system's temporary folder).
// Removed exactly once: by remove(), when destroyed, or when the process
// ends.
struct TempFolder {
  std::string path;
  std::atomic<bool> removed{false};

  TempFolder();
  void remove();
  ~TempFolder();
};

// Every head of `m` on one BGR image with the call's knobs: the detection
// records in head order (boxes, polygons, keypoints, polylines, tags).
std::vector<Value> predict_one(const OrvaneModel& m, const cv::Mat& bgr, const CallParams& p);

// The model's knobs with the call's overrides applied (nullopt: not overridden).
CallParams snapshot(const Knobs& model, const Overrides& overrides);

// "photo.jpg" seen before -> "photo_1.jpg", "photo_2.jpg", ...; a generated
// name is never handed out twice in one call.
struct NameCounter {
  std::unordered_map<std::string, int64_t> seen;
  std::unordered_set<std::string> used;
};
std::string _uniquify(const std::string& name, NameCounter& counter);

// The extension of a file name as the host splits it ("" when none).
std::string _extension(const std::string& name);

// The drawings' file names for items of these names (Results::drawing_names).
std::vector<std::string> drawing_names(const std::vector<std::string>& names);
// Every file save() writes into `out_dir`: the drawings, then the CVAT and
// the COCO file.
std::vector<std::string> output_paths(const std::string& out_dir, const std::vector<std::string>& drawings);
// Adds the image files of a call to `inputs`, each named as an input image.
void add_image_inputs(output_guard::Inputs& inputs, const std::vector<std::string>& images);

}  // namespace orvane::model::detail
