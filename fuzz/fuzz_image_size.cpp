// Feeds arbitrary bytes to the header-only image size reader (the readers'
// width and height of an image they cannot find in the annotations, and the
// bound every image decode is checked against), once from a file and once
// from memory, by both of its rules: each must give the same answer either
// way. It raises nothing: a file it cannot size gives no size, and a size it
// gives has no side of zero or less.
#include <cstddef>
#include <cstdint>

#include "common/image_header.h"
#include "fuzz_files.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace {

std::string text_of(const std::optional<std::pair<int64_t, int64_t>>& size) {
  return size ? std::to_string(size->first) + " x " + std::to_string(size->second) : "no size";
}

void expect_same(const char* what, const std::optional<std::pair<int64_t, int64_t>>& from_file,
                 const std::optional<std::pair<int64_t, int64_t>>& from_memory) {
  if (from_file != from_memory) {
    orvane::fuzz::harness_failure(std::string(what) + ": the file gives " + text_of(from_file) +
                                  " but its bytes give " + text_of(from_memory));
  }
  if (from_file && (from_file->first <= 0 || from_file->second <= 0)) {
    orvane::fuzz::harness_failure(std::string(what) + ": image size " + text_of(from_file));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvane::images::HeaderRule;
  const std::string_view bytes = orvane::fuzz::bytes_of(data, size);
  const std::string path = orvane::fuzz::scratch_path("image");
  orvane::fuzz::put_file(path, bytes);
  const auto readers = orvane::data::read_image_size(path);
  const auto library = orvane::images::header_size(path, HeaderRule::Library);
  const auto largest = orvane::images::header_size(path, HeaderRule::Largest);
  orvane::fuzz::clear_scratch();
  expect_same("readers", readers, orvane::data::image_size_of_bytes(bytes));
  expect_same("library rule", library, orvane::images::header_size_of_bytes(bytes, HeaderRule::Library));
  expect_same("largest rule", largest, orvane::images::header_size_of_bytes(bytes, HeaderRule::Largest));
  return 0;
}
