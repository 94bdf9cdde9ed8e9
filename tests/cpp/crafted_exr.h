// An OpenEXR changed by hand, for the tests and benches that need one no
// writer makes: a file whose one block of lines holds the data of more
// lines than its image has.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace crafted_exr {

// `exr` (a scanline file OpenEXR's writer wrote, its windows from 0, 0)
// with its data and display windows cut to their first `lines` lines, all
// else kept: a block written for more lines holds them all still.
inline std::string cut_to_lines(std::string exr, int32_t lines) {
  for (const char* name : {"dataWindow", "displayWindow"}) {
    const std::string attribute = std::string(name) + '\0' + "box2i" + '\0';
    const size_t at = exr.find(attribute);
    if (at == std::string::npos) return "";
    // The value, after its 4-byte size: xMin, yMin, xMax, yMax.
    const size_t y_max = at + attribute.size() + 4 + 12;
    const int32_t last = lines - 1;
    for (int k = 0; k < 4; ++k) exr[y_max + static_cast<size_t>(k)] = static_cast<char>((last >> (8 * k)) & 0xff);
  }
  return exr;
}

}  // namespace crafted_exr
