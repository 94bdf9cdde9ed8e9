// mapping[key] over the value model, failing as the host does: KeyError
// naming the key, TypeError when the value is no mapping at all. Readers of
// checkpoints and records share it; those that name what they expected pass
// their own TypeError wording.
#pragma once

#include <string_view>

#include "common/value.h"

namespace orvane {

// mapping[key] of a dict: KeyError naming the key.
const Value& mapping_item(const Dict& mapping, std::string_view key);

// mapping[key]; for a value that is no mapping the host's own TypeError
// ("'list' object is not subscriptable").
const Value& mapping_item(const Value& mapping, std::string_view key);

// The same, with the TypeError text `message_prefix` followed by the quoted
// type name ("detection records are mappings, not " + "'list'").
const Value& mapping_item(const Value& mapping, std::string_view key, std::string_view message_prefix);

}  // namespace orvane
