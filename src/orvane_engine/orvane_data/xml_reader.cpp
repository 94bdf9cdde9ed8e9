#include "orvane_engine/orvane_data/xml_reader_detail.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/name_set.h"
#include "common/pytext.h"
#include "common/utf8.h"

namespace orvane::data::xml {

namespace {

const char* reason_of(pugi::xml_parse_status status) {
  switch (status) {
    case pugi::status_no_document_element: return "no element found";
    case pugi::status_end_element_mismatch: return "mismatched tag";
    case pugi::status_unrecognized_tag:
    case pugi::status_bad_start_element:
    case pugi::status_bad_attribute:
    case pugi::status_bad_end_element:
    case pugi::status_bad_pcdata:
    case pugi::status_bad_pi:
    case pugi::status_bad_comment:
    case pugi::status_bad_cdata:
    case pugi::status_bad_doctype:
      return "not well-formed (invalid token)";
    default: return "syntax error";
  }
}

// Lines and columns as the host's parser counts them: a line ends at "\n",
// "\r" or "\r\n"; a column is one character.
[[noreturn]] void parse_error(std::string_view text, const std::string& reason, size_t offset) {
  const size_t end = std::min(offset, text.size());
  size_t line = 1, col = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      if (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') ++i;
      ++line;
      col = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  throw ValueError(reason + ": line " + std::to_string(line) + ", column " + std::to_string(col));
}

bool is_blank(const char* s) {
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

constexpr const char* kInvalidToken = "not well-formed (invalid token)";
constexpr const char* kSyntaxError = "syntax error";
constexpr const char* kUndefinedEntity = "undefined entity";
constexpr const char* kBadCharRef = "reference to invalid character number";
constexpr const char* kAmplification = "limit on input amplification factor (from DTD and entities) breached";

// ---- the markup scan ----------------------------------------------------------

// An entity the document type declares.
struct Entity {
  enum Kind { internal, external, unparsed } kind = internal;
  std::string text;    // an internal entity's replacement text
  // Holding no markup and no reference but to predefined entities and
  // characters, it expands as it is (those resolved).
  bool plain = false;
  bool markup_first = false;  // a "<" before any reference other than those
                              // to a predefined entity or a character
};
using Entities = std::unordered_map<std::string_view, Entity, hash::Text, std::equal_to<>>;

// What the scan tells the tree's reading.
struct ScanResult {
  std::optional<Fault> fault;
  // Where the scan stopped at markup it could not read (npos: at the end);
  // the tree parser reports that markup.
  size_t stopped = std::string_view::npos;
  bool expands = false;  // the text refers to an entity the document declares
};

// A fault found by the scan: `host` when the host's parser raises it too
// (this reader also refuses entities it does not expand).
struct ScanFault {
  Fault fault;
  bool host = true;
};

// Name characters of ASCII. The host's parser reads names with namespaces:
// an entity's name holds no ':'.
bool name_start(unsigned char c) { return std::isalpha(c) || c == '_'; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }
bool qname_start(unsigned char c) { return name_start(c) || c == ':'; }
bool qname_char(unsigned char c) { return name_char(c) || c == ':'; }

// The end of the entity or declared name at s[i] (i when none starts there).
// Past ASCII, a legal character of the basic plane is taken for a name
// character; one beyond it never is one.
size_t name_end(std::string_view s, size_t i, bool colons) {
  const size_t at = i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool ok = i == at ? (colons ? qname_start(c) : name_start(c)) : (colons ? qname_char(c) : name_char(c));
      if (!ok) break;
      ++i;
    } else {
      const utf8::Char ch = utf8::char_at(s, i);
      if (ch.cp >= 0x10000 || !legal(ch.cp)) break;
      i += ch.len;
    }
  }
  return i;
}

std::optional<char> predefined(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// One reference as written: "&name;", "&#123;" or "&#x1F;".
struct Ref {
  enum Kind { none, named, number, bad, cut } kind = none;
  std::string_view name;
  uint32_t cp = 0;     // a character number; above U+10FFFF when out of range
  size_t end = 0;      // one past its ";"
  size_t at_fault = 0; // for `bad`: the character that breaks it
};

// Reads the reference at text[i] == '&'. `cut` when the text ends inside it.
Ref read_ref(std::string_view s, size_t i) {
  Ref r;
  size_t k = i + 1;
  auto bad = [&](size_t at) {
    r.kind = Ref::bad;
    r.at_fault = at;
    return r;
  };
  auto cut = [&] {
    r.kind = Ref::cut;
    return r;
  };
  if (k >= s.size()) return cut();
  if (s[k] == '#') {
    ++k;
    if (k >= s.size()) return cut();
    const bool hex = s[k] == 'x';
    if (hex) ++k;
    const size_t digits = k;
    uint64_t v = 0;
    for (; k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[k]);
      int d = -1;
      if (std::isdigit(c)) {
        d = c - '0';
      } else if (hex && std::isxdigit(c)) {
        d = std::tolower(c) - 'a' + 10;
      }
      if (d < 0) break;
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + d, 0x110000);
    }
    if (k >= s.size()) return cut();
    if (k == digits || s[k] != ';') return bad(k);
    r.kind = Ref::number;
    r.cp = static_cast<uint32_t>(v);
    r.end = k + 1;
    return r;
  }
  const size_t name_at = k;
  k = name_end(s, k, false);
  if (k == name_at) return bad(k);
  if (k >= s.size()) return cut();
  if (s[k] != ';') return bad(k);
  r.kind = Ref::named;
  r.name = s.substr(name_at, k - name_at);
  r.end = k + 1;
  return r;
}

// The checks the tree parser leaves out and the host's parser makes: every
// character a legal XML character, no "<" inside an attribute value, no
// attribute twice in one start tag, and every reference sound and resolved
// (entities from the document type declaration). A lexical pass over the
// markup, in the host parser's order; where the markup itself is broken it
// stops and leaves the report to the tree parser.
class MarkupScanner {
 public:
  // `head_only`: up to the end of the root's start tag, where the host's
  // parser reports its first start event.
  MarkupScanner(std::string_view text, bool head_only) : s_(text), head_only_(head_only) {
    // Expansion within a budget proportional to the document.
    budget_ = (size_t{8} << 20) + 4 * text.size();
    // A head read in part may end inside a character: the text ends before it.
    if (head_only) {
      for (size_t k = s_.size(); k > 0 && k + 4 > s_.size(); --k) {
        if (partial_at(k - 1)) {
          s_ = s_.substr(0, k - 1);
          break;
        }
      }
    }
  }

