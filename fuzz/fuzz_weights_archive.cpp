// Feeds arbitrary bytes to the torch-format archive reader (zip layer,
// records, CRCs, then the unpickler).
#include <cstddef>
#include <cstdint>

#include "weights/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    orvane::weights::load_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const orvane::weights::WeightFileError&) {
  }
  return 0;
}
