/*
 * Walks UTF-8 text and escapes it for XML, or only tells whether XML can hold it. The escaper
 * tests multi-byte characters with xml_char and control bytes in its switch; both must refuse the
 * same set as xml_can_carry, which uses xml_char throughout.
 */
#include "common/xml_escape.h"

#include "common/utf8.h"

namespace orvane {

namespace {

bool xml_char(uint32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  if (utf8::is_surrogate(cp)) return false;
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

bool append_xml_escaped(std::string& out, std::string_view s, XmlPlace place) {
  const bool attribute = place == XmlPlace::Attribute;
  bool whole = true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const utf8::Char c = utf8::char_at(s, i);
      if (xml_char(c.cp)) {
        out.append(s.substr(i, c.len));
      } else {
        // These three bytes are U+FFFD in UTF-8.
        out += "\xEF\xBF\xBD";
        whole = false;
      }
      i += c.len;
      continue;
    }
    // Advanced before the switch, because its cases continue the loop directly.
    ++i;
    switch (b) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\r': out += "&#13;"; continue;
      case '\t':
      case '\n':
        if (attribute) {
          out += b == '\t' ? "&#9;" : "&#10;";
          continue;
        }
        // Leaves only the switch, so in text the raw tab or line feed is appended below.
        break;
      default:
        if (b < 0x20) {
          out += "\xEF\xBF\xBD";
          whole = false;
          continue;
        }
    }
    out += static_cast<char>(b);
  }
  return whole;
}

bool xml_can_carry(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::char_at(s, i);
    if (!xml_char(c.cp)) return false;
    i += c.len;
  }
  return true;
}

}  // namespace orvane