  ScanResult run() {
    ScanResult out;
    out.fault = scan();
    if (out.fault) {
      out.stopped = std::string_view::npos;
    } else if (stopped_) {
      out.stopped = i_;
    }
    out.expands = expands_;
    return out;
  }

  // The root's start tag was read with every check (head_only).
  bool root_read() const { return root_read_; }
  const Entities& entities() const { return entities_; }

 private:
  std::string_view s_;
  bool head_only_;
  size_t i_ = 0;
  size_t depth_ = 0;         // open elements
  bool root_seen_ = false;   // the root element has started
  bool root_read_ = false;   // its start tag is complete
  bool doctype_seen_ = false;
  bool stopped_ = false;     // at markup the scan cannot read
  bool expands_ = false;
  // The document type: what an undeclared entity means and which
  // declarations count (as the host's parser reads a document with no
  // external DTD: an external subset or a parameter entity reference
  // leaves undeclared entities to it, unless the document is standalone, and
  // stops it reading declarations after such a reference).
  bool standalone_ = false;
  bool pe_refs_ = false;     // external subset or parameter entity reference
  bool keep_declaring_ = true;
  Entities entities_;
  size_t budget_ = 0;
  size_t expanded_ = 0;

  struct Attr {
    size_t name_at;
    std::string_view name;
    size_t value_at, value_end;
  };
  std::vector<Attr> attrs_;  // of the start tag being read

  std::optional<Fault> stop() {
    stopped_ = true;
    return std::nullopt;
  }
  // The text ends inside the markup at i_.
  std::optional<Fault> cut() {
    i_ = s_.size();
    return stop();
  }

