// CSV rows as the host's csv module writes them with its default dialect:
// comma separator, a field quoted only when it holds a comma, a double quote
// or a line break (inner quotes doubled), CR LF after every row.
#pragma once

#include <string>
#include <vector>

namespace orvane::csv {

// One row, line end included.
std::string row(const std::vector<std::string>& fields);

}  // namespace orvane::csv
