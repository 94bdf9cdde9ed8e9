// JSON as the host's json module reads and writes it, over orvane::Value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::json {

// json.loads(text): objects become Dict in document order (a repeated key
// keeps its first place and takes the later value), integers int64 (beyond
// 64 bits: the nearest double), other numbers double; NaN, Infinity and
// -Infinity are read. Errors carry the host's text, positions in characters:
//   ValueError "Expecting value: line 1 column 1 (char 0)"
//   ValueError "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"
//   RecursionError past 1000 nested containers
// `text` must be UTF-8 (ValueError with the codec's text otherwise). A lone
// surrogate escape gives the code point in the form a text holds it
// (common/utf8.h): "\udcff" is the byte 0xFF, "\ud800" ED A0 80.
Value loads(std::string_view text);
// json.load(open(path)): OSError kinds from reading, then loads().
Value load_file(const std::string& path);

// The number of items of the list `text` holds (after any whitespace),
// counted without making them: texts and nested containers are skipped over
// and nothing else is checked, so for text that is not JSON the count may
// differ from what loads() reads (or refuses). nullopt when `text` does not
// start with a list or ends inside it. Costs no memory beyond the text.
std::optional<size_t> count_list_items(std::string_view text);

struct DumpOptions {
  int indent = -1;           // -1: one line
  // \uXXXX escapes for non-ASCII. Either way a lone surrogate of a text (an
  // undecodable file-name byte among them) is written as its escape, as the
  // host's ASCII form writes it: the file stays UTF-8, and the host's reader
  // and ours give back the same text.
  bool ensure_ascii = true;
  // The host's separators; with an indent the default ", " becomes ","
  // (as separators=None does).
  std::string item_sep = ", ";
  std::string key_sep = ": ";
  bool allow_nan = true;     // NaN, Infinity, -Infinity tokens; else ValueError
  bool sort_keys = false;    // str keys in code point order
};

// json.dumps(value, ...): floats as repr(), tuples as lists; bytes and
// tensors are TypeError "Object of type bytes is not JSON serializable".
std::string dumps(const Value& v, const DumpOptions& options = {});
// The text json.dump(value, f, indent=indent) writes (no final newline).
std::string dumps_indented(const Value& v, int indent = 2, bool ensure_ascii = true);

}  // namespace orvane::json
