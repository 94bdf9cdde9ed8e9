/*
 * Writes text as a double-quoted ASCII scalar, one decoded character at a time; yaml_can_carry
 * applies the same surrogate test without writing.
 */
#include "common/yaml_text.h"

#include "common/utf8.h"

namespace orvane {

bool append_yaml_quoted(std::string& out, std::string_view s) {
  bool whole = true;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::char_at(s, i);
    i += c.len;
    // Comes first, since the last branch writes printable ASCII as it stands.
    if (const char* e = short_escape(c.cp)) {
      out += e;
      continue;
    }
    if (utf8::is_surrogate(c.cp)) {
      out += "\\u";
      append_hex(out, 0xFFFD, 4);
      whole = false;
    } else if (c.cp >= 0x10000) {
      out += "\\U";
      append_hex(out, c.cp, 8);
    } else if (c.cp < 0x20 || c.cp >= 0x7F) {
      out += "\\u";
      append_hex(out, c.cp, 4);
    } else {
      out += static_cast<char>(c.cp);
    }
  }
  out += '"';
  return whole;
}

bool yaml_can_carry(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::char_at(s, i);
    if (utf8::is_surrogate(c.cp)) return false;
    i += c.len;
  }
  return true;
}

}  // namespace orvane
