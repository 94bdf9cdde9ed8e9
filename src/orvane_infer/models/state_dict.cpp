#include "orvane_infer/models/state_dict.h"

#include <ATen/ATen.h>
#include <c10/core/GradMode.h>

#include <unordered_map>

#include "common/errors.h"

namespace orvane::models {

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  for (const auto& item : module.named_modules("", /*include_self=*/true)) {
    const std::string prefix = item.key().empty() ? "" : item.key() + ".";
    for (const auto& p : item.value()->named_parameters(/*recurse=*/false)) {
      if (p.value().defined()) out.emplace_back(prefix + p.key(), p.value());
    }
    for (const auto& b : item.value()->named_buffers(/*recurse=*/false)) {
      if (b.value().defined()) out.emplace_back(prefix + b.key(), b.value());
    }
  }
  return out;
}

namespace {

// The host's torch.Size display form: "torch.Size([3, 256, 1, 1])".
std::string size_text(const at::Tensor& t) {
  std::string s = "torch.Size([";
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (d) s += ", ";
    s += std::to_string(t.size(d));
  }
  return s + "])";
}

std::string quoted_list(const std::vector<std::string>& keys) {
  std::string s;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + keys[i] + "\"";
  }
  return s;
}

}  // namespace

LoadReport load_state_dict(torch::nn::Module& module, const StateDict& state, bool strict,
                           const std::string& class_name) {
  const StateDict own = state_dict(module);
  std::unordered_map<std::string, const at::Tensor*> given;
  for (const auto& [k, t] : state) given[k] = &t;
  std::unordered_map<std::string, bool> own_keys;
  for (const auto& [k, t] : own) own_keys[k] = true;

  LoadReport report;
  std::vector<std::string> size_errors;
  std::vector<std::pair<at::Tensor, const at::Tensor*>> copies;
  for (const auto& [k, dst] : own) {
    auto it = given.find(k);
    if (it == given.end()) {
      report.missing_keys.push_back(k);
      continue;
    }
    const at::Tensor& src = *it->second;
    if (src.sizes() != dst.sizes()) {
      report.mismatched_keys.push_back(k);
      size_errors.push_back("size mismatch for " + k + ": copying a param with shape " +
                            size_text(src) + " from checkpoint, the shape in current model is " +
                            size_text(dst) + ".");
      continue;
    }
    copies.emplace_back(dst, &src);
  }
  for (const auto& [k, t] : state) {
    if (!own_keys.count(k)) report.unexpected_keys.push_back(k);
  }

  if (strict && (!report.missing_keys.empty() || !report.unexpected_keys.empty() ||
                 !size_errors.empty())) {
    std::vector<std::string> msgs;
    if (!report.missing_keys.empty()) {
      msgs.push_back("Missing key(s) in state_dict: " + quoted_list(report.missing_keys) + ". ");
    }
    if (!report.unexpected_keys.empty()) {
      msgs.push_back("Unexpected key(s) in state_dict: " + quoted_list(report.unexpected_keys) +
                     ". ");
    }
    msgs.insert(msgs.end(), size_errors.begin(), size_errors.end());
    std::string text = "Error(s) in loading state_dict for " + class_name + ":";
    for (const auto& m : msgs) text += "\n\t" + m;
    throw RuntimeError(text);
  }

  c10::AutoGradMode no_grad(false);
  for (auto& [dst, src] : copies) {
    at::Tensor d = dst;
    d.copy_(*src);
  }
  return report;
}

int64_t count_parameters(const torch::nn::Module& module) {
  int64_t n = 0;
  for (const auto& p : module.parameters(/*recurse=*/true)) {
    if (p.defined()) n += p.numel();
  }
  return n;
}

}  // namespace orvane::models
