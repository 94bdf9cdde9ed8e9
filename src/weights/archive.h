// Internal: the torch-format archive writer with its zip64 threshold exposed,
// so that tests can exercise the zip64 forms on small payloads.
#pragma once

#include <cstdint>
#include <string>

#include "common/value.h"
#include "weights/zip_archive.h"

namespace orvane::weights {

// Writes `value` as torch.save does, with `top` as the archive's folder.
void write_archive(const Value& value, const std::string& top, const zip::Writer::Sink& sink,
                   uint64_t zip64_from = 0xFFFFFFFFull);

}  // namespace orvane::weights
