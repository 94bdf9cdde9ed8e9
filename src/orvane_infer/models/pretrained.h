// Pretrained backbone weights from the local caches of the Python tooling
// (the torch hub checkpoint folder and the Hugging Face hub cache). Nothing is
// ever downloaded.
#pragma once

#include <torch/nn/module.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_infer/models/state_dict.h"

namespace orvane::models {

// $TORCH_HOME/hub/checkpoints (TORCH_HOME defaults to $XDG_CACHE_HOME/torch,
// else ~/.cache/torch).
std::string torch_hub_checkpoint_dir();
// HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub.
std::string hf_hub_cache_dir();

// The first cached weight file for the backbone, or nothing.
std::optional<std::string> find_hrnet_weights(const std::string& name);
std::optional<std::string> find_efficientnet_b0_weights();

// Reads a weight file (torch zip or safetensors) as a state dict; a top-level
// "state_dict" or "model" mapping is unwrapped. Non-tensor entries are
// skipped.
StateDict read_weight_file(const std::string& path);

// Loads `path` (when given) non-strictly onto the matching keys of `module`
// and returns the number of tensors copied. With no file, or a file that
// matches nothing, the module keeps its random initialisation and one line
// says so through `log`.
size_t load_pretrained(torch::nn::Module& module, const std::string& what,
                       const std::optional<std::string>& path, const LogFn& log);

}  // namespace orvane::models
