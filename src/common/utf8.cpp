/*
 * Encodes code points as UTF-8 and reads bytes back, keeping a place for bytes and surrogates that
 * strict UTF-8 rejects. One routine, sequence_at, judges a sequence at a given position; the
 * strict check, the replacing decoder and char_at all go through it, so they agree on where a bad
 * stretch starts and ends. The surrogatepass conversions and the character count then build on
 * char_at or surrogate_at. No state is kept between calls.
 */
#include "common/utf8.h"

#include "common/errors.h"

namespace orvane {

void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  // write_utf8 returns the end of what it wrote, so this appends the range [buf, end) and needs no
  // terminating NUL.
  out.append(buf, write_utf8(buf, cp));
}

char* write_utf8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

void append_text_char(std::string& out, uint32_t cp) {
  if (cp >= 0xDC80 && cp <= 0xDCFF) {
    // U+DCFF becomes the byte 0xFF.
    out += static_cast<char>(cp - 0xDC00);
  } else {
    append_utf8(out, cp);
  }
}

void append_hex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Goes from the highest wanted digit down: v = 0x1F with 2 digits gives "1f". `digits` may be at
  // most 8, or the shift would exceed the width of v.
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

const char* short_escape(uint32_t cp) {
  switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

}  // namespace orvane

namespace orvane::utf8 {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// The sequence starting at s[i]: its length when valid (0 with `err` set
// otherwise). The checks follow the host's decoder byte for byte, so that the
// stretch it reports (and replaces) is the same.
size_t sequence_at(std::string_view s, size_t i, DecodeError& err, bool surrogatepass = false) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const size_t left = s.size() - i;
  auto fail = [&](size_t len, const char* reason) {
    err = {i, i + len, reason};
    return size_t{0};
  };
  if (b0 < 0x80) return 1;
  // 0x80..0xBF only continue a sequence, 0xC0 and 0xC1 could only begin an overlong form of ASCII,
  // and bytes above 0xF4 would pass U+10FFFF.
  if (b0 < 0xC2 || b0 > 0xF4) return fail(1, "invalid start byte");
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 < 0xE0) {
    need = 2;
  } else if (b0 < 0xF0) {
    need = 3;
    // A smaller second byte would be an overlong form of a code point below U+0800; 0xF0 below has
    // the same limit for those under U+10000.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !surrogatepass) hi = 0x9F;  // surrogates are not UTF-8
  } else {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  }
  for (size_t k = 1; k < need; ++k) {
    if (k >= left) return fail(left, "unexpected end of data");
    const unsigned char b = at(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    // The offending byte stays outside the stretch, since it may start a character: in E2 82 41
    // the stretch is two bytes and the 'A' is read next.
    if (!ok) return fail(k, "invalid continuation byte");
  }
  return need;
}

}  // namespace

std::optional<DecodeError> first_error(std::string_view bytes, bool surrogatepass) {
  DecodeError err;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_at(bytes, i, err, surrogatepass);
    if (n == 0) return err;
    i += n;
  }
  return std::nullopt;
}

std::string error_message(std::string_view bytes, const DecodeError& e) {
  std::string out = "'utf-8' codec can't decode ";
  if (e.end - e.start == 1) {
    out += "byte 0x";
    append_hex(out, static_cast<unsigned char>(bytes[e.start]), 2);
    out += " in position " + std::to_string(e.start);
  } else {
    out += "bytes in position " + std::to_string(e.start) + "-" + std::to_string(e.end - 1);
  }
  return out + ": " + e.reason;
}

void check(std::string_view bytes) {
  if (auto e = first_error(bytes)) throw ValueError(error_message(bytes, *e));
}

std::string decode_replace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  DecodeError err;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = sequence_at(bytes, i, err);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A stretch has at least one byte, so the loop always advances.
      i = err.end;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// The lone surrogate whose three-byte form starts at s[i], or 0.
uint32_t surrogate_at(std::string_view s, size_t i) {
  if (i + 2 >= s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || !is_cont(b2)) return 0;
  // ED A0 80 gives 0xD000 | 0x20 << 6 = U+D800. The result is at least that, which leaves 0 free
  // to mean none.
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

bool is_escaped_byte(uint32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

}  // namespace

Char char_at(std::string_view s, size_t i) {
  DecodeError err;
  // `i` must be below s.size(), as the first byte is read unchecked.
  const size_t n = sequence_at(s, i, err);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 0) {
    // U+DC80..U+DCFF stands as its byte, so its three-byte form is no
    // character of its own: those are three undecodable bytes.
    const uint32_t sur = surrogate_at(s, i);
    if (sur != 0 && !is_escaped_byte(sur)) return {sur, 3};
    // ASCII never fails, so b0 is at least 0x80 here and the result lies in U+DC80..U+DCFF.
    return {0xDC00u + b0, 1};
  }
  if (n == 1) return {b0, 1};
  // Keeps the payload bits of the first byte; each later byte adds six. E2 82 AC goes 0x2, 0x82,
  // 0x20AC.
  uint32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

std::string to_surrogatepass(std::string_view text) {
  if (valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    if (c.len == 1 && is_escaped_byte(c.cp)) {
      // The single byte 0x80 grows to ED B2 80; other characters are copied as they stand.
      append_utf8(out, c.cp);
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

std::string from_surrogatepass(std::string_view bytes) {
  // Each surrogate's three-byte form starts with ED, so without that byte there is nothing to
  // convert.
  if (bytes.find('\xED') == std::string_view::npos) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const uint32_t sur = surrogate_at(bytes, i);
    if (sur != 0) {
      append_text_char(out, sur);
      i += 3;
    } else {
      // Copying byte by byte cannot match inside a character, because ED is never a continuation
      // byte.
      out += bytes[i++];
    }
  }
  return out;
}

size_t count_code_points(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += char_at(s, i).len) ++count;
  return count;
}

}  // namespace orvane::utf8
