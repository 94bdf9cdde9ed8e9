/*
 * Moves weights between live modules and the mapping values that the weight-file codec stores. For
 * a save, state_dict_value builds the mapping to place in a checkpoint; for a load,
 * read_checkpoint vets the file and to_state_dict turns a stored mapping back into tensors.
 */
#include "orvane_engine/training_utils/checkpoint_io.h"

#include <torch/nn/module.h>

#include "common/errors.h"
#include "detector/checkpoint.h"
#include "weights/weights_file.h"

namespace orvane::training_utils {

Dict state_dict_value(const torch::nn::Module& module) {
  Dict out;
  out.ordered_dict = true;
  for (const auto& [name, t] : models::state_dict(module)) {
    out.items.emplace_back(Value(name), Value(weights::from_torch(t.detach().to(at::kCPU).contiguous())));
  }
  return out;
}

models::StateDict to_state_dict(const Value& mapping) {
  models::StateDict out;
  // A value that is not a mapping gives an empty state dict, not an error.
  const Dict* d = mapping.get_if<Dict>();
  if (!d) return out;
  for (const auto& [k, v] : d->items) {
    if (!k.is<std::string>() || !v.is<TensorValue>()) continue;
    out.emplace_back(k.as<std::string>(), weights::to_torch(v.as<TensorValue>()));
  }
  return out;
}

void save_checkpoint(const Value& checkpoint, const std::string& path) {
  // The detector layer's writer is the generic temporary-file-and-rename
  // write of a weight file; one implementation for every checkpoint.
  detector::save_checkpoint(checkpoint, path);
}

Value read_checkpoint(const std::string& path) {
  Value ckpt = weights::load(path);
  // Tested before the mapping check, so a detector file gets the message that names its kind.
  if (detector::is_detector_checkpoint(ckpt)) {
    throw RuntimeError(path + " is a detector checkpoint, not a segmentation or tag checkpoint");
  }
  if (!ckpt.is<Dict>()) {
    throw RuntimeError(path + " is not a checkpoint: it holds a " + ckpt.type_name() + ", not a mapping");
  }
  return ckpt;
}

}  // namespace orvane::training_utils
