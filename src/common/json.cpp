/*
 * Turns JSON text into Values and Values back into text. Reading goes through loads, which checks
 * the encoding and then hands the text to a recursive-descent parser with one cursor; the first
 * error throws, so no partial value is returned. Writing goes through dumps, whose Writer walks
 * the Value recursively and appends to one string. Counting a list's items is a separate scan that
 * builds no Values and shares nothing with the parser.
 */
#include "common/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/files.h"
#include "common/pytext.h"
#include "common/utf8.h"

namespace orvane::json {

// ---------------------------------------------------------------- reading

namespace {

constexpr int kMaxDepth = 1000;  // the host's default recursion limit

// Each reading method starts with i_ on the first byte of its piece and leaves it just past the
// last one. number() and match() leave i_ where it was when they find nothing, so another reading
// can be tried from the same byte.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value parse() {
    skip_ws();
    Value v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;

  // "<what>: line L column C (char N)", N and C counted in characters.
  [[noreturn]] void fail(const std::string& what, size_t at) const {
    const std::string_view before = s_.substr(0, at);
    const size_t pos = utf8::count_code_points(before);
    const size_t nl = before.rfind('\n');
    const size_t line = static_cast<size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const size_t col = nl == std::string_view::npos ? pos + 1 : utf8::count_code_points(before.substr(nl + 1)) + 1;
    throw ValueError(what + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(pos) + ")");
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool match(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // depth is the number of containers already open around this value; texts, numbers and words do
  // not add to it.
  Value value(int depth) {
    if (at_end()) fail("Expecting value", i_);
    switch (peek()) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Value(string());
      case 't':
        if (match("true")) return Value(true);
        break;
      case 'f':
        if (match("false")) return Value(false);
        break;
      case 'n':
        if (match("null")) return Value();
        break;
      case 'N':
        if (match("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (match("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        break;
      default: break;
    }
    // Reached with i_ unmoved, for digits, for a minus that does not begin -Infinity, and for a
    // misspelt word. number() refuses a letter, so "nul" is reported at its n.
    if (auto n = number()) return *n;
    fail("Expecting value", i_);
  }

  void enter(int depth, const char* what) const {
    // The outermost container has depth 1, so 1000 nested ones pass and the 1001st throws. The
    // test runs before the container's contents are read, which bounds the parser's recursion.
    if (depth > kMaxDepth) {
      throw RecursionError(std::string("maximum recursion depth exceeded while decoding a JSON ") + what +
                           " from a unicode string");
    }
  }

  Value object(int depth) {
    enter(depth, "object");
    ++i_;  // '{'
    Dict d;
    skip_ws();
    if (!at_end() && peek() == '}') {
      ++i_;
      return d;
    }
    for (;;) {
      if (at_end() || peek() != '"') fail("Expecting property name enclosed in double quotes", i_);
      std::string key = string();
      skip_ws();
      if (at_end() || peek() != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      Value v = value(depth);
      d.set(Value(std::move(key)), std::move(v));
      skip_ws();
      if (!at_end() && peek() == '}') {
        ++i_;
        return d;
      }
      if (at_end() || peek() != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      // The loop goes back to wanting a quote, so a comma before the closing brace is refused:
      // {"a":1,} fails at the brace with the property name message.
      skip_ws();
    }
  }

  Value array(int depth) {
    enter(depth, "array");
    ++i_;  // '['
    List l;
    skip_ws();
    if (!at_end() && peek() == ']') {
      ++i_;
      return l;
    }
    for (;;) {
      // After a comma a value must follow: "[1,]" gets here with i_ on the bracket and fails with
      // "Expecting value" at char 3.
      l.items.push_back(value(depth));
      skip_ws();
      if (!at_end() && peek() == ']') {
        ++i_;
        return l;
      }
      if (at_end() || peek() != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)? ; a "." or exponent without digits
  // is left for the caller (it ends the number).
  std::optional<Value> number() {
    // j runs ahead and i_ follows once the whole number is known. What the grammar does not take
    // stays unread: "01" gives 0 and then "Extra data" at char 1, and "1.x" gives 1 with ".x" left
    // over.
    size_t j = i_;
    if (j < s_.size() && s_[j] == '-') ++j;
    if (j >= s_.size() || !digit(s_[j])) return std::nullopt;
    if (s_[j] == '0') {
      ++j;
    } else {
      while (j < s_.size() && digit(s_[j])) ++j;
    }
    bool is_float = false;
    if (j + 1 < s_.size() && s_[j] == '.' && digit(s_[j + 1])) {
      is_float = true;
      j += 2;
      while (j < s_.size() && digit(s_[j])) ++j;
    }
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      // k tries the exponent apart from j, so that "1e+" drops back to the integer 1 with "e+"
      // unread.
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && digit(s_[k])) {
        while (k < s_.size() && digit(s_[k])) ++k;
        is_float = true;
        j = k;
      }
    }
    const std::string_view text = s_.substr(i_, j - i_);
    i_ = j;
    if (!is_float) {
      // A whole number that parse_int does not take falls through to the double below.
      if (auto i = pytext::parse_int(text)) return Value(*i);
    }
    return Value(*pytext::parse_float(text));
  }

  int hex4(size_t at) const {
    // Too few characters and a non-hex digit both give -1, which no four digits can produce, their
    // range being 0 to 0xFFFF.
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      const char c = s_[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  // \uXXXX at i_ (pointing at the 'u'); the host wants one more character
  // after the four digits (at least the closing quote).
  uint32_t unicode_escape() {
    // A text that ends right after the fourth digit therefore fails as a bad escape, not as an
    // unterminated string.
    const int u = i_ + 5 < s_.size() ? hex4(i_ + 1) : -1;
    if (u < 0) fail("Invalid \\uXXXX escape", i_);
    i_ += 5;
    return static_cast<uint32_t>(u);
  }

  std::string string() {
    // Kept for the unterminated errors, which point at the opening quote and not at the end of the
    // text.
    const size_t begin = i_;
    ++i_;  // opening quote
    std::string out;
    for (;;) {
      const size_t start = i_;
      // Plain bytes are passed over and copied as one run. The bytes that stop it are all ASCII,
      // so a multi-byte UTF-8 character is never cut.
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(s_.substr(start, i_ - start));
      if (at_end()) fail("Unterminated string starting at", begin);
      const char c = peek();
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", i_);
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      ++i_;  // now at the escape letter
      const char e = peek();
      if (e == 'u') {
        uint32_t cp = unicode_escape();
        // The length test covers the backslash, the u, four digits and one more character, so a
        // shorter second escape is left to the next turn of the loop, which reports it.
        if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 6 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
          const size_t save = i_;
          ++i_;
          const uint32_t lo = unicode_escape();
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // Each half carries 10 bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            i_ = save;  // not a pair: the second escape is read on its own
          }
        }
        // A lone surrogate is kept as its own code point, as the host does,
        // in the form a text holds it (U+DC80..U+DCFF as its byte).
        append_text_char(out, cp);
        // unicode_escape has already moved past the digits; falling through to the increment below
        // would swallow the next character.
        continue;
      }
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        // i_ is on the letter, so one less names the backslash.
        default: fail("Invalid \\escape", i_ - 1);
      }
      ++i_;
    }
  }
};

}  // namespace

Value loads(std::string_view text) {
  // The encoding is checked before parsing, since the parser copies bytes unchecked and counts
  // code points for its error positions. A BOM is valid UTF-8 and needs its own test.
  utf8::check(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
  }
  return Parser(text).parse();
}

Value load_file(const std::string& path) { return loads(files::read_file(path)); }

std::optional<size_t> count_list_items(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos || text[i] != '[') return std::nullopt;
  size_t depth = 0, commas = 0;
  bool item = false;  // something stands in the list since its last comma
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A text: to its closing quote, escapes skipped.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      // An escape at the very end can carry i past the size, which this test also catches.
      if (i >= text.size()) return std::nullopt;
      // Setting this inside a nested container changes nothing: the container's opening bracket
      // already marked the item.
      item = true;
    } else if (c == '[' || c == '{') {
      // The list's own bracket sees depth 0 and is no item; a container directly inside it sees 1,
      // and deeper ones see more.
      if (depth++ == 1) item = true;
    } else if (c == ']' || c == '}') {
      // "[]" gives 0, and "[1, [2, 3]]" has one comma at depth 1 and gives 2. A trailing comma
      // still counts a place after it, so "[1,]" gives 2.
      if (--depth == 0) return commas + (item || commas ? 1 : 0);
    } else if (depth == 1 && c == ',') {
      ++commas;
      item = false;
    } else if (depth == 1 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      item = true;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

namespace {

void append_hex4(std::string& out, uint32_t v) {
  out += "\\u";
  append_hex(out, v, 4);
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const utf8::Char c = utf8::char_at(s, i);
    const size_t at = i;
    i += c.len;
    if (const char* e = short_escape(c.cp)) {
      out += e;
      continue;
    }
    // A lone surrogate (an undecodable byte of a file name among them) has
    // no UTF-8 form: its escape is the one way to write it.
    if (c.cp < 0x20 || (ensure_ascii && c.cp >= 0x7F) || utf8::is_surrogate(c.cp)) {
      if (c.cp >= 0x10000) {
        // The reverse of the parser's pairing: 0x1F600 leaves 0xF600, whose upper bits 0x3D give
        // D83D and lower ten bits 0x200 give DE00.
        const uint32_t v = c.cp - 0x10000;
        append_hex4(out, 0xD800 + (v >> 10));
        append_hex4(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_hex4(out, c.cp);
      }
    } else {
      out.append(s.substr(at, c.len));
    }
  }
  out += '"';
}

// o refers to the caller's options, which must outlive the Writer; item_sep is a copy because
// dumps may change it.
struct Writer {
  const DumpOptions& o;
  std::string item_sep;
  std::string out;

  // Serves values and keys alike, so allow_nan = false refuses a NaN key too.
  std::string number(double x) const {
    if (std::isfinite(x)) return pytext::float_str(x);
    if (!o.allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    if (std::isnan(x)) return "NaN";
    return x > 0 ? "Infinity" : "-Infinity";
  }

  // Call this with indent 0 or more: a negative one would become a huge size_t. Indent 0 gives
  // line breaks without spaces.
  void newline(int level) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent) * static_cast<size_t>(level), ' ');
  }

  // JSON keys are texts, so the others are quoted in their JSON spelling. Nothing here keeps them
  // distinct: the integer 1 and the text "1" are both written "1".
  void key(const Value& k) {
    if (auto s = k.get_if<std::string>()) {
      write_string(out, *s, o.ensure_ascii);
    } else if (auto b = k.get_if<bool>()) {
      out += *b ? "\"true\"" : "\"false\"";
    } else if (auto i = k.get_if<int64_t>()) {
      out += '"' + pytext::int_str(*i) + '"';
    } else if (auto d = k.get_if<double>()) {
      out += '"' + number(*d) + '"';
    } else if (k.is_none()) {
      out += "\"null\"";
    } else {
      throw TypeError(std::string("keys must be str, int, float, bool or None, not ") + k.type_name());
    }
  }

  template <typename Items, typename Each>
  void container(const Items& items, char open, char close, int level, Each each) {
    out += open;
    // An empty container stays closed up as [] or {} even with an indent.
    if (items.empty()) {
      out += close;
      return;
    }
    bool first = true;
    for (const auto& item : items) {
      if (!first) out += item_sep;
      first = false;
      if (o.indent >= 0) newline(level + 1);
      each(item);
    }
    if (o.indent >= 0) newline(level);
    out += close;
  }

  using Item = std::pair<Value, Value>;

  std::vector<const Item*> dict_items(const Dict& d) const {
    // Pointers into d.items spare copying keys and values for the sort; they hold while the Dict
    // is unchanged.
    std::vector<const Item*> items;
    for (const Item& kv : d.items) items.push_back(&kv);
    if (o.sort_keys) {
      // The types are checked before sorting because the comparison reads both keys as strings.
      for (const Item* kv : items) {
        if (!kv->first.is<std::string>()) {
          throw TypeError(std::string("'<' not supported between instances of '") + kv->first.type_name() +
                          "' and 'str'");
        }
      }
      std::stable_sort(items.begin(), items.end(), [](const Item* a, const Item* b) {
        return a->first.as<std::string>() < b->first.as<std::string>();
      });
    }
    return items;
  }

  void value(const Value& v, int level) {
    if (v.is_none()) {
      out += "null";
    } else if (auto b = v.get_if<bool>()) {
      out += *b ? "true" : "false";
    } else if (auto i = v.get_if<int64_t>()) {
      out += pytext::int_str(*i);
    } else if (auto d = v.get_if<double>()) {
      out += number(*d);
    } else if (auto s = v.get_if<std::string>()) {
      write_string(out, *s, o.ensure_ascii);
    } else if (auto l = v.get_if<List>()) {
      container(l->items, '[', ']', level, [&](const Value& e) { value(e, level + 1); });
    } else if (auto t = v.get_if<Tuple>()) {
      container(t->items, '[', ']', level, [&](const Value& e) { value(e, level + 1); });
    } else if (auto m = v.get_if<Dict>()) {
      container(dict_items(*m), '{', '}', level, [&](const Item* kv) {
        key(kv->first);
        out += o.key_sep;
        value(kv->second, level + 1);
      });
    } else {
      throw TypeError(std::string("Object of type ") + v.type_name() + " is not JSON serializable");
    }
  }
};

}  // namespace

std::string dumps(const Value& v, const DumpOptions& options) {
  Writer w{options, options.item_sep, {}};
  // The line break after each comma would leave a trailing space. The test is on the text itself,
  // so a ", " set by the caller changes too, while other separators stand.
  if (options.indent >= 0 && w.item_sep == ", ") w.item_sep = ",";
  w.value(v, 0);
  // A member is not moved on return by itself; without std::move the whole text would be copied.
  return std::move(w.out);
}

std::string dumps_indented(const Value& v, int indent, bool ensure_ascii) {
  DumpOptions o;
  o.indent = indent;
  o.ensure_ascii = ensure_ascii;
  return dumps(v, o);
}

}  // namespace orvane::json
