// The XML element tree the system writes (the CVAT export, the merge tool)
// and its pretty printer, which lays the tree out as the host's DOM pretty
// printer does. Tree depth is never a recursion depth: printing and
// destruction walk the tree with their own stacks, so a deeply nested input
// copied into a tree cannot overflow the call stack.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvane::xmltree {

// An element with its attributes in order, its leading text, its child
// elements and its tail (the text after it, inside its parent).
struct Element {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::string tail;
  std::vector<std::unique_ptr<Element>> children;

  explicit Element(std::string t) : tag(std::move(t)) {}
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  ~Element();

  // Appends a child element with `child_text` as its text and returns it.
  Element& add(const std::string& child_tag, const std::string& child_text = "");
  // Sets an attribute (replacing one of the same name in place).
  void set(const std::string& name, const std::string& value);
};

// The document without a declaration line: two blanks of indentation per
// level; a childless element without text as `<tag/>`; a childless element
// with text on one line; otherwise the start tag, then its text and each
// child followed by that child's tail (each non-empty text on a line of its
// own, one level deeper), then the end tag. Texts and values are escaped by
// append_xml_escaped (common/xml_escape.h): a character XML 1.0 cannot carry
// is written as U+FFFD, so the document stays well-formed. Every line ends
// in "\n".
std::string pretty(const Element& root);

}  // namespace orvane::xmltree
