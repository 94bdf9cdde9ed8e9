// Feeds arbitrary bytes to the header-only image size reader (the readers'
// width and height of an image they cannot find in the annotations), once
// from a file and once from memory: both must give the same answer. It
// raises nothing: a file it cannot size gives no size, and a size it gives
// has no side of zero or less.
#include <cstddef>
#include <cstdint>

#include "fuzz_files.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace {

std::string text_of(const std::optional<std::pair<int64_t, int64_t>>& size) {
  return size ? std::to_string(size->first) + " x " + std::to_string(size->second) : "no size";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = orvane::fuzz::bytes_of(data, size);
  const std::string path = orvane::fuzz::scratch_path("image");
  orvane::fuzz::put_file(path, bytes);
  const auto from_file = orvane::data::read_image_size(path);
  orvane::fuzz::clear_scratch();
  const auto from_memory = orvane::data::image_size_of_bytes(bytes);
  if (from_file != from_memory) {
    orvane::fuzz::harness_failure("the file gives " + text_of(from_file) + " but its bytes give " +
                                  text_of(from_memory));
  }
  if (from_file && (from_file->first <= 0 || from_file->second <= 0)) {
    orvane::fuzz::harness_failure("image size " + text_of(from_file));
  }
  return 0;
}
