// Feeds arbitrary bytes to the Pascal VOC reader, as one annotation file given
// with its format. No image folder is given, so the name a file holds never
// sends the reader to another file.
#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/loaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = orvane::fuzz::scratch_path("a.xml");
  orvane::fuzz::put_file(path, orvane::fuzz::bytes_of(data, size));
  try {
    orvane::data::load_dataset(path, "", orvane::data::FORMAT_VOC, [](const std::string&) {});
  } catch (const orvane::Error&) {
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
