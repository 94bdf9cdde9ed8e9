// Class lists against the weights that carry them, checked before a network
// is built: a tag head's names against its classifier's stored rows, a
// segmentation head's classes against its stored classifier. A file whose
// list asks for more (or fewer) outputs than it stores is refused at the
// cost of reading it. No torch here: the bundle's fuzz target runs these too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::bundle {

// The state-dict keys whose first dimension is the class count.
inline constexpr const char* kTagRowsKey = "head.4.weight";
inline constexpr const char* kSegRowsKey = "classifier.weight";

// The first dimension of the tensor `key` of `state_dict` (a mapping), or
// nullopt when there is no such tensor of at least one dimension.
std::optional<int64_t> stored_rows(const Value& state_dict, const char* key);

// RuntimeError unless the classifier in `state_dict` stores one row per
// tag name. `names_origin` and `ckpt_origin` name the files in the message.
void check_tag_rows(size_t names, const Value& state_dict, const std::string& names_origin,
                    const std::string& ckpt_origin);

// The names file's text `names_text` against the same rows before it is
// parsed: RuntimeError as check_tag_rows when the list it holds has more
// items than the classifier has rows (or the classifier has none), counted
// without making them, so that a list far past its weights is never built.
// A list of at most that many items passes, to be parsed and checked with
// check_tag_rows.
void check_tag_names_text(std::string_view names_text, const Value& state_dict, const std::string& names_origin,
                          const std::string& ckpt_origin);

// The same for a tag count given without a names file: RuntimeError unless
// the classifier stores `tags` rows.
void check_tag_count(int64_t tags, const Value& state_dict, const std::string& ckpt_origin);

// RuntimeError unless the classifier in `state_dict` stores one output per
// class the checkpoint lists. `origin` names the checkpoint.
void check_seg_rows(size_t classes, const Value& state_dict, const std::string& origin);

}  // namespace orvane::bundle
