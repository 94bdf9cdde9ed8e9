// YOLOv8-style models built from an architecture description: a layer list
// registered as "model" (so weights are named model.<i>.<sub>...), ending in
// a Detect head (DetectionModel) or a Segment head (SegmentationModel).
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"
#include "detector/head.h"
#include "weights/state_dict.h"

namespace orvane::detector {

// One entry of the layer list after scaling, for summaries and tests.
struct LayerInfo {
  int64_t index = 0;
  std::vector<int64_t> from;  // -1: the previous layer
  int64_t repeats = 1;
  std::string type;           // "Conv", "C2f", "SPPF", "nn.Upsample", "Concat", "Detect", "Segment"
  int64_t out_channels = 0;
  int64_t params = 0;
};

class DetectionModelImpl : public torch::nn::Module {
 public:
  // Builds the description `cfg` (a dict as parse_description gives it) with
  // fresh weights. `nc`, when given, replaces the description's class count
  // (logged at INFO when `verbose`). Throws ValueError for a description
  // that cannot be built (unknown module, bad indices, nc < 1, sizes beyond
  // sane limits).
  explicit DetectionModelImpl(const Value& cfg, std::optional<int64_t> nc = std::nullopt, bool verbose = false);

  // Runs the network. decode = false gives the raw training outputs,
  // decode = true adds the decoded predictions (see HeadOutput).
  HeadOutput forward(const at::Tensor& x, bool decode);

  // "DetectionModel" or "SegmentationModel".
  const std::string& class_name() const { return class_name_; }
  // "detect" or "segment".
  std::string task() const { return segment_ ? "segment" : "detect"; }
  // The description as built, with `nc` set to the model's class count.
  const Value& yaml() const { return yaml_; }
  int64_t nc() const { return head_->nc; }
  // Strides of the head's levels (8, 16, 32), and the largest one.
  const std::vector<double>& strides() const { return head_->stride; }
  double max_stride() const;
  DetectImpl& head() { return *head_; }
  const DetectImpl& head() const { return *head_; }
  const std::vector<LayerInfo>& layers() const { return layers_; }

  int64_t parameter_count() const;
  int64_t trainable_parameter_count() const;
  // Folds every batch norm into its convolution (inference only; the state
  // dict is unchanged).
  void fuse();

  // Class id -> name; defaults to the ids as text ("0", "1", ...).
  std::map<int64_t, std::string> names;

  torch::nn::ModuleList model{nullptr};

 protected:
  // Construction steps: the layer list from the description's entries, then
  // the head's strides from one small forward pass.
  void add_layers(const std::vector<const Value*>& entries, int64_t nc, double depth, double width,
                  double max_channels, int64_t in_ch);
  void measure_strides(int64_t in_ch);

  struct Layer {
    std::vector<int64_t> from;
    std::function<at::Tensor(const std::vector<at::Tensor>&)> run;  // not for the head
  };
  std::vector<Layer> run_layers_;
  std::vector<bool> keep_;  // outputs needed by later layers
  std::vector<LayerInfo> layers_;
  std::shared_ptr<DetectImpl> head_;
  Value yaml_;
  std::string class_name_;
  bool segment_ = false;
};
TORCH_MODULE(DetectionModel);

class SegmentationModelImpl : public DetectionModelImpl {
 public:
  // As DetectionModelImpl; the description must end in a Segment head.
  explicit SegmentationModelImpl(const Value& cfg, std::optional<int64_t> nc = std::nullopt, bool verbose = false);
};
TORCH_MODULE(SegmentationModel);

// Builds the model class its description's head calls for.
std::shared_ptr<DetectionModelImpl> build_model(const Value& cfg, std::optional<int64_t> nc = std::nullopt,
                                                bool verbose = false);
// Builds by class name ("DetectionModel" or "SegmentationModel"); ValueError
// for any other name or a head that does not fit the class.
std::shared_ptr<DetectionModelImpl> build_model(const std::string& class_name, const Value& cfg,
                                                std::optional<int64_t> nc = std::nullopt, bool verbose = false);

// Parameters and buffers by dotted name, in the order the host's
// state_dict() lists them (per module: its parameters, its buffers, then
// its children in registration order).
using weights::state_dict;

// Copies `tensors` into the module's parameters and buffers (converted to
// each one's dtype and device). Strict: a missing key, an unexpected key or
// a shape that differs throws ValueError naming them.
void load_state_dict(torch::nn::Module& module, const std::vector<std::pair<std::string, at::Tensor>>& tensors);

// A new model of the same class, description and names with a copy of the
// weights (float32, CPU).
std::shared_ptr<DetectionModelImpl> copy_model(const DetectionModelImpl& model);

// "3.2M params": parameters / 1e6 with one decimal.
std::string params_text(int64_t count);

// The layer table (index, from, n, params, module, arguments), one line each.
std::string model_summary(const DetectionModelImpl& model);

}  // namespace orvane::detector
