// UTF-8 as the host's 'utf-8' codec reads and writes it. Text in the system is
// UTF-8 bytes; file names are bytes and are never validated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF). A lone
// surrogate is written in its own three-byte form, as the host keeps it.
void append_utf8(std::string& out, uint32_t cp);
// The same form written at `out`, which has room for four bytes (for
// transcoding into a buffer sized once); returns the end of what it wrote.
char* write_utf8(char* out, uint32_t cp);

}  // namespace orvane

namespace orvane::utf8 {

// The first undecodable stretch of a text, as the host's strict decoder
// reports it: bytes [start, end) and the reason ("invalid start byte",
// "invalid continuation byte", "unexpected end of data").
struct DecodeError {
  size_t start = 0;
  size_t end = 0;
  const char* reason = "";
};

// With `surrogatepass` the encoded forms of U+D800..U+DFFF are accepted, as
// the host's "surrogatepass" handler does (pickled text is read that way).
std::optional<DecodeError> first_error(std::string_view bytes, bool surrogatepass = false);
inline bool valid(std::string_view bytes, bool surrogatepass = false) { return !first_error(bytes, surrogatepass); }

// The host's UnicodeDecodeError text for that stretch:
//   'utf-8' codec can't decode byte 0xff in position 3: invalid start byte
//   'utf-8' codec can't decode bytes in position 0-1: unexpected end of data
std::string error_message(std::string_view bytes, const DecodeError& e);
// Throws ValueError (the host's UnicodeDecodeError is one) with that text
// when `bytes` is not valid UTF-8.
void check(std::string_view bytes);

// bytes.decode("utf-8", errors="replace"): each undecodable stretch becomes
// one U+FFFD, exactly where the strict decoder would stop.
std::string decode_replace(std::string_view bytes);

// One character of a text read with the host's "surrogateescape" rule: a
// byte that starts no valid sequence (a surrogate's encoded form included)
// is one character U+DC80..U+DCFF of length 1.
struct Char {
  uint32_t cp;
  size_t len;
};
Char char_at(std::string_view s, size_t i);

// len() of the text: characters by char_at (for padding and wrapping).
size_t count_code_points(std::string_view s);

}  // namespace orvane::utf8
