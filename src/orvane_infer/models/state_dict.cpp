/*
 * Compares the module's own tensors with the given state once, and lets that single result drive
 * the report, the strict-mode error text and the copy. The throw comes before the copy, so a
 * strict failure leaves the module as it was, while a non-strict call goes straight on to copying.
 */
#include "orvane_infer/models/state_dict.h"

#include "common/errors.h"

namespace orvane::models {

namespace {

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
  const weights::StateDictComparison c = weights::compare_state_dicts(state_dict(module), state);
  LoadReport report;
  report.missing_keys = c.missing_keys;
  report.unexpected_keys = c.unexpected_keys;
  for (const auto& m : c.mismatched) report.mismatched_keys.push_back(m.key);

  if (strict && !c.exact()) {
    std::vector<std::string> msgs;
    if (!c.missing_keys.empty()) {
      msgs.push_back("Missing key(s) in state_dict: " + quoted_list(c.missing_keys) + ". ");
    }
    if (!c.unexpected_keys.empty()) {
      msgs.push_back("Unexpected key(s) in state_dict: " + quoted_list(c.unexpected_keys) + ". ");
    }
    // `given` is the incoming tensor's shape and `own` the module's; swapping them would make the
    // message blame the wrong side.
    for (const auto& m : c.mismatched) {
      msgs.push_back("size mismatch for " + m.key + ": copying a param with shape " +
                     weights::torch_size_text(m.given) + " from checkpoint, the shape in current model is " +
                     weights::torch_size_text(m.own) + ".");
    }
    std::string text = "Error(s) in loading state_dict for " + class_name + ":";
    for (const auto& m : msgs) text += "\n\t" + m;
    throw RuntimeError(text);
  }
  weights::copy_matching(c);
  return report;
}

int64_t count_parameters(const torch::nn::Module& module) {
  int64_t n = 0;
  for (const auto& p : module.parameters(/*recurse=*/true)) {
    // An undefined parameter, such as a bias switched off, adds nothing to the total.
    if (p.defined()) n += p.numel();
  }
  return n;
}

}  // namespace orvane::models
