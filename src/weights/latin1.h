// The text form of a bytes value in a weight file. Python's pickler keeps a
// bytes value as _codecs.encode(<the bytes read as latin-1>, 'latin1'), and
// the text goes into the pickle as UTF-8: bytes below 0x80 stay as they are,
// each byte from 0x80 becomes the two bytes C2/C3 xx. Embedded files make
// these texts hundreds of megabytes long, so both directions work a word at
// a time and size their output exactly in one counting pass.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::weights {

// The UTF-8 length of `bytes` read as latin-1 text.
size_t utf8_size_of_latin1(std::string_view bytes);

// Writes the UTF-8 text of `bytes` to `out`, which has room for exactly
// utf8_size_of_latin1(bytes) bytes; returns the end of what was written.
char* latin1_to_utf8(std::string_view bytes, char* out);

// The number of bytes the UTF-8 `text` decodes to (its characters; exact
// when the text is valid).
size_t latin1_size_of_utf8(std::string_view text);

// Decodes `text` into the `out_size` bytes at `out` (the size is
// latin1_size_of_utf8(text); nothing is written outside them whatever the
// text). Returns false, with `out` partly written, when the text is not
// UTF-8 of characters below U+0100 (a stray or missing continuation byte, a
// longer sequence, an overlong form, a sequence cut at the end) or does not
// decode to exactly `out_size` bytes. `consumed`, when given, is told of
// successive stretches of `text` that have been read and are not read again.
bool utf8_to_latin1(std::string_view text, char* out, size_t out_size,
                    const std::function<void(std::string_view)>& consumed = {});

// The bytes behind `text`, in a buffer of exactly their size. Throws
// WeightFileError "bytes value is not latin-1 text" for a text that is not.
std::string latin1_from_utf8(std::string_view text, const std::function<void(std::string_view)>& consumed = {});

}  // namespace orvane::weights
