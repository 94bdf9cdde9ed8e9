// Release of cached GPU memory between heads.
#pragma once

namespace orvane::training_utils {

// When a CUDA GPU is usable, returns the memory the tensor library caches for
// freed tensors to the device. Never throws. (C++ frees tensors as their last
// reference goes; the host's garbage collection is the bindings' part.)
void _free_gpu();

}  // namespace orvane::training_utils
