// A training batch of a single sample that batch norm refuses.
//
// In training mode batch norm needs more than one value per channel: a batch
// of one image whose deepest feature map is 1 x 1 (a small input size) makes
// it throw. A data loader that keeps its last short batch meets this when
// the training set's size leaves one sample over. Every trainer (detector,
// segmentation, tag) leaves such a batch out instead of failing the head:
//
//   OneSampleBatches one([&] { log(kOneSampleBatchSkipped); });
//   for (batch : loader)
//     if (!one.run(*model, batch.size(0), [&] { forward, loss, backward, step; })) continue;
//
// Only a batch of exactly one sample is ever left out, and only when batch
// norm refuses it; larger batches and validation (evaluation mode accepts a
// single sample) are untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace torch::nn {
class Module;
}

namespace orvane::detector {

// The line a trainer logs, once per training, when it leaves a batch out.
extern const char* const kOneSampleBatchSkipped;

class OneSampleBatches {
 public:
  // `on_first_skip` runs once, when the first batch is left out.
  explicit OneSampleBatches(std::function<void()> on_first_skip = {});

  // Runs `step` (the batch's forward pass and what follows it) for a
  // training batch of `batch_size` samples through `model`. Returns false
  // when the batch was left out: a one-sample batch that batch norm refused,
  // with the model's buffers (running statistics) put back as they were
  // before the batch. The answer depends only on the shapes: once refused,
  // later one-sample batches are left out without another try; once
  // accepted, they run as any other batch. Every other error passes
  // unchanged.
  bool run(torch::nn::Module& model, int64_t batch_size, const std::function<void()>& step);

 private:
  std::function<void()> on_first_skip_;
  bool refused_ = false;
  bool accepted_ = false;
  bool announced_ = false;
};

}  // namespace orvane::detector
