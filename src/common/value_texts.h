// The items of a list or tuple value as texts, each as the host's str()
// gives it: the class-name lists stored in checkpoints and sidecars.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/pytext.h"
#include "common/value.h"
#include "common/value_sequence.h"

namespace orvane {

// nullopt when `v` is neither a list nor a tuple; the caller words the error.
inline std::optional<std::vector<std::string>> texts_of_sequence(const Value& v) {
  const std::vector<Value>* items = sequence_items(v);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const Value& x : *items) out.push_back(x.is<std::string>() ? x.as<std::string>() : pytext::str(x));
  return out;
}

}  // namespace orvane
