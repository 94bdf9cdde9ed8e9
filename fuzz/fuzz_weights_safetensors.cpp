// Feeds arbitrary bytes to the safetensors reader (through a scratch file,
// since the reader maps files).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "weights/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = orvane::fuzz::scratch_path("w.safetensors");
  orvane::fuzz::put_file(path, orvane::fuzz::bytes_of(data, size));
  try {
    orvane::weights::load_safetensors(path);
  } catch (const orvane::weights::WeightFileError&) {
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
