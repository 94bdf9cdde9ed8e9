// XML documents decoded to UTF-8 as the host's parser reads them: UTF-16 by
// its byte-order mark or a zero byte, one-byte charsets by the name their
// declaration gives, so that one scan and one tree parser serve every
// encoding.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "orvane_engine/orvane_data/xml_reader_detail.h"

namespace orvane::data::xml {

namespace {

// A character the transcoding could not read (a lone UTF-16 low surrogate, a
// byte outside US-ASCII): the encoded form of U+DC00, which is no UTF-8, so
// that the markup scan refuses it where it stands, and one column wide.
constexpr std::string_view kUnreadable = "\xED\xB0\x80";

// ---- encodings ----------------------------------------------------------------

enum class Charset { utf8, utf16, utf16le, utf16be, latin1, ascii, other };

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The key the host's codec lookup files a name under: lower case, each run of
// characters other than letters, digits and '.' one '_' between words.
std::string codec_key(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && (std::isalnum(u) || c == '.')) {
      if (gap && !out.empty()) out += '_';
      out += static_cast<char>(std::tolower(u));
      gap = false;
    } else {
      gap = true;
    }
  }
  return out;
}

// The charset an encoding name in an XML declaration selects: the parser's
// own names in any case, then, as the host's codec lookup finds them, the
// names and aliases of the two other one-byte charsets it reads (each other
// name is read as UTF-8).
Charset charset_named(std::string_view name) {
  if (same_letters(name, "UTF-8")) return Charset::utf8;
  if (same_letters(name, "UTF-16")) return Charset::utf16;
  if (same_letters(name, "UTF-16LE")) return Charset::utf16le;
  if (same_letters(name, "UTF-16BE")) return Charset::utf16be;
  if (same_letters(name, "ISO-8859-1")) return Charset::latin1;
  if (same_letters(name, "US-ASCII")) return Charset::ascii;
  // An alias is looked up as keyed and with '.' as '_'; failing that, the
  // key is a codec's own name.
  static const char* const kLatin1Aliases[] = {"8859",       "cp819",     "csisolatin1", "ibm819",
                                               "iso8859",    "iso8859_1", "iso_8859_1",  "iso_8859_1_1987",
                                               "iso_ir_100", "l1",        "latin",       "latin1"};
  static const char* const kAsciiAliases[] = {"646",    "ansi_x3.4_1968", "ansi_x3.4_1986", "ansi_x3_4_1968",
                                              "cp367",  "csascii",        "ibm367",         "iso646_us",
                                              "iso_646.irv_1991", "iso_ir_6", "us",        "us_ascii"};
  const std::string key = codec_key(name);
  std::string underscored = key;
  std::replace(underscored.begin(), underscored.end(), '.', '_');
  auto aliased = [&](const auto& aliases) {
    for (const char* a : aliases) {
      if (key == a || underscored == a) return true;
    }
    return false;
  };
  if (aliased(kLatin1Aliases) || key == "latin_1" || key == "iso8859_1") return Charset::latin1;
  if (aliased(kAsciiAliases) || key == "ascii") return Charset::ascii;
  return Charset::other;
}

constexpr const char* kIncorrectEncoding = "encoding specified in XML declaration is incorrect";

// The fault of a declared encoding name: where it stops being a name (a
// letter, then letters, digits, '.', '_' and '-'), or which charset it
// selects, of the width the text was found in.
std::optional<Fault> encoding_fault(std::string_view name, size_t at, bool sixteen_bits, Charset& cs) {
  for (size_t k = 0; k < name.size(); ++k) {
    const auto c = static_cast<unsigned char>(name[k]);
    const bool ok = std::isalpha(c) || (k > 0 && (std::isdigit(c) || c == '.' || c == '_' || c == '-'));
    if (!ok) return Fault{at + k, "XML declaration not well-formed"};
  }
  if (name.empty()) return Fault{at, "XML declaration not well-formed"};
  cs = charset_named(name);
  const bool wide = cs == Charset::utf16 || cs == Charset::utf16le || cs == Charset::utf16be;
  if (wide != sixteen_bits) return Fault{at, kIncorrectEncoding};
  return std::nullopt;
}

char* put_unreadable(char* p) { return std::copy(kUnreadable.begin(), kUnreadable.end(), p); }

