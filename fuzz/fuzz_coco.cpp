// Feeds arbitrary bytes to the COCO JSON reader.
#include "fuzz_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::load_dataset_file("instances.json", orvane::data::FORMAT_COCO, data, size);
  return 0;
}
