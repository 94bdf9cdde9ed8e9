#include "detector/one_sample_batch.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/nn/module.h>

#include <vector>

namespace orvane::detector {

const char* const kOneSampleBatchSkipped =
    "  Skipping the one-sample last training batch of each epoch: batch norm needs more than one value per channel "
    "at this input size.";

namespace {

// Whether `what` is batch norm's refusal of a single value per channel.
bool is_one_value_per_channel_error(const std::string& what) {
  return what.find("Expected more than 1 value per channel when training") != std::string::npos;
}

}  // namespace

OneSampleBatches::OneSampleBatches(std::function<void()> on_first_skip) : on_first_skip_(std::move(on_first_skip)) {}

bool OneSampleBatches::run(torch::nn::Module& model, int64_t batch_size, const std::function<void()>& step) {
  if (batch_size != 1 || accepted_) {
    step();
    return true;
  }
  if (!refused_) {
    // The layers before the refusing one update their running statistics:
    // kept aside so that a refused batch leaves no trace.
    std::vector<at::Tensor> buffers = model.buffers();
    std::vector<at::Tensor> saved;
    saved.reserve(buffers.size());
    for (const auto& b : buffers) saved.push_back(b.clone());
    try {
      step();
      accepted_ = true;
      return true;
    } catch (const c10::Error& e) {
      if (!is_one_value_per_channel_error(e.msg())) throw;
      at::NoGradGuard no_grad;
      for (size_t i = 0; i < buffers.size(); ++i) buffers[i].copy_(saved[i]);
      refused_ = true;
    }
  }
  if (!announced_ && on_first_skip_) on_first_skip_();
  announced_ = true;
  return false;
}

}  // namespace orvane::detector
