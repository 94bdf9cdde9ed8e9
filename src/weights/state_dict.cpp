/*
 * Flattens a module into dotted names and tensors, lines such a list up with a second one by key
 * and shape, and copies the pairs that agree. Results flow from state_dict through
 * compare_state_dicts to copy_matching. The tensors handed along are handles on shared memory, so
 * that last step writes into the module itself.
 */
#include "weights/state_dict.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>
#include <torch/nn/module.h>

#include <unordered_map>
#include <unordered_set>

namespace orvane::weights {

namespace {

void collect(const torch::nn::Module& m, const std::string& prefix, StateDict& out) {
  for (const auto& p : m.named_parameters(/*recurse=*/false)) {
    if (p.value().defined()) out.emplace_back(prefix + p.key(), p.value());
  }
  for (const auto& b : m.named_buffers(/*recurse=*/false)) {
    if (b.value().defined()) out.emplace_back(prefix + b.key(), b.value());
  }
  // The dot is added per level, so "weight" in child "0" of child "net" becomes "net.0.weight".
  for (const auto& c : m.named_children()) collect(*c.value(), prefix + c.key() + ".", out);
}

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  collect(module, "", out);
  return out;
}

StateDictComparison compare_state_dicts(const StateDict& own, const StateDict& given) {
  std::unordered_map<std::string, const at::Tensor*> by_key;
  // A key given twice keeps its last tensor. The map points into `given` and copies no handles.
  for (const auto& [k, t] : given) by_key[k] = &t;
  std::unordered_set<std::string> own_keys;
  StateDictComparison c;
  for (const auto& [k, dst] : own) {
    own_keys.insert(k);
    const auto it = by_key.find(k);
    if (it == by_key.end()) {
      c.missing_keys.push_back(k);
    } else if (it->second->sizes() != dst.sizes()) {
      c.mismatched.push_back({k, *it->second, dst});
    } else {
      c.matching.emplace_back(dst, *it->second);
    }
  }
  for (const auto& [k, t] : given) {
    if (!own_keys.count(k)) c.unexpected_keys.push_back(k);
  }
  return c;
}

void copy_matching(const StateDictComparison& comparison) {
  // With gradients on, torch refuses an in-place write to a leaf that requires them.
  c10::AutoGradMode no_grad(false);
  for (const auto& [dst, src] : comparison.matching) {
    at::Tensor d = dst;
    d.copy_(src);
  }
}

std::string torch_size_text(const at::Tensor& t) {
  std::string s = "torch.Size([";
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (d) s += ", ";
    s += std::to_string(t.size(d));
  }
  return s + "])";
}

}  // namespace orvane::weights
