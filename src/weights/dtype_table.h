// The dtypes a weight file may hold, with their names in the torch pickle
// (typed storage classes) and in safetensors headers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/value.h"

namespace orvane::weights {

struct DTypeInfo {
  DType dtype;
  size_t size;
  const char* storage;      // torch.<storage> in the pickle
  const char* safetensors;  // "dtype" of a safetensors header
};

inline constexpr DTypeInfo kDTypes[] = {
    {DType::Float32, 4, "FloatStorage", "F32"},  {DType::Float64, 8, "DoubleStorage", "F64"},
    {DType::Float16, 2, "HalfStorage", "F16"},   {DType::BFloat16, 2, "BFloat16Storage", "BF16"},
    {DType::Int64, 8, "LongStorage", "I64"},     {DType::Int32, 4, "IntStorage", "I32"},
    {DType::Int16, 2, "ShortStorage", "I16"},    {DType::Int8, 1, "CharStorage", "I8"},
    {DType::UInt8, 1, "ByteStorage", "U8"},      {DType::Bool, 1, "BoolStorage", "BOOL"},
};

inline const DTypeInfo& dtype_info(DType d) {
  for (const auto& i : kDTypes)
    if (i.dtype == d) return i;
  return kDTypes[0];
}

inline std::optional<DType> dtype_from_storage(std::string_view name) {
  for (const auto& i : kDTypes)
    if (name == i.storage) return i.dtype;
  return std::nullopt;
}

inline std::optional<DType> dtype_from_safetensors(std::string_view name) {
  for (const auto& i : kDTypes)
    if (name == i.safetensors) return i.dtype;
  return std::nullopt;
}

}  // namespace orvane::weights
