// The image file extensions the system reads, lower case with the dot.
#pragma once

#include <array>
#include <string_view>

namespace orvane {

inline constexpr std::array<std::string_view, 7> kImageExtensions = {".jpg", ".jpeg", ".png", ".bmp",
                                                                     ".tif", ".tiff", ".webp"};

// splitext(name)[1].lower() is one of kImageExtensions ("a.JPG" yes,
// ".png" no: a name of leading dots has no extension).
bool has_image_extension(std::string_view name);

}  // namespace orvane
