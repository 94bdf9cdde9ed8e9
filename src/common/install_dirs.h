// Where the programs and shared data that go with the loaded libraries lie.
// An installed tree is found from the library itself and the install
// layout's relative folders (bin/, share/orvane/ beside lib/ or
// lib/<triplet>/), so it works from any prefix and after its prefix folder
// is moved; the build tree keeps its own layout (bin/ beside lib/, the
// data in the source tree).
#pragma once

#include <string>

namespace orvane::install_dirs {

// The folder of the native programs (orvane-task-runner, ...).
std::string program_dir();

// The installed share/orvane folder, or "" when the libraries are the build
// tree's (whose data is read from the source tree).
std::string data_dir();

}  // namespace orvane::install_dirs
