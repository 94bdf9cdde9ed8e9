// The log's rule lines, drawn above and below a banner or under a table
// heading: "═" or "─" 55 times, "─" or "-" 50 times.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// `unit` written `count` times.
inline std::string rule_line(std::string_view unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace orvane
