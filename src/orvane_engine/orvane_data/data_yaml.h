// A data.yaml text read as the host's safe YAML loader reads it: YAML 1.1
// typing of plain scalars, quoted scalars always text, the standard tags, one
// document at most. The YOLO reader's; not part of the package's interface
// (the fuzz target calls it too).
//
// An alias is its anchor's node itself, shared as the host shares one
// object, so a file that names a node many times pays for it once: the nodes
// of a document form a graph without cycles, held by the document. Depth is
// bounded on that graph, aliases included, so every walk of it ends within
// kYamlMaxDepth levels.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/shared_text.h"
#include "common/value.h"

namespace orvane::data {

// Collections may nest this deep, no deeper, counting through aliases.
inline constexpr size_t kYamlMaxDepth = 500;

class YamlNode {
 public:
  enum class Kind : uint8_t { Scalar, Sequence, Mapping };
  using Items = std::vector<const YamlNode*>;
  using Pairs = std::vector<std::pair<const YamlNode*, const YamlNode*>>;

  Kind kind() const { return static_cast<Kind>(body_.index()); }
  bool is_scalar() const { return kind() == Kind::Scalar; }
  bool is_sequence() const { return kind() == Kind::Sequence; }
  bool is_mapping() const { return kind() == Kind::Mapping; }
  // A scalar's value: None, bool, int, float or str (None for a collection).
  Value scalar() const;
  // A str scalar's text; nullptr for any other node.
  const SharedText* text() const;
  // A sequence's items (none for another node).
  const Items& items() const;
  // A mapping's keys (always scalars) and values, in the order each key first
  // came; a repeated key keeps its place and takes the later value (none for
  // another node).
  const Pairs& pairs() const;
  // The host's truth rule.
  bool truthy() const;

 private:
  friend class YamlBuilder;
  friend class YamlDocument;
  using Scalar = std::variant<NoneValue, bool, int64_t, double, SharedText>;

  std::variant<Scalar, Items, Pairs> body_;  // in the order of Kind
  uint32_t height_ = 0;                      // collections on the deepest path down from here, itself included
  // As a mapping key: its hash, worked out once however often an alias
  // brings it back, and the node it was found equal to (itself at first), so
  // two nodes of one long text are compared once.
  mutable const YamlNode* key_ = nullptr;
  mutable uint64_t key_hash_ = 0;
  mutable SharedText str_;  // str() of a node that is not text, once made
};

class YamlDocument {
 public:
  YamlDocument() = default;
  YamlDocument(YamlDocument&&) noexcept = default;
  YamlDocument& operator=(YamlDocument&&) noexcept = default;

  // The document's node: an empty mapping when the text held no document.
  const YamlNode& root() const { return *root_; }
  // mapping.get(key) for a str key: nullptr when absent.
  const YamlNode* find(const YamlNode& mapping, std::string_view key) const;
  // str() of a node: a str scalar's own text, the repr of anything else. A
  // node's text is made once, however many aliases reach it. ValueError
  // naming the file once the texts made for the document pass a budget in
  // proportion to the file's size (aliases of aliases can spell texts far
  // longer than the file).
  SharedText str(const YamlNode& node) const;
  // repr() of a node, within the same budget.
  std::string repr(const YamlNode& node) const;

 private:
  friend class YamlBuilder;
  void write_repr(const YamlNode& node, std::string& out) const;
  void spend(size_t bytes) const;

  std::string path_;
  std::unique_ptr<std::deque<YamlNode>> nodes_;  // owner of every node, never moved
  const YamlNode* root_ = nullptr;
  mutable uint64_t text_budget_ = 0;
};

// The one document of `text` (read from `path`). ValueError naming `path`,
// and the line and column where there is one, when the text is no YAML, holds
// more than one document, nests deeper than kYamlMaxDepth (through aliases
// too), uses a list or mapping as a mapping key, or holds a value its tag
// cannot convert. Time and memory grow linearly with the text's size.
YamlDocument load_yaml_text(std::string_view text, const std::string& path);

}  // namespace orvane::data