  std::optional<Fault> scan() {
    if (starts("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark is no content
    if (auto sa = declared(s_, "standalone")) standalone_ = sa->first == "yes";
    while (i_ < s_.size()) {
      if (head_only_ && root_read_) return std::nullopt;
      if (s_[i_] != '<') {
        if (depth_ == 0) {
          skip_space();
          if (i_ < s_.size() && s_[i_] != '<') {
            if (!legal(utf8::char_at(s_, i_).cp)) return bad_char();
            return outside_root(i_);
          }
          continue;
        }
        if (auto f = content()) return f;
        if (stopped_) return std::nullopt;
        continue;
      }
      std::optional<Fault> f;
      if (starts("<!--")) {
        f = section(4, "-->");
      } else if (starts("<![CDATA[")) {
        if (depth_ == 0) return outside_root(i_);
        f = section(9, "]]>");
      } else if (starts("<?")) {
        f = instruction();
      } else if (starts("<!") && (depth_ > 0 || starts("<!-"))) {
        // Only a comment or a CDATA section opens here (a comment, where
        // "<!-" starts one): reported at the first character that fits.
        const std::string_view open = i_ + 2 < s_.size() && s_[i_ + 2] == '[' ? "<![CDATA[" : "<!--";
        size_t k = i_;
        while (k < s_.size() && k - i_ < open.size() && s_[k] == open[k - i_]) ++k;
        if (k >= s_.size()) return cut();
        return Fault{k, kInvalidToken};
      } else if (starts("<!") && root_seen_) {
        return outside_root(i_);
      } else if (starts("<!")) {
        f = doctype();
      } else if (starts("</")) {
        if (depth_ == 0) return stop();  // the tree parser reports it
        f = section(2, ">");
        --depth_;
      } else {
        if (depth_ == 0 && root_seen_) return outside_root(i_);
        const bool root = !root_seen_;
        root_seen_ = true;
        bool empty = false;
        f = start_tag(empty);
        if (!f && !stopped_) {
          if (!empty) ++depth_;
          if (root) root_read_ = true;
        }
      }
      if (f || stopped_) return f;
    }
    return std::nullopt;
  }

  // Anything but white space, comments, processing instructions and the
  // document type outside the root element.
  Fault outside_root(size_t at) const { return Fault{at, root_seen_ ? "junk after document element" : kSyntaxError}; }

  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  // Checks one character at i_ and steps over it.
  std::optional<Fault> step() {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x80) {
      ++i_;
      return std::nullopt;
    }
    utf8::Char ch = utf8::char_at(s_, i_);
    // An undecodable byte reads as U+DC80..U+DCFF, which is no legal character.
    if (!legal(ch.cp)) return bad_char();
    i_ += ch.len;
    return std::nullopt;
  }

  // The fault of the illegal character at i_.
  Fault bad_char() const { return Fault{i_, partial_at(i_) ? "partial character" : kInvalidToken}; }

  // A character the end of the data cuts: the start of a sequence that would
  // be valid with more bytes.
  bool partial_at(size_t i) const {
    const size_t left = s_.size() - i;
    if (left >= 4) return false;
    auto e = utf8::first_error(s_.substr(i));
    return e && e->start == 0 && e->end == left && std::string_view(e->reason) == "unexpected end of data";
  }

  // Checks characters up to (not including) the next one of `stops`.
  std::optional<Fault> chars_until(std::string_view stops) {
    while (i_ < s_.size() && stops.find(s_[i_]) == std::string_view::npos) {
      if (auto f = step()) return f;
    }
    return std::nullopt;
  }

  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  // A comment, CDATA section, processing instruction or end tag: `skip`
  // bytes of opening, then characters up to and including `close`.
  std::optional<Fault> section(size_t skip, std::string_view close) {
    i_ += skip;
    while (i_ < s_.size() && !starts(close)) {
      if (auto f = step()) return f;
    }
    if (i_ >= s_.size()) return stop();
    i_ += close.size();
    return std::nullopt;
  }

  // A processing instruction: a target name, then "?>" or white space and
  // any text up to "?>". The target "xml" is the XML declaration, which
  // stands only at the start (read by decode() and the scan's start).
  std::optional<Fault> instruction() {
    const size_t at = i_;
    i_ += 2;
    const std::string_view target = read_name();
    if (i_ >= s_.size()) return stop();
    if (target == "xml") {
      const size_t start = s_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
      if (at != start) return Fault{at, "XML or text declaration not at start of entity"};
    } else if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
      return Fault{i_, kInvalidToken};  // a reserved name
    }
    if (target.empty() || !(is_space(s_[i_]) || starts("?>"))) {
      if (!legal(utf8::char_at(s_, i_).cp)) return bad_char();
      return Fault{i_, kInvalidToken};
    }
    return section(0, "?>");
  }

  // ---- the document type ----

  // A name at i_ ("" when none stands there); with `colons`, a qualified one.
  std::string_view read_name(bool colons = false) {
    const size_t at = i_;
    i_ = name_end(s_, i_, colons);
    return s_.substr(at, i_ - at);
  }

  // A declared name, which must be one without ':'.
  std::optional<Fault> declared_name(std::string_view& name) {
    const size_t at = i_;
    name = read_name(true);
    if (i_ >= s_.size()) return stop();
    if (name.empty() || name.find(':') != std::string_view::npos) return Fault{at, kSyntaxError};
    return std::nullopt;
  }

  // White space that must stand here: false (a fault at i_) without.
  bool need_space() {
    if (i_ < s_.size() && !is_space(s_[i_])) return false;
    skip_space();
    return true;
  }

  // A quoted system or public identifier, its characters checked.
  std::optional<Fault> literal() {
    if (i_ >= s_.size()) return stop();
    if (s_[i_] != '"' && s_[i_] != '\'') return Fault{i_, kSyntaxError};
    const char q = s_[i_++];
    if (auto f = chars_until(std::string_view(&q, 1))) return f;
    if (i_ >= s_.size()) return stop();
    ++i_;
    return std::nullopt;
  }

