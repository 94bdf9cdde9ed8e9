// Feeds arbitrary bytes to the CVAT for images XML reader.
#include "fuzz_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::load_dataset_file("annotations.xml", orvane::data::FORMAT_CVAT, data, size);
  return 0;
}
