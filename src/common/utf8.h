// UTF-8 text built from code points, for the readers that decode escapes or
// other encodings into the system's UTF-8 text.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF). A lone
// surrogate is written in its own three-byte form, as the host keeps it.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace orvane
