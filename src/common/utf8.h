// UTF-8 as the host's 'utf-8' codec reads and writes it. Text in the system is
// UTF-8 bytes; file names are bytes and are never validated.
//
// A text may also hold code points UTF-8 cannot encode: lone surrogates, as a
// JSON escape or a host str can give them. Each has one form in the bytes of
// a text, so that it makes the same trip through every reader and writer:
//   - U+DC80..U+DCFF is the single byte 0x80..0xFF. This is the host's
//     "surrogateescape" rule for file names, so an undecodable file-name
//     byte and the escape that stands for it are one and the same text.
//   - every other lone surrogate is its own three-byte form (U+D800 is
//     ED A0 80), as generalized UTF-8 writes it.
// char_at reads a text by this rule and append_text_char writes it.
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
// Appends the code point in the form a text holds it (see above): as
// append_utf8, except that U+DC80..U+DCFF is the byte 0x80..0xFF.
void append_text_char(std::string& out, uint32_t cp);

// Appends `v` as `digits` lowercase hex digits (the low ones).
void append_hex(std::string& out, uint32_t v, int digits);

// The two-character backslash escape JSON and YAML share for `cp`
// (\" \\ \n \r \t \b \f), or nullptr.
const char* short_escape(uint32_t cp);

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

// One character of a text: a valid UTF-8 sequence; the three-byte form of a
// lone surrogate other than U+DC80..U+DCFF, which is that surrogate; any
// other byte that starts no valid sequence is one character U+DC80..U+DCFF
// of length 1 (the host's "surrogateescape" rule).
struct Char {
  uint32_t cp;
  size_t len;
};
Char char_at(std::string_view s, size_t i);

inline bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The text with every lone surrogate in its three-byte form, U+DC80..U+DCFF
// included: how the host's "surrogatepass" handler encodes the same str (the
// form pickled texts take).
std::string to_surrogatepass(std::string_view text);
// The reverse: `bytes` valid under "surrogatepass", as a text.
std::string from_surrogatepass(std::string_view bytes);

// len() of the text: characters by char_at (for padding and wrapping).
size_t count_code_points(std::string_view s);

}  // namespace orvane::utf8
