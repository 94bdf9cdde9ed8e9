// A data.yaml text read into a Value as the host's safe YAML loader reads it:
// YAML 1.1 typing of plain scalars, quoted scalars always text, the standard
// tags, one document at most. The YOLO reader's; not part of the package's
// interface (the fuzz target calls it too).
#pragma once

#include <string>
#include <string_view>

#include "common/value.h"

namespace orvane::data {

// Collections may nest this deep, no deeper.
inline constexpr size_t kYamlMaxDepth = 500;

// The one document of `text`; an empty mapping when the text holds none.
// ValueError naming `path`, and the line and column where there is one, when
// the text is no YAML, holds more than one document, nests deeper than
// kYamlMaxDepth, expands its aliases past the budget data_yaml.cpp sets, or
// holds a value its tag cannot convert. Time and memory grow linearly with
// the text's size.
Value load_yaml_text(std::string_view text, const std::string& path);

}  // namespace orvane::data
