// Helpers of the data-core tests: scratch folders, files, captured output.
#pragma once

#include <filesystem>
#include <string>

#include "capture_output.h"
#include "temp_dir.h"
#include "test_files.h"

namespace orvane::data::testing {

// A fresh folder under the temporary directory, removed at scope end, with
// its path as text.
struct ScratchDir {
  TempDir dir;
  std::string path = dir.str();
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

using test_files::ChangeDir;
using test_files::read_file;
using test_files::write_file;
using test_output::Capture;

}  // namespace orvane::data::testing
