// The items of a list or a tuple: the host iterates both alike, and many
// readers take either wherever a sequence is stored (class names, thresholds,
// image sizes, the signed type list).
#pragma once

#include <string_view>
#include <vector>

#include "common/value.h"

namespace orvane {

// The items of `v` when it is a list or a tuple, else nullptr (the caller
// decides what other kinds mean).
const std::vector<Value>* sequence_items(const Value& v);

// The items of `v` when it is a list or a tuple; otherwise TypeError with
// `message_prefix` followed by the host's type name of `v`
// (e.g. "class names must be a list, not " + "dict").
const std::vector<Value>& require_sequence(const Value& v, std::string_view message_prefix);

}  // namespace orvane
