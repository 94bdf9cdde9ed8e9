// Ordered state dicts of torch modules, as the host library walks them: each
// module's own parameters, then its own buffers, then its children in
// registration order. These names are the keys of every checkpoint. One
// comparison and one copy serve every loader (the networks and the
// detector); each loader words its own errors.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>
#include <utility>
#include <vector>

namespace torch::nn {
class Module;
}

namespace orvane::weights {

using StateDict = std::vector<std::pair<std::string, at::Tensor>>;

// The module's state dict (tensors share memory with the module).
StateDict state_dict(const torch::nn::Module& module);

struct ShapeMismatch {
  std::string key;
  at::Tensor given;  // from the checkpoint
  at::Tensor own;    // the module's
};

// How a checkpoint's tensors line up with a module's, keys in the module's
// order (missing, mismatched) and the checkpoint's order (unexpected).
struct StateDictComparison {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
  std::vector<ShapeMismatch> mismatched;
  // Pairs (module tensor, checkpoint tensor) of equal key and shape.
  std::vector<std::pair<at::Tensor, at::Tensor>> matching;
  bool exact() const { return missing_keys.empty() && unexpected_keys.empty() && mismatched.empty(); }
};

StateDictComparison compare_state_dicts(const StateDict& own, const StateDict& given);

// Copies every matching pair (converted to the module tensor's dtype and
// device), gradients off.
void copy_matching(const StateDictComparison& comparison);

// The host's torch.Size display form: "torch.Size([3, 256, 1, 1])".
std::string torch_size_text(const at::Tensor& t);

}  // namespace orvane::weights
