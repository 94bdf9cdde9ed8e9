// HRNet as a multi-scale feature extractor with the "incre" feature heads:
// the stem map at stride 2 and four maps at strides 4, 8, 16 and 32 with
// 128, 256, 512 and 1024 channels (for every width). Submodules and tensors
// are registered under the public HRNet parameter names, in the public order,
// so checkpoints and public pretrained weights load key for key.
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/conv.h>

#include "orvane_infer/models/conv.h"
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/pimpl.h>

#include "orvane_infer/models/seq.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::models {

// The architecture of one HRNet variant (stage 1 is a bottleneck layer,
// stages 2 to 4 are multi-resolution modules of basic blocks).
struct HRNetConfig {
  std::string name;
  int64_t stem_width = 64;
  int64_t stage1_blocks = 4;
  int64_t stage1_channels = 64;
  std::vector<int64_t> stage_modules;   // stages 2, 3, 4
  int64_t blocks_per_branch = 4;
  std::vector<int64_t> branch_channels;  // the four branch widths
};

// The configuration of a known HRNet name ("hrnet_w18", "hrnet_w32", ...);
// throws RuntimeError "Unknown model (<name>)" for any other name.
HRNetConfig hrnet_config(const std::string& name);

struct HRBasicBlockImpl : torch::nn::Module {
  HRBasicBlockImpl(int64_t in_ch, int64_t planes);
  at::Tensor forward(const at::Tensor& x);
  Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
};
TORCH_MODULE(HRBasicBlock);

// 1x1 -> 3x3 -> 1x1 residual block with 4x expansion; `downsample` (1x1
// conv + BN) only when the width changes.
struct HRBottleneckImpl : torch::nn::Module {
  HRBottleneckImpl(int64_t in_ch, int64_t planes);
  at::Tensor forward(const at::Tensor& x);
  Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
  Conv2d conv3{nullptr};
  torch::nn::BatchNorm2d bn3{nullptr};
  Seq downsample{nullptr};
};
TORCH_MODULE(HRBottleneck);

// One multi-resolution module: parallel branches of basic blocks, then every
// output branch sums all inputs brought to its resolution.
struct HRModuleImpl : torch::nn::Module {
  explicit HRModuleImpl(const std::vector<int64_t>& channels, int64_t blocks);
  std::vector<at::Tensor> forward(std::vector<at::Tensor> xs);
  std::vector<int64_t> channels;
  torch::nn::ModuleList branches{nullptr};
  torch::nn::ModuleList fuse_layers{nullptr};
};
TORCH_MODULE(HRModule);

struct HRNetFeaturesImpl : torch::nn::Module {
  explicit HRNetFeaturesImpl(const HRNetConfig& config);
  // Feature maps finest first: stem (stride 2), then strides 4, 8, 16, 32.
  std::vector<at::Tensor> forward(const at::Tensor& x);
  // Channel counts of the maps forward returns, in the same order.
  std::vector<int64_t> channels() const;

  HRNetConfig config;
  Conv2d conv1{nullptr};
  torch::nn::BatchNorm2d bn1{nullptr};
  Conv2d conv2{nullptr};
  torch::nn::BatchNorm2d bn2{nullptr};
  Seq layer1{nullptr};
  torch::nn::ModuleList transition1{nullptr};
  torch::nn::ModuleList stage2{nullptr};
  torch::nn::ModuleList transition2{nullptr};
  torch::nn::ModuleList stage3{nullptr};
  torch::nn::ModuleList transition3{nullptr};
  torch::nn::ModuleList stage4{nullptr};
  torch::nn::ModuleList incre_modules{nullptr};
};
TORCH_MODULE(HRNetFeatures);

}  // namespace orvane::models
