#include "orvane_engine/orvane_data/xml_reader_detail.h"

#include <sys/stat.h>

#include <algorithm>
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

[[noreturn]] void parse_error(std::string_view text, const char* reason, ptrdiff_t offset) {
  if (offset < 0) offset = 0;
  size_t end = std::min(static_cast<size_t>(offset), text.size());
  size_t line = 1, col = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  throw ValueError(std::string(reason) + ": line " + std::to_string(line) + ", column " + std::to_string(col));
}

bool is_blank(const char* s) {
  for (; *s; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

// A fault found in the text, at byte `offset`.
struct Fault {
  size_t offset;
  const char* reason;
};

constexpr const char* kInvalidToken = "not well-formed (invalid token)";

// The checks the tree parser leaves out and the host's parser makes: every
// character a legal XML character in valid UTF-8, no "<" inside an attribute
// value, no attribute twice in one start tag. A lexical pass over the markup;
// where the markup itself is broken it stops and leaves the report to the
// tree parser.
class MarkupScanner {
 public:
  explicit MarkupScanner(std::string_view text) : s_(text) {}

  std::optional<Fault> run() {
    if (starts("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark is no content
    while (i_ < s_.size()) {
      if (s_[i_] != '<') {
        if (depth_ == 0) {
          skip_space();
          if (i_ < s_.size() && s_[i_] != '<') return outside_root(i_);
          continue;
        }
        if (auto f = chars_until("<")) return f;
        continue;
      }
      std::optional<Fault> f;
      bool ok = true;
      if (starts("<!--")) {
        f = section(4, "-->", ok);
      } else if (starts("<![CDATA[")) {
        if (depth_ == 0) return outside_root(i_);
        f = section(9, "]]>", ok);
      } else if (starts("<?")) {
        f = section(2, "?>", ok);
      } else if (starts("<!")) {
        f = doctype(ok);
      } else if (starts("</")) {
        if (depth_ == 0) return std::nullopt;  // the tree parser reports it
        f = section(2, ">", ok);
        --depth_;
      } else {
        if (depth_ == 0 && root_seen_) return outside_root(i_);
        root_seen_ = true;
        bool empty = false;
        f = start_tag(ok, empty);
        if (!empty) ++depth_;
      }
      if (f) return f;
      if (!ok) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;        // open elements
  bool root_seen_ = false;  // the root element has started

  // Anything but white space, comments, processing instructions and the
  // document type outside the root element.
  Fault outside_root(size_t at) const { return Fault{at, root_seen_ ? "junk after document element" : "syntax error"}; }

  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  static bool legal(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
           (cp >= 0x10000 && cp <= 0x10FFFF);
  }

  // Checks one character at i_ and steps over it.
  std::optional<Fault> step() {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x80) {
      ++i_;
      return std::nullopt;
    }
    utf8::Char ch = utf8::char_at(s_, i_);
    // An undecodable byte reads as U+DC80..U+DCFF, which is no legal character.
    if (!legal(ch.cp)) return Fault{i_, kInvalidToken};
    i_ += ch.len;
    return std::nullopt;
  }

  // Checks characters up to (not including) the next one of `stops`.
  std::optional<Fault> chars_until(std::string_view stops) {
    while (i_ < s_.size() && stops.find(s_[i_]) == std::string_view::npos) {
      if (auto f = step()) return f;
    }
    return std::nullopt;
  }

  // A comment, CDATA section, processing instruction or end tag: `skip`
  // bytes of opening, then characters up to and including `close`.
  std::optional<Fault> section(size_t skip, std::string_view close, bool& ok) {
    i_ += skip;
    while (i_ < s_.size() && !starts(close)) {
      if (auto f = step()) return f;
    }
    if (i_ >= s_.size()) {
      ok = false;
      return std::nullopt;
    }
    i_ += close.size();
    return std::nullopt;
  }

  // A document type declaration, with quoted texts and an internal subset.
  std::optional<Fault> doctype(bool& ok) {
    i_ += 2;
    int brackets = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"' || c == '\'') {
        ++i_;
        if (auto f = chars_until(std::string_view(&c, 1))) return f;
        if (i_ >= s_.size()) break;
        ++i_;
        continue;
      }
      if (c == '[') ++brackets;
      if (c == ']') --brackets;
      if (c == '>' && brackets <= 0) {
        ++i_;
        return std::nullopt;
      }
      if (auto f = step()) return f;
    }
    ok = false;
    return std::nullopt;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }

  std::optional<Fault> start_tag(bool& ok, bool& empty) {
    ++i_;
    if (auto f = chars_until(" \t\r\n/>")) return f;
    NameSet names;  // of this tag
    for (;;) {
      skip_space();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '>') {
        ++i_;
        return std::nullopt;
      }
      if (starts("/>")) {
        i_ += 2;
        empty = true;
        return std::nullopt;
      }
      const size_t name_at = i_;
      if (auto f = chars_until(" \t\r\n=/>")) return f;
      std::string_view name = s_.substr(name_at, i_ - name_at);
      skip_space();
      if (name.empty() || i_ >= s_.size() || s_[i_] != '=') break;
      ++i_;
      skip_space();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) break;
      const char quote = s_[i_++];
      const char stops[] = {quote, '<', 0};
      if (auto f = chars_until(stops)) return f;
      if (i_ >= s_.size()) break;
      if (s_[i_] == '<') return Fault{i_, kInvalidToken};
      ++i_;
      if (!names.insert(name)) return Fault{name_at, "duplicate attribute"};
    }
    ok = false;
    return std::nullopt;
  }
};

// Parses and checks `text` into `tree`; the encoding the parser found.
pugi::xml_encoding parse_checked(pugi::xml_document& tree, std::string_view text) {
  unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
  auto result = tree.load_buffer(text.data(), text.size(), opts, pugi::encoding_auto);
  // The host's parser reports the first fault in the text: the earlier of
  // the tree parser's and the markup scan's (the scan reads UTF-8 only).
  std::optional<Fault> fault;
  if (result.encoding == pugi::encoding_utf8) fault = MarkupScanner(text).run();
  if (!result) {
    const auto at = static_cast<size_t>(std::max<ptrdiff_t>(result.offset, 0));
    if (!fault || at < fault->offset) fault = Fault{at, reason_of(result.status)};
  } else {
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
        here = Fault{at, roots ? "junk after document element" : "syntax error"};
      }
      if (here) {
        if (!fault || here->offset < fault->offset) fault = here;
        break;
      }
    }
  }
  if (fault) parse_error(text, fault->reason, static_cast<ptrdiff_t>(fault->offset));
  return result.encoding;
}

// The namespace bindings in force while walking the tree: for the default
// namespace and for each prefix, a stack of (declaring element, value). The
// nearest declaration wins, and within one element its first attribute of a
// name (an element holds a name twice only in a document the markup scan
// does not read).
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

void load_text(pugi::xml_document& tree, std::string_view text) { parse_checked(tree, text); }

void load_text(Document& doc, std::string_view text) {
  doc.scopes.clear();
  pugi::xml_encoding encoding = parse_checked(doc.tree, text);
  // No declaration can hide from a search of UTF-8 text: names hold no
  // character references.
  if (encoding == pugi::encoding_utf8 && text.find("xmlns") == std::string_view::npos) return;
  index_namespaces(doc);
}

void load_file(Document& doc, const std::string& path) {
  std::string data = files::read_file(path);
  load_text(doc, data);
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
