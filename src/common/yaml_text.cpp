#include "common/yaml_text.h"

#include "common/utf8.h"

namespace orvane {

namespace {

void append_hex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

}  // namespace

bool append_yaml_quoted(std::string& out, std::string_view s) {
  bool whole = true;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::char_at(s, i);
    i += c.len;
    switch (c.cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (utf8::is_surrogate(c.cp)) {
      append_hex(out, "\\u", 0xFFFD, 4);
      whole = false;
    } else if (c.cp >= 0x10000) {
      append_hex(out, "\\U", c.cp, 8);
    } else if (c.cp < 0x20 || c.cp >= 0x7F) {
      append_hex(out, "\\u", c.cp, 4);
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
