/*
 * Gives the items of a list or a tuple as one vector, borrowed from the value and not copied.
 */
#include "common/value_sequence.h"

#include <string>

#include "common/errors.h"

namespace orvane {

const std::vector<Value>* sequence_items(const Value& v) {
  if (const auto* l = v.get_if<List>()) return &l->items;
  if (const auto* t = v.get_if<Tuple>()) return &t->items;
  // An empty list still gives a non-null pointer.
  return nullptr;
}

const std::vector<Value>& require_sequence(const Value& v, std::string_view message_prefix) {
  if (const auto* items = sequence_items(v)) return *items;
  throw TypeError(std::string(message_prefix) + v.type_name());
}

}  // namespace orvane
