/*
 * Looks a key up in a dict and turns a miss into KeyError; the Value overloads first check for a
 * dict, then share that lookup.
 */
#include "common/value_mapping.h"

#include <string>

#include "common/errors.h"

namespace orvane {

const Value& mapping_item(const Dict& mapping, std::string_view key) {
  const Value* v = mapping.find(key);
  if (!v) throw KeyError(std::string(key));
  // The reference points into the mapping's own items, so it must not outlive them.
  return *v;
}

const Value& mapping_item(const Value& mapping, std::string_view key) {
  const Dict* d = mapping.get_if<Dict>();
  if (!d) throw TypeError(std::string("'") + mapping.type_name() + "' object is not subscriptable");
  return mapping_item(*d, key);
}

const Value& mapping_item(const Value& mapping, std::string_view key, std::string_view message_prefix) {
  const Dict* d = mapping.get_if<Dict>();
  if (!d) throw TypeError(std::string(message_prefix) + "'" + mapping.type_name() + "'");
  return mapping_item(*d, key);
}

}  // namespace orvane