  // SYSTEM 'uri' or PUBLIC 'id' 'uri' at i_; false when neither stands there.
  bool external_id(std::optional<Fault>& f) {
    const bool system = starts("SYSTEM"), pub = starts("PUBLIC");
    if (!system && !pub) return false;
    i_ += 6;
    if (i_ >= s_.size()) {
      f = stop();
      return true;
    }
    if (!need_space()) {
      f = Fault{i_, kInvalidToken};
      return true;
    }
    f = literal();
    if (f || stopped_ || system) return true;
    if (i_ >= s_.size()) {
      f = stop();
    } else if (!need_space()) {
      f = Fault{i_, s_[i_] == '"' || s_[i_] == '\'' ? kInvalidToken : kSyntaxError};
    } else {
      f = literal();
    }
    return true;
  }

  // The keyword of the declaration at i_ ("<!" and a name) into `word`, and
  // the white space that must follow it.
  std::optional<Fault> keyword(std::string_view& word) {
    i_ += 2;
    word = read_name(true);
    if (i_ >= s_.size()) return stop();
    if (word.empty() || !is_space(s_[i_])) return Fault{i_, kInvalidToken};
    skip_space();
    return std::nullopt;
  }

  // <!DOCTYPE name [external id] [internal subset]>, once, before the root.
  std::optional<Fault> doctype() {
    const size_t at = i_;
    std::string_view word;
    if (auto f = keyword(word); f || stopped_) return f;
    if (word != "DOCTYPE" || doctype_seen_) return Fault{at, kSyntaxError};
    doctype_seen_ = true;
    if (read_name(true).empty()) return i_ >= s_.size() ? stop() : std::optional<Fault>(Fault{i_, kSyntaxError});
    skip_space();
    std::optional<Fault> f;
    if (external_id(f)) {
      if (f || stopped_) return f;
      pe_refs_ = true;
      skip_space();
    }
    if (i_ < s_.size() && s_[i_] == '[') {
      ++i_;
      if (auto g = internal_subset()) return g;
      if (stopped_) return std::nullopt;
      skip_space();
    }
    if (i_ >= s_.size()) return stop();
    if (s_[i_] != '>') return Fault{i_, kSyntaxError};
    ++i_;
    return std::nullopt;
  }

  // Declarations up to and including the closing "]".
  std::optional<Fault> internal_subset() {
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return stop();
      std::optional<Fault> f;
      if (s_[i_] == ']') {
        ++i_;
        return std::nullopt;
      } else if (s_[i_] == '%') {
        // A parameter entity reference the host's parser does not read.
        ++i_;
        const std::string_view pe = read_name();
        if (i_ >= s_.size()) return stop();
        if (pe.empty() || s_[i_] != ';') return Fault{i_, kInvalidToken};
        ++i_;
        pe_refs_ = true;
        keep_declaring_ = standalone_;
      } else if (starts("<!--")) {
        f = section(4, "-->");
      } else if (starts("<?")) {
        f = instruction();
      } else if (starts("<!")) {
        const size_t at = i_;
        std::string_view word;
        if (auto g = keyword(word); g || stopped_) return g;
        if (word == "ENTITY") {
          f = entity_decl();
        } else if (word == "ELEMENT" || word == "ATTLIST" || word == "NOTATION") {
          f = markup_decl();
        } else {
          return Fault{at, kSyntaxError};
        }
      } else {
        return Fault{i_, kSyntaxError};
      }
      if (f || stopped_) return f;
    }
  }

