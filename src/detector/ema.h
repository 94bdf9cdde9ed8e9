// Exponential moving average of a model's weights, the copy that is
// validated and saved: decay ramps up as d * (1 - exp(-updates / tau)) so
// early updates follow the model closely.
#pragma once

#include <cstdint>
#include <memory>

#include "detector/model.h"

namespace orvane::detector {

struct ModelEMA {
  // A copy of `model` (same device), in eval mode, without gradients.
  explicit ModelEMA(const DetectionModelImpl& model, double decay = 0.9999, double tau = 2000, int64_t updates = 0);

  // Blends the model's floating-point parameters and buffers into the copy.
  void update(const DetectionModelImpl& model);
  // The decay the next update uses.
  double current_decay() const;

  std::shared_ptr<DetectionModelImpl> ema;
  double decay;
  double tau;
  int64_t updates;
};

}  // namespace orvane::detector
