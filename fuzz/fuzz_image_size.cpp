// Feeds arbitrary bytes to the header-only image size reader (the readers'
// width and height of an image they cannot find in the annotations). It
// raises nothing: a file it cannot size gives no size.
#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "orvane_engine/orvane_data/readers_detail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = orvane::fuzz::scratch_path("image");
  orvane::fuzz::put_file(path, orvane::fuzz::bytes_of(data, size));
  auto got = orvane::data::read_image_size(path);
  if (got && (got->first < 0 || got->second < 0)) {
    orvane::fuzz::harness_failure("negative image size " + std::to_string(got->first) + " x " +
                                  std::to_string(got->second));
  }
  orvane::fuzz::clear_scratch();
  return 0;
}