  // The rest of an element, attribute list or notation declaration: read
  // over to its ">", quoted texts and all.
  std::optional<Fault> markup_decl() {
    while (i_ < s_.size() && s_[i_] != '>') {
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        if (auto f = literal()) return f;
        if (stopped_) return std::nullopt;
        continue;
      }
      if (c == '<') return Fault{i_, kInvalidToken};
      if (auto f = step()) return f;
    }
    if (i_ >= s_.size()) return stop();
    ++i_;
    return std::nullopt;
  }

  // The rest of <!ENTITY [%] name ('value' | external id [NDATA notation])>.
  std::optional<Fault> entity_decl() {
    bool parameter = false;
    if (i_ < s_.size() && s_[i_] == '%') {
      parameter = true;
      ++i_;
      if (i_ >= s_.size()) return stop();
      if (!need_space()) return Fault{i_, kSyntaxError};
    }
    std::string_view name;
    if (auto f = declared_name(name); f || stopped_) return f;
    if (!need_space()) return Fault{i_, kInvalidToken};
    if (i_ >= s_.size()) return stop();
    Entity e;
    std::optional<Fault> f;
    if (s_[i_] == '"' || s_[i_] == '\'') {
      f = entity_value(e);
    } else if (external_id(f)) {
      e.kind = Entity::external;
      if (!f && !stopped_ && !parameter) {
        const size_t before = i_;
        skip_space();
        if (i_ > before && starts("NDATA")) {
          i_ += 5;
          if (i_ >= s_.size()) return stop();
          if (!need_space()) return Fault{i_, kSyntaxError};
          std::string_view notation;
          if (auto g = declared_name(notation); g || stopped_) return g;
          e.kind = Entity::unparsed;
        }
      }
    } else {
      return Fault{i_, kSyntaxError};
    }
    if (f || stopped_) return f;
    skip_space();
    if (i_ >= s_.size()) return stop();
    if (s_[i_] != '>') return Fault{i_, kSyntaxError};
    ++i_;
    // The first declaration of a name counts; parameter entities are
    // never referred to from content.
    if (!parameter && keep_declaring_) entities_.try_emplace(name, std::move(e));
    return std::nullopt;
  }

  // A quoted entity value into its replacement text: character references
  // resolved, entity references kept for their use, line ends as "\n".
  std::optional<Fault> entity_value(Entity& e) {
    const char q = s_[i_++];
    const size_t close = s_.find(q, i_);
    if (close == std::string_view::npos) return cut();
    // References are read within the quotes: one the closing quote cuts is
    // reported where it starts.
    const std::string_view value = s_.substr(0, close);
    std::string& text = e.text;
    // The characters first, then the references (after a parameter entity
    // reference the host's parser reads no more declarations, so nothing
    // but the characters of their values).
    const size_t start = i_;
    while (i_ < close) {
      if (auto f = step()) return f;
    }
    if (!keep_declaring_) {
      ++i_;
      return std::nullopt;
    }
    i_ = start;
    while (i_ < close) {
      const char c = s_[i_];
      if (c == '&') {
        const Ref r = read_ref(value, i_);
        if (r.kind == Ref::cut) return Fault{i_, kInvalidToken};
        if (r.kind == Ref::bad) return Fault{r.at_fault, kInvalidToken};
        if (r.kind == Ref::number) {
          if (!legal(r.cp)) return Fault{i_, kBadCharRef};
          append_utf8(text, r.cp);
        } else {
          text.append(s_.substr(i_, r.end - i_));
        }
        i_ = r.end;
      } else if (c == '%') {
        const size_t at = i_++;
        if (read_name().empty() || i_ >= close || s_[i_] != ';') return Fault{i_ >= close ? at : i_, kInvalidToken};
        return Fault{at, "illegal parameter entity reference"};
      } else if (c == '\r') {
        text += '\n';
        ++i_;
        if (i_ < close && s_[i_] == '\n') ++i_;
      } else {
        text += c;
        ++i_;
      }
    }
    ++i_;
    e.kind = Entity::internal;
    classify(e);
    return std::nullopt;
  }

  // Whether an internal entity's text expands as it is: no markup, and no
  // reference but to a predefined entity or a legal character (resolved
  // where the entity is used); and whether markup comes before any other
  // reference.
  static void classify(Entity& e) {
    const std::string_view t = e.text;
    e.plain = true;
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k] == '<') {
        e.markup_first = e.plain;
        e.plain = false;
        return;
      }
      if (t[k] != '&') continue;
      const Ref r = read_ref(t, k);
      const bool simple = (r.kind == Ref::number && legal(r.cp)) || (r.kind == Ref::named && predefined(r.name));
      if (!simple) {
        e.plain = false;
        return;
      }
      k = r.end - 1;
    }
  }

  // ---- references in content and attribute values ----

  // What the reference `r` at `amp` resolves to, or the fault; `tag` is the
  // start tag's "<" for a reference in an attribute value, npos in content.
  std::optional<ScanFault> resolve(const Ref& r, size_t amp, size_t tag) {
    if (r.kind == Ref::number) {
      if (!legal(r.cp)) return ScanFault{Fault{amp, kBadCharRef}};
      return std::nullopt;
    }
    if (predefined(r.name)) return std::nullopt;
    const bool in_value = tag != std::string_view::npos;
    auto spelled = [&] { return "&" + std::string(r.name) + ";"; };
    auto it = entities_.find(r.name);
    if (it == entities_.end()) {
      if (!pe_refs_ || standalone_) return ScanFault{Fault{in_value ? tag : amp, kUndefinedEntity}};
      // The host's parser leaves it to a DTD it does not read: an error in
      // content, nothing at all in an attribute value (refused here).
      return ScanFault{Fault{amp, "undefined entity " + spelled()}, !in_value};
    }
    const Entity& e = it->second;
    if (e.kind == Entity::unparsed) return ScanFault{Fault{amp, "reference to binary entity"}};
    if (e.kind == Entity::external) {
      if (in_value) return ScanFault{Fault{amp, "reference to external entity in attribute"}};
      return ScanFault{Fault{amp, "undefined entity " + spelled()}};
    }
    // In an attribute value the host's parser refuses markup, at the tag.
    if (in_value && e.markup_first) return ScanFault{Fault{tag, kInvalidToken}};
    if (!e.plain) {
      return ScanFault{Fault{amp, "entity " + spelled() + " holds markup or a reference, which is not expanded"}, false};
    }
    expands_ = true;
    expanded_ += e.text.size();
    if (expanded_ > budget_) return ScanFault{Fault{amp, kAmplification}, false};
    return std::nullopt;
  }

  // A fault the host raises stops the scan; one only this reader raises
  // stops it too, except in a head scan, which answers for the host.
  bool counts(const std::optional<ScanFault>& f) const { return f && (f->host || !head_only_); }

  // Content up to the next "<" ("]]>" closes no section there).
  std::optional<Fault> content() {
    for (;;) {
      if (auto f = chars_until("<&]")) return f;
      if (i_ >= s_.size() || s_[i_] == '<') return std::nullopt;
      if (s_[i_] == ']') {
        if (starts("]]>")) return Fault{i_ + 2, kInvalidToken};
        ++i_;
        continue;
      }
      const size_t amp = i_;
      const Ref r = read_ref(s_, amp);
      if (r.kind == Ref::cut) return cut();
      if (r.kind == Ref::bad) return Fault{r.at_fault, kInvalidToken};
      auto f = resolve(r, amp, std::string_view::npos);
      if (counts(f)) return f->fault;
      i_ = r.end;
    }
  }

  // An element or attribute name at i_, up to white space, "=", "/" or ">";
  // any other character there is a fault.
  std::optional<Fault> qname(std::string_view& name) {
    const size_t at = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c >= 0x80) {
        if (auto f = step()) return f;
      } else if (i_ == at ? qname_start(c) : qname_char(c)) {
        ++i_;
      } else {
        break;
      }
    }
    name = s_.substr(at, i_ - at);
    if (i_ >= s_.size()) return stop();
    if (name.empty() || !(is_space(s_[i_]) || s_[i_] == '=' || s_[i_] == '/' || s_[i_] == '>')) {
      return Fault{i_, kInvalidToken};
    }
    return std::nullopt;
  }

  // A start tag: first read whole (characters, no "<" in a value, the form
  // of each reference), then each attribute in turn: its name new to the
  // tag, then its references resolved.
  std::optional<Fault> start_tag(bool& empty) {
    const size_t tag = i_++;
    std::string_view tag_name;
    if (auto f = qname(tag_name); f || stopped_) return f;
    attrs_.clear();
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) return stop();
      if (s_[i_] == '>') {
        ++i_;
        break;
      }
      if (s_[i_] == '/') {
        if (i_ + 1 >= s_.size()) return stop();
        if (s_[i_ + 1] != '>') return Fault{i_ + 1, kInvalidToken};
        i_ += 2;
        empty = true;
        break;
      }
      const size_t name_at = i_;
      std::string_view name;
      if (auto f = qname(name); f || stopped_) return f;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != '=') return stop();
      ++i_;
      skip_space();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return stop();
      const char quote = s_[i_++];
      const size_t value_at = i_;
      const char stops[] = {quote, '<', '&', 0};
      for (;;) {
        if (auto f = chars_until(stops)) return f;
        if (i_ >= s_.size()) return stop();
        if (s_[i_] == '<') return Fault{i_, kInvalidToken};
        if (s_[i_] == quote) break;
        const Ref r = read_ref(s_, i_);
        if (r.kind == Ref::cut) return cut();
        if (r.kind == Ref::bad) return Fault{r.at_fault, kInvalidToken};
        i_ = r.end;
      }
      attrs_.push_back(Attr{name_at, name, value_at, i_});
      ++i_;
    }
    NameSet names;  // of this tag
    for (const Attr& a : attrs_) {
      if (!names.insert(a.name)) return Fault{a.name_at, "duplicate attribute"};
      const std::string_view upto = s_.substr(0, a.value_end);  // the search ends with the value
      for (size_t k = upto.find('&', a.value_at); k != std::string_view::npos; k = upto.find('&', k)) {
        const Ref r = read_ref(s_, k);
        auto f = resolve(r, k, tag);
        if (counts(f)) return f->fault;
        k = r.end;
      }
    }
    return std::nullopt;
  }
};

