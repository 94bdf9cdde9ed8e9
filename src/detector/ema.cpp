/*
 * Holds a gradient-free copy of a model and moves its floating-point state toward the live model
 * on each update, by a weight computed from the running update count.
 */
#include "detector/ema.h"

#include <ATen/ATen.h>

#include <cmath>

namespace orvane::detector {

ModelEMA::ModelEMA(const DetectionModelImpl& model, double decay_, double tau_, int64_t updates_)
    : decay(decay_), tau(tau_), updates(updates_) {
  ema = copy_model(model);
  const auto params = model.parameters();
  if (!params.empty()) ema->to(params.front().device());
  ema->eval();
  for (auto& p : ema->parameters()) p.set_requires_grad(false);
}

double ModelEMA::current_decay() const {
  return decay * (1.0 - std::exp(-static_cast<double>(updates + 1) / tau));
}

void ModelEMA::update(const DetectionModelImpl& model) {
  at::NoGradGuard no_grad;
  // Read before the count advances: with the defaults, the first update uses about 0.0005, so the
  // copy takes nearly all of the model's values.
  const double d = current_decay();
  ++updates;
  auto src = state_dict(model);
  auto dst = state_dict(*ema);
  // Tensors are paired by position, so both models must list their state in the same order.
  for (size_t i = 0; i < dst.size() && i < src.size(); ++i) {
    at::Tensor& e = dst[i].second;
    // Integer buffers keep the value they were copied with.
    if (!e.is_floating_point()) continue;
    e.mul_(d).add_(src[i].second.detach().to(e.dtype()), 1.0 - d);
  }
}

}  // namespace orvane::detector
