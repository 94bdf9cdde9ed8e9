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

namespace detail {

// The build's folders, written at configure time (src/CMakeLists.txt).
struct Layout {
  const char* build_libdir;       // the build tree's libraries
  const char* build_bindir;       // the build tree's programs
  const char* libdir_to_bindir;   // installed programs, from the installed libraries
  const char* libdir_to_datadir;  // installed share/orvane, from the installed libraries
};
extern const Layout kLayout;

}  // namespace detail

}  // namespace orvane::install_dirs
