// Feeds arbitrary bytes to the CVAT for images XML reader, as a dataset file
// given with its format (no image folder: the reader reads no image).
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = orvane::fuzz::scratch_path("annotations.xml");
  orvane::fuzz::put_file(path, orvane::fuzz::bytes_of(data, size));
  try {
    orvane::data::load_dataset(path, "", orvane::data::FORMAT_CVAT, [](const std::string&) {});
  } catch (const orvane::Error&) {
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
