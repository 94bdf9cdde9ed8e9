/*
 * Loads an XML file or string into a pugixml tree and answers questions about tags and text from
 * it. A file is read whole into memory, parsed, and then checked for stray content at the top
 * level; a failed read ends in an OS error, a failed parse or check in a ValueError carrying line
 * and column. Nothing is cached beside the tree: a tag test walks up the ancestors for namespace
 * declarations, so its cost grows with depth and attribute count. A load must have succeeded
 * before the query functions mean anything.
 */
#include "orvane_engine/orvane_data/xml_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/errors.h"
#include "common/os_error.h"
#include "common/pytext.h"

namespace orvane::data::xml {

std::string read_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno, path);
  // Opening a directory for reading can succeed and fail only at the first read, so it is turned
  // away here.
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, path);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw_os_error(errno, path);
  std::string data;
  // The size is only a hint for the allocation; the loop reads until fread returns 0, so a file
  // that reports size 0 or grows meanwhile is still read to its end.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool bad = std::ferror(f);
  // Saved before fclose, which may overwrite errno.
  int err = errno;
  std::fclose(f);
  if (bad) throw_os_error(err ? err : EIO, path);
  return data;
}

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

// Looks up the namespace bound to `prefix` ("" = default) in scope at node.
// Returns nullptr when unbound (or, for the default, bound to "").
const char* lookup_ns(pugi::xml_node node, std::string_view prefix) {
  std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
  for (; node && node.type() == pugi::node_element; node = node.parent()) {
    for (auto a : node.attributes()) {
      // The nearest declaration decides, even an empty one: xmlns="" ends the walk with nullptr
      // instead of falling through to an outer default. The pointer returned belongs to the tree
      // and must not outlive it.
      if (attr == a.name()) return *a.value() ? a.value() : nullptr;
    }
  }
  return nullptr;
}

}  // namespace

void load_text(pugi::xml_document& doc, std::string_view text) {
  // The default options drop text nodes that are only white space; text_of and tail_of need them
  // kept.
  unsigned opts = pugi::parse_default | pugi::parse_ws_pcdata;
  auto result = doc.load_buffer(text.data(), text.size(), opts, pugi::encoding_auto);
  if (!result) parse_error(text, reason_of(result.status), result.offset);
  // The host's parser accepts exactly one root element and nothing but
  // white space, comments and processing instructions around it.
  int roots = 0;
  // Zero roots needs no test here, as pugixml already reports that as a parse failure.
  for (auto n : doc.children()) {
    if (n.type() == pugi::node_element) {
      if (++roots > 1) parse_error(text, "junk after document element", n.offset_debug());
    } else if ((n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) && !is_blank(n.value())) {
      parse_error(text, roots ? "junk after document element" : "syntax error", n.offset_debug());
    }
  }
}

void load_file(pugi::xml_document& doc, const std::string& path) {
  std::string data = read_file(path);
  // load_buffer parses its own copy, so the tree stays valid after `data` is destroyed.
  load_text(doc, data);
}

pugi::xml_node root(const pugi::xml_document& doc) { return doc.document_element(); }

bool is_tag(const pugi::xml_node& node, std::string_view name) {
  // The qualified name is compared first, so the walk up the ancestors is made only for elements
  // whose name already matches.
  if (node.type() != pugi::node_element || name != node.name()) return false;
  return lookup_ns(node, "") == nullptr;
}

std::string tag_of(const pugi::xml_node& node) {
  std::string_view qname = node.name();
  size_t colon = qname.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
  const char* uri = lookup_ns(node, prefix);
  // With p bound to "u", p:box becomes "{u}box"; with p unbound it stays "p:box", prefix included.
  if (!uri) return std::string(qname);
  return "{" + std::string(uri) + "}" + std::string(local);
}

pugi::xml_node first_child(const pugi::xml_node& node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (is_tag(c, name)) return c;
  }
  return {};
}

namespace {
bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }
}  // namespace

std::string text_of(const pugi::xml_node& node) {
  std::string out;
  // Only an element ends the run; any other node that is not text is passed over, so text on both
  // sides of it is joined. For <a>x<b/>y</a>, text_of(a) is "x" and tail_of(b) is "y".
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
