// Golden files of the tests: with ORVANE_UPDATE_GOLDENS set, what the tests
// produce is written over them instead of compared (then review the diff).
#pragma once

#include <cstdlib>
#include <string>

#include "test_files.h"

namespace golden {

inline bool updating() { return std::getenv("ORVANE_UPDATE_GOLDENS") != nullptr; }

// The golden text at `path`, to compare `actual` with; when updating,
// `actual` is written there first.
inline std::string text(const std::string& path, const std::string& actual) {
  if (updating()) test_files::write_file(path, actual);
  return test_files::read_file(path);
}

}  // namespace golden
