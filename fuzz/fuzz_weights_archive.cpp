// Feeds arbitrary bytes to the torch-format archive reader (zip layer,
// records, CRCs, then the unpickler), and checks that what it accepted shows
// no more tensor data than the file could hold.
#include <cstddef>
#include <cstdint>

#include "tensor_bound.h"
#include "weights/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const orvane::Value v = orvane::weights::load_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    orvane::fuzz::check_tensor_bytes(v, size);
  } catch (const orvane::weights::WeightFileError&) {
  }
  return 0;
}