// ---- the tree's text, references resolved ---------------------------------

// Appends `value` with each reference replaced by what it stands for (the
// scan has checked them all). An entity's text is read the same way, after
// its white space, in an attribute value, is normalized to spaces as a
// literal value's is (by the tree parser).
void append_resolved(std::string& out, std::string_view value, const Entities& entities, bool in_value,
                     bool normalize) {
  size_t i = 0;
  for (size_t amp = value.find('&'); amp != std::string_view::npos; amp = value.find('&', i)) {
    const std::string_view run = value.substr(i, amp - i);
    if (normalize) {
      for (char c : run) out += is_space(c) ? ' ' : c;
    } else {
      out.append(run);
    }
    const Ref r = read_ref(value, amp);
    if (r.kind == Ref::number) {
      append_utf8(out, r.cp);
    } else if (auto c = predefined(r.name)) {
      out += *c;
    } else {
      // A plain entity: its own references are predefined or characters.
      append_resolved(out, entities.find(r.name)->second.text, entities, in_value, in_value);
    }
    i = r.end;
  }
  const std::string_view rest = value.substr(i);
  if (normalize) {
    for (char c : rest) out += is_space(c) ? ' ' : c;
  } else {
    out.append(rest);
  }
}

std::string resolved(std::string_view value, const Entities& entities, bool in_value) {
  std::string out;
  out.reserve(value.size());
  append_resolved(out, value, entities, in_value, false);
  return out;
}

