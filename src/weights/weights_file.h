// Weight files: PyTorch's serialization container (a zip archive holding a
// pickle and raw tensor storages), restricted to weights, and safetensors.
//
// Reading is the system's trust boundary: bundles and checkpoints come from
// outside. The reader accepts only the weight-file subset of the pickle
// format (plain values, containers, OrderedDict, tensors and parameters, bytes
// as Python writes them) and refuses everything else with WeightFileError.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/value.h"

namespace at {
class Tensor;
}

namespace orvane::weights {

// A file that is not a readable weight file: damaged, truncated, or holding
// something outside the weight-file subset. The message says what and where.
class WeightFileError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The readers' one-line refusals.
[[noreturn]] inline void fail(const std::string& what) { throw WeightFileError(what); }

// Reads a torch-format archive (what Python's torch.save writes) from a file
// or from memory. Throws FileNotFoundError for a missing file and
// WeightFileError for anything unreadable or refused.
Value load(const std::string& path);
Value load_bytes(std::string_view data);

// Writes `value` as Python's torch.save does (zip, pickle protocol 2,
// 64-byte aligned storages), so torch.load in Python reads it back equal.
// save() replaces `path` whole or not at all, as every output is replaced
// (files::replace_atomically as an overwrite: the earlier file's mode kept,
// a link written through; not forced to the device). save_into() writes
// into `temp_path`, the temporary file of a caller's own
// files::replace_atomically, which removes it when the write fails; the
// archive's top folder is `top` (torch.save names it after the file it
// writes: "model" for "model.pt"), and its errors name `named`, the file the
// temporary one will become.
void save(const Value& value, const std::string& path);
void save_into(const Value& value, const std::string& temp_path, const std::string& top, const std::string& named);
std::string save_bytes(const Value& value);

// Reads a .safetensors file into an insertion-ordered dict name -> tensor.
Dict load_safetensors(const std::string& path);

// True when the file starts like a zip archive (torch format) rather than
// safetensors or a legacy pickle.
bool is_torch_zip(const std::string& path);

// Conversions between plain tensors and torch tensors (CPU). to_torch shares
// nothing with the storage: the result owns its memory.
at::Tensor to_torch(const TensorValue& t);
TensorValue from_torch(const at::Tensor& t);

}  // namespace orvane::weights
