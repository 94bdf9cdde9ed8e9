// XML documents read the way the host's element-tree parser sees them:
// whitespace-only text kept, text split into an element's leading text and
// the "tail" after each child, and tags resolved against their namespaces so
// that an element in a default namespace never matches a bare tag name.
// Used by this package's XML readers (CVAT, Pascal VOC, the format sniffer
// and the merge tool); not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

namespace orvane::data::xml {

// A parsed document, with what each element's tag resolves against worked
// out once at load, so that testing a tag costs the same however many
// attributes its ancestors carry. A document that declares no namespace (the
// usual one) keeps no table at all.
struct Document {
  pugi::xml_document tree;
  struct Scope {
    const char* default_uri = nullptr;  // bound to the default namespace ("" = unbound)
    const char* tag_uri = nullptr;      // bound to the prefix of the element's own name
  };
  // Elements with anything bound, by node.internal_object().
  std::unordered_map<const void*, Scope> scopes;
};

// Parses the whole file into `doc`. A document that is not well-formed
// (including no root element, or content after the root element) raises
// ValueError "<reason>: line L, column C". Every entity and character
// reference is resolved as the host resolves it, or raises: the predefined
// entities, character references to legal characters, and entities the
// document type declares with a value of plain text (no markup, no
// reference; their expansion bounded by the size of the document).
void load_file(Document& doc, const std::string& path);
void load_text(Document& doc, std::string_view text);
// The same checks and tree without the namespace table (for callers that
// look at no tag through the functions below).
void load_text(pugi::xml_document& tree, std::string_view text);

// The document's root element.
pugi::xml_node root(const Document& doc);

// True when `node` is an element whose tag, resolved against its namespaces,
// is exactly the bare `name` (no prefix, no default namespace in scope).
bool is_tag(const Document& doc, const pugi::xml_node& node, std::string_view name);
// The element's tag as the host names it: "{uri}local" for a namespaced
// element, the plain name otherwise.
std::string tag_of(const Document& doc, const pugi::xml_node& node);

// The first child element with the bare tag `name`, or an empty node.
pugi::xml_node first_child(const Document& doc, const pugi::xml_node& node, std::string_view name);

// Text before the element's first child element (text and CDATA joined).
std::string text_of(const pugi::xml_node& node);
// Text after the element up to its next sibling element.
std::string tail_of(const pugi::xml_node& node);

// ---- what the reader's decoding, its markup scan and the format sniffer share ----

// White space as XML has it.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A character XML allows in a document.
inline bool legal(uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// A fault at byte `offset` of a document's UTF-8 form, with the host's reason.
struct Fault {
  size_t offset = 0;
  std::string reason;
};

// A document's bytes as UTF-8, read in the encoding the host's parser finds:
// UTF-16 (either byte order, by its byte-order mark or a zero byte among the
// first two), or, for 8-bit text, the one its XML declaration names
// (ISO-8859-1, US-ASCII and their aliases; UTF-8 otherwise). Character for
// character, so that lines and columns count on it as on the original: a
// unit or byte the encoding cannot read becomes an illegal character, a
// UTF-16 pair the data ends inside a cut UTF-8 sequence, as in a UTF-8
// text. A leading byte-order mark stays, as U+FEFF. `fault` is what the
// decoding itself found: a declaration naming an encoding of the wrong
// width or no name at all, or a UTF-16 text of an odd number of bytes (at
// the text's end).
struct Decoded {
  std::string_view text() const { return transcoded ? std::string_view(utf8) : bytes; }
  std::string_view bytes;  // the text itself, when it needs no transcoding
  std::string utf8;        // the transcoded text otherwise
  bool transcoded = false;
  std::optional<Fault> fault;
};
Decoded decode(std::string_view bytes);

// A pseudo-attribute (`field`: "version", "encoding", "standalone") of the
// XML declaration that opens `text` (after a byte-order mark): its value and
// the offset where the value starts; nullopt when the text opens with no
// declaration or the declaration names no such field. A declaration with an
// illegal character is read no further (the markup scan reports the
// character first, as the host's parser does).
std::optional<std::pair<std::string_view, size_t>> declared(std::string_view text, std::string_view field);

// What the host's parser does with a document head up to the root's start
// tag, which is as far as its first start event needs: `faulty` when it
// raises first, `sound` when the start tag is read with every check made,
// `short_text` when the text ends first, `unread` when the markup is broken
// in a way the caller's own reading reports.
enum class Head { sound, faulty, short_text, unread };
Head check_head(const Decoded& doc);

}  // namespace orvane::data::xml
