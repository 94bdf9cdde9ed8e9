// The weights a stored description implies, computed from the description
// alone: every state-dict key and shape that building it would give, in the
// order the built model lists them. A checkpoint is compared against these
// before anything is built, so a small file cannot ask for a large network.
// No torch here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/value.h"

namespace orvane::detector {

using WeightShapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// The state dict `build_model(class_name, cfg)` would have. Throws the
// ValueError building would throw for a description it cannot build. With
// `most`, the listing stops once it holds more than `most` tensors (the
// layers after that are not read).
WeightShapes implied_weights(const std::string& class_name, const Value& cfg, size_t most = SIZE_MAX);

// How stored weights fit the implied ones: nullopt when every key is there
// with its shape and none is extra, else the message the strict loader
// gives ("weights do not fit the model: missing keys: ...; unexpected keys:
// ...; shape mismatch: k (expected [..], got [..])").
std::optional<std::string> weights_misfit(const WeightShapes& implied, const WeightShapes& stored);

// Checks a stored model record {class, yaml, names, stride, state_dict}
// against its own description, building nothing: RuntimeError naming
// `origin` for a record that is not one, a description that cannot be
// built, or weights that do not fit it.
void check_model_record(const Value& record, const std::string& origin);

// A shape as the tensor library prints sizes: "[3, 16, 3, 3]", "[]".
std::string sizes_text(const std::vector<int64_t>& shape);

}  // namespace orvane::detector
