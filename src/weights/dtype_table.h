// The dtypes a weight file may hold, with their names in safetensors
// headers; sizes and torch storage names come from common/value.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/value.h"

namespace orvane::weights {

struct DTypeInfo {
  DType dtype;
  const char* safetensors;  // "dtype" of a safetensors header
};

inline constexpr DTypeInfo kDTypes[] = {
    {DType::Float32, "F32"}, {DType::Float64, "F64"}, {DType::Float16, "F16"}, {DType::BFloat16, "BF16"},
    {DType::Int64, "I64"},   {DType::Int32, "I32"},   {DType::Int16, "I16"},   {DType::Int8, "I8"},
    {DType::UInt8, "U8"},    {DType::Bool, "BOOL"},
};

// The dtype of a torch.<name> storage class in the pickle.
inline std::optional<DType> dtype_from_storage(std::string_view name) {
  for (const auto& i : kDTypes)
    if (name == dtype_storage_name(i.dtype)) return i.dtype;
  return std::nullopt;
}

inline std::optional<DType> dtype_from_safetensors(std::string_view name) {
  for (const auto& i : kDTypes)
    if (name == i.safetensors) return i.dtype;
  return std::nullopt;
}

}  // namespace orvane::weights
