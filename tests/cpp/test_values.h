// A dict's keys as texts, in their order: the form that checks of a stored
// record's layout compare against.
#pragma once

#include <string>
#include <vector>

#include "common/value.h"

namespace test_values {

inline std::vector<std::string> keys(const orvane::Dict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d.items) out.push_back(k.as<std::string>());
  return out;
}

inline std::vector<std::string> keys(const orvane::Value& v) { return keys(v.as<orvane::Dict>()); }

}  // namespace test_values
