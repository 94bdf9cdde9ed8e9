// Checkpoint files of the segmentation and tag heads: plain mappings written
// through the weight-file codec (Python's torch.load opens them), replaced
// atomically, and the one reader of them, which refuses detector checkpoints.
#pragma once

#include <string>

#include "common/value.h"
#include "orvane_infer/models/state_dict.h"

namespace torch::nn {
class Module;
}

namespace orvane::training_utils {

// The module's weights in the host's order as an OrderedDict of CPU tensor
// copies (detached, contiguous), ready for a checkpoint.
Dict state_dict_value(const torch::nn::Module& module);

// The tensors of a stored weight mapping, in its order, on the CPU. Entries
// that are not (str, tensor) pairs are skipped.
models::StateDict to_state_dict(const Value& mapping);

// Writes `checkpoint` to a temporary name beside `path` and renames it into
// place: the file appears complete or not at all. Creates missing folders.
void save_checkpoint(const Value& checkpoint, const std::string& path);

// Reads a segmentation or tag checkpoint (weights and plain values only).
// FileNotFoundError for a missing file; RuntimeError for a file that is not a
// mapping, or that is a detector checkpoint.
Value read_checkpoint(const std::string& path);

}  // namespace orvane::training_utils
