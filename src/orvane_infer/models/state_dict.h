// The networks' state dicts: the shared ordered form (weights/state_dict.h)
// and loading with the host library's report and error text.
#pragma once

#include <ATen/core/Tensor.h>
#include <torch/nn/module.h>

#include <string>
#include <utility>
#include <vector>

#include "weights/state_dict.h"

namespace orvane::models {

using weights::StateDict;
using weights::state_dict;

struct LoadReport {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
  std::vector<std::string> mismatched_keys;  // present on both sides, other shape
};

// Copies the tensors of `state` into the module's parameters and buffers of
// the same key. Strict: any missing, unexpected or mismatched key throws
// RuntimeError "Error(s) in loading state_dict for <class_name>: ..." and
// nothing is copied. Non-strict: copies every key present on both sides with
// equal shapes and reports the rest.
LoadReport load_state_dict(torch::nn::Module& module, const StateDict& state, bool strict = true,
                           const std::string& class_name = "Module");

// Number of elements of all parameters (buffers not counted).
int64_t count_parameters(const torch::nn::Module& module);

}  // namespace orvane::models
