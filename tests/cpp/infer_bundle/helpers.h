// Shared helpers of the bundle tests: temporary folders, file contents,
// captured output.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capture_output.h"
#include "temp_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

using test_files::read_file;
using test_files::write_file;
using test_output::Captured;
using test_output::capture;

// Every regular file under `root`, as sorted relative paths.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}
