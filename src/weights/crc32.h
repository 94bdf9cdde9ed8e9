// CRC-32 (the zip polynomial), computed incrementally.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::weights {

// Continues `crc` (0 for a fresh start) over `n` bytes.
uint32_t crc32_update(uint32_t crc, const void* data, size_t n);

}  // namespace orvane::weights