// Resolves the references in every text and attribute value of the tree, in
// one walk (no recursion: any depth).
void resolve_references(pugi::xml_document& tree, const Entities& entities) {
  pugi::xml_node n = tree.first_child();
  while (n) {
    if (n.type() == pugi::node_pcdata && std::strchr(n.value(), '&')) {
      n.set_value(resolved(n.value(), entities, false).c_str());
    } else if (n.type() == pugi::node_element) {
      for (auto a : n.attributes()) {
        if (std::strchr(a.value(), '&')) a.set_value(resolved(a.value(), entities, true).c_str());
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    while (n && !n.next_sibling()) n = n.parent();
    if (n) n = n.next_sibling();
  }
}

// Parses and checks the decoded document into `tree`.
void parse_checked(pugi::xml_document& tree, const Decoded& doc) {
  const std::string_view text = doc.text();
  MarkupScanner scanner(text, false);
  const ScanResult scan = scanner.run();
  // The scan has refused every reference but those to the predefined
  // entities, to legal characters and to declared entities of plain text.
  // The tree parser resolves the first two kinds; where the text refers to
  // a declared entity, every reference is resolved after the tree is read
  // (a resolved "&amp;" is no longer told from one written "&").
  unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
  if (scan.expands) opts &= ~pugi::parse_escapes;
  // The tree parser takes a NUL for the end of the text and reports where
  // the markup around it started; the scan reports the NUL itself, which
  // is never accepted. So the tree parser reads any NUL as another illegal
  // character.
  std::string without_nul;
  std::string_view tree_text = text;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', '\x01');
    tree_text = without_nul;
  }
  auto result = tree.load_buffer(tree_text.data(), tree_text.size(), opts, pugi::encoding_utf8);
  // The host's parser reports the first fault in the text: the earliest of
  // the decoding's, the markup scan's and the tree parser's.
  std::optional<Fault> fault = doc.fault;
  auto take = [&](Fault f) {
    if (!fault || f.offset < fault->offset) fault = std::move(f);
  };
  if (scan.fault) take(*scan.fault);
  if (!result) {
    take(Fault{static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0)), reason_of(result.status)});
  } else {
    // Markup the scan could not read and the tree parser took: refused, so
    // that no text goes unchecked.
    if (scan.stopped != std::string_view::npos) take(Fault{scan.stopped, kInvalidToken});
    // The host's parser accepts exactly one root element and nothing but
    // white space, comments and processing instructions around it.
    int roots = 0;
    for (auto n : tree.children()) {
      std::optional<Fault> here;
      if (n.type() == pugi::node_element) {
        // An element's offset is that of its name, one past its "<".
        if (++roots > 1) here = Fault{static_cast<size_t>(n.offset_debug()) - 1, "junk after document element"};
      } else if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !is_blank(n.value())) {
        // Reported at the first character that is not white space.
        auto at = static_cast<size_t>(n.offset_debug());
        if (n.type() == pugi::node_pcdata) {
          while (at < text.size() && std::strchr(" \t\r\n", text[at]) && text[at]) ++at;
        }
        here = Fault{at, roots ? "junk after document element" : kSyntaxError};
      }
      if (here) {
        take(std::move(*here));
        break;
      }
    }
  }
  if (fault) parse_error(text, fault->reason, fault->offset);
  if (scan.expands) resolve_references(tree, scanner.entities());
}

// The namespace bindings in force while walking the tree: for the default
// namespace and for each prefix, a stack of (declaring element, value). The
// nearest declaration wins (the markup scan has refused an element that
// holds a name twice).
class Bindings {
 public:
  using Stack = std::vector<std::pair<const void*, const char*>>;

  // Pushes the declarations of `el`; returns the stacks pushed to.
  std::vector<Stack*> enter(const pugi::xml_node& el) {
    std::vector<Stack*> pushed;
    for (auto a : el.attributes()) {
      std::string_view name = a.name();
      Stack* stack = nullptr;
      if (name == "xmlns") {
        stack = &default_;
      } else if (name.size() > 6 && name.substr(0, 6) == "xmlns:") {
        stack = &prefixes_[name.substr(6)];
      } else {
        continue;
      }
      if (!stack->empty() && stack->back().first == el.internal_object()) continue;
      stack->emplace_back(el.internal_object(), a.value());
      pushed.push_back(stack);
    }
    return pushed;
  }