// UTF-16 as the host's parser reads it: a high surrogate takes the next unit
// whatever it is, as the low half of one character; a lone low surrogate is
// unreadable; a byte left over at the end is a fault.
void decode_utf16(std::string_view bytes, bool little, Decoded& out) {
  const size_t lo = little ? 0 : 1;  // where the low byte of a unit stands
  auto unit = [&](size_t i) {
    return static_cast<unsigned char>(bytes[i + lo]) | (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1 - lo])) << 8);
  };
  // At most three bytes a unit, four a pair of them; the rest given back.
  std::string& text = out.utf8;
  text.resize(bytes.size() / 2 * 3 + 1);
  char* const begin = text.data();
  char* p = begin;
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const unsigned u = unit(i);
    if (u < 0x80) {
      *p++ = static_cast<char>(u);
    } else if (u >= 0xD800 && u < 0xDC00) {
      if (i + 3 >= bytes.size()) {
        // Cut by the end of the data: a lead byte with nothing after it
        // stands for the partial character, as in UTF-8.
        *p++ = '\xF0';
        i = bytes.size();
        break;
      }
      p = write_utf8(p, 0x10000 + ((u & 0x3FF) << 10) + (unit(i + 2) & 0x3FF));
      i += 2;
    } else if (u >= 0xDC00 && u < 0xE000) {
      p = put_unreadable(p);
    } else {
      p = write_utf8(p, u);
    }
  }
  text.resize(static_cast<size_t>(p - begin));
  text.shrink_to_fit();
  if (i < bytes.size()) out.fault = Fault{text.size(), "unclosed token"};
}

// A one-byte charset from bytes[from] on (those before are a byte-order
// mark, kept): each byte one character, Latin-1's its own code point,
// US-ASCII's past 0x7F unreadable.
void decode_bytes(std::string_view bytes, size_t from, bool latin1, std::string& text) {
  const size_t high = static_cast<size_t>(std::count_if(bytes.begin() + static_cast<ptrdiff_t>(from), bytes.end(),
                                                        [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  text.resize(bytes.size() + high * (latin1 ? 1 : kUnreadable.size() - 1));
  char* p = std::copy(bytes.begin(), bytes.begin() + from, text.data());
  for (char c : bytes.substr(from)) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      *p++ = c;
    } else if (latin1) {
      p = write_utf8(p, b);
    } else {
      p = put_unreadable(p);
    }
  }
}

}  // namespace

std::optional<std::pair<std::string_view, size_t>> declared(std::string_view text, std::string_view field) {
  size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  if (text.substr(i, 5) != "<?xml" || i + 5 >= text.size() || !is_space(text[i + 5])) return std::nullopt;
  const size_t end = text.find("?>", i);
  if (end == std::string_view::npos) return std::nullopt;
  text = text.substr(0, end);
  for (size_t k = i; k < text.size();) {
    const utf8::Char ch = utf8::char_at(text, k);
    if (!legal(ch.cp)) return std::nullopt;
    k += ch.len;
  }
  i += 5;
  for (;;) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t name_at = i;
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
    if (i == name_at) return std::nullopt;
    const std::string_view name = text.substr(name_at, i - name_at);
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
    const size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (name == field) return std::make_pair(text.substr(i + 1, close - i - 1), i + 1);
    i = close + 1;
  }
}

Decoded decode(std::string_view bytes) {
  Decoded out;
  out.bytes = bytes;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Sixteen bits by the byte-order mark, or by a zero byte where a document
  // in an 8-bit encoding starts with its "<".
  const bool be = bytes.size() >= 2 && ((byte(0) == 0xFE && byte(1) == 0xFF) || byte(0) == 0);
  const bool le = !be && bytes.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || byte(1) == 0);
  if (be || le) {
    out.transcoded = true;
    decode_utf16(bytes, le, out);
    if (auto name = declared(out.utf8, "encoding")) {
      Charset cs = Charset::other;
      auto f = encoding_fault(name->first, name->second, true, cs);
      if (!f && cs != Charset::utf16 && cs != (le ? Charset::utf16le : Charset::utf16be)) {
        f = Fault{name->second, kIncorrectEncoding};
      }
      if (f) out.fault = std::move(f);
    }
    return out;
  }
  Charset cs = Charset::utf8;
  if (auto name = declared(bytes, "encoding")) {
    if (auto f = encoding_fault(name->first, name->second, false, cs)) {
      out.fault = std::move(f);
      return out;
    }
  }
  if (cs == Charset::latin1 || cs == Charset::ascii) {
    // A UTF-8 byte-order mark before the declaration stays one character.
    out.transcoded = true;
    const size_t bom = bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    decode_bytes(bytes, bom, cs == Charset::latin1, out.utf8);
    return out;
  }
  return out;
}

}  // namespace orvane::data::xml
