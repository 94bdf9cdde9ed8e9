// Feeds arbitrary bytes to the safetensors reader (through a scratch file,
// since the reader maps files).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "weights/weights_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/orvane_fuzz_st_" + std::to_string(getpid()) + ".safetensors";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  try {
    orvane::weights::load_safetensors(path);
  } catch (const orvane::weights::WeightFileError&) {
  }
  return 0;
}
