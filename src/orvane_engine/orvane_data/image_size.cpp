// The readers' header-only image sizes: the header's size as the image
// library reports it (common/image_header.h), and none for an image above
// the pixel limit, which that library refuses to open.
#include "common/image_header.h"
#include "orvane_engine/orvane_data/readers_detail.h"

namespace orvane::data {

namespace {

std::optional<std::pair<int64_t, int64_t>> within_limit(std::optional<images::PixelSize> size) {
  if (!size || images::above_limit(*size, images::pixel_limit())) return std::nullopt;
  return size;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> read_image_size(const std::string& path) {
  return within_limit(images::header_size(path));
}

std::optional<std::pair<int64_t, int64_t>> image_size_of_bytes(std::string_view bytes) {
  return within_limit(images::header_size_of_bytes(bytes));
}

}  // namespace orvane::data