  static void leave(const std::vector<Stack*>& pushed) {
    for (Stack* s : pushed) s->pop_back();
  }

  // What `prefix` ("" = the default namespace) is bound to, nullptr when
  // unbound or bound to "".
  const char* uri(std::string_view prefix) const {
    const Stack* s = &default_;
    if (!prefix.empty()) {
      auto it = prefixes_.find(prefix);
      if (it == prefixes_.end()) return nullptr;
      s = &it->second;
    }
    if (s->empty() || *s->back().second == 0) return nullptr;
    return s->back().second;
  }

 private:
  Stack default_;
  std::unordered_map<std::string_view, Stack, hash::Text, std::equal_to<>> prefixes_;
};

std::string_view prefix_of(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

// Fills doc.scopes in one walk over the elements (no recursion: any depth).
void index_namespaces(Document& doc) {
  Bindings bound;
  struct Open {
    pugi::xml_node el;
    std::vector<Bindings::Stack*> pushed;
  };
  std::vector<Open> path;
  auto enter = [&](const pugi::xml_node& el) {
    path.push_back(Open{el, bound.enter(el)});
    Document::Scope scope{bound.uri(""), bound.uri(prefix_of(el.name()))};
    if (scope.default_uri || scope.tag_uri) doc.scopes.emplace(el.internal_object(), scope);
  };
  auto next_element = [](pugi::xml_node n) {
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return n;
  };
  for (auto top = next_element(doc.tree.first_child()); top; top = next_element(top.next_sibling())) {
    enter(top);
    while (!path.empty()) {
      Open& open = path.back();
      // Children first; then the next sibling of the deepest open element
      // that has one.
      if (auto child = next_element(open.el.first_child())) {
        enter(child);
        continue;
      }
      for (;;) {
        pugi::xml_node done = path.back().el;
        Bindings::leave(path.back().pushed);
        path.pop_back();
        if (path.empty()) break;
        if (auto sib = next_element(done.next_sibling())) {
          enter(sib);
          break;
        }
      }
    }
  }
}

}  // namespace

void load_text(pugi::xml_document& tree, std::string_view text) { parse_checked(tree, decode(text)); }

void load_text(Document& doc, std::string_view bytes) {
  doc.scopes.clear();
  const Decoded decoded = decode(bytes);
  parse_checked(doc.tree, decoded);
  // No declaration can hide from a search of the text: names hold no
  // references.
  if (decoded.text().find("xmlns") == std::string_view::npos) return;
  index_namespaces(doc);
}

void load_file(Document& doc, const std::string& path) {
  std::string data = files::read_file(path);
  load_text(doc, data);
}

Head check_head(const Decoded& doc) {
  MarkupScanner scanner(doc.text(), true);
  const ScanResult scan = scanner.run();
  if (scanner.root_read()) {
    // The decoding's fault counts when it comes before the start tag's end.
    // (A fault at the end of the data is the end of a head read in part.)
    return doc.fault && doc.fault->offset < doc.text().size() ? Head::faulty : Head::sound;
  }
  if (scan.fault || (doc.fault && doc.fault->offset < doc.text().size())) return Head::faulty;
  if (scan.stopped >= doc.text().size()) return Head::short_text;  // ran out of text
  return Head::unread;
}

pugi::xml_node root(const Document& doc) { return doc.tree.document_element(); }

namespace {

Document::Scope scope_of(const Document& doc, const pugi::xml_node& node) {
  if (doc.scopes.empty()) return {};
  auto it = doc.scopes.find(node.internal_object());
  return it == doc.scopes.end() ? Document::Scope{} : it->second;
}

}  // namespace

bool is_tag(const Document& doc, const pugi::xml_node& node, std::string_view name) {
  if (node.type() != pugi::node_element || name != node.name()) return false;
  return scope_of(doc, node).default_uri == nullptr;
}

std::string tag_of(const Document& doc, const pugi::xml_node& node) {
  std::string_view qname = node.name();
  size_t colon = qname.find(':');
  std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  const char* uri = node.type() == pugi::node_element ? scope_of(doc, node).tag_uri : nullptr;
  if (!uri) return std::string(qname);
  return "{" + std::string(uri) + "}" + std::string(local);
}

pugi::xml_node first_child(const Document& doc, const pugi::xml_node& node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (is_tag(doc, c, name)) return c;
  }
  return {};
}

namespace {
bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }
}  // namespace

std::string text_of(const pugi::xml_node& node) {
  std::string out;
  for (auto c = node.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
    if (is_text(c)) out += c.value();
  }
  return out;
}

std::string tail_of(const pugi::xml_node& node) {
  std::string out;
  for (auto c = node.next_sibling(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
    if (is_text(c)) out += c.value();
  }
  return out;
}

}  // namespace orvane::data::xml
