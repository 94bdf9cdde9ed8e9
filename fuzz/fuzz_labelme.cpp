// Feeds arbitrary bytes to the LabelMe JSON reader, as one annotation file.
#include "fuzz_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvane::fuzz::load_dataset_file("a.json", orvane::data::FORMAT_LABELME, data, size);
  return 0;
}
