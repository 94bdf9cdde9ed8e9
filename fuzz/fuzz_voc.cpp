// Feeds arbitrary bytes to the Pascal VOC reader, as one annotation file.
#include "fuzz_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::load_dataset_file("a.xml", orvane::data::FORMAT_VOC, data, size);
  return 0;
}
