/*
 * Finds the program and data folders from where the loaded library lies: a library in the build
 * tree gets the build's own folders, any other gets the install layout's relative steps joined to
 * its folder.
 */
#include "common/install_dirs.h"

#include <dlfcn.h>

#include "common/errors.h"
#include "common/paths.h"

namespace orvane::install_dirs {

namespace {

// The folder of the loaded library holding this code, links resolved.
std::string library_dir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&library_dir), &info) == 0 || info.dli_fname == nullptr) {
    throw RuntimeError("cannot locate the orvane libraries' folder");
  }
  return paths::dirname(paths::realpath(info.dli_fname));
}

bool in_build_tree(const std::string& libdir) {
  const char* build = detail::kLayout.build_libdir;
  // The build folder may not exist on the machine that runs this, so isdir comes before the
  // comparison.
  return paths::isdir(build) && paths::samefile(libdir, build);
}

}  // namespace

std::string program_dir() {
  const std::string libdir = library_dir();
  if (in_build_tree(libdir)) return detail::kLayout.build_bindir;
  return paths::normpath(paths::join(libdir, detail::kLayout.libdir_to_bindir));
}

std::string data_dir() {
  const std::string libdir = library_dir();
  if (in_build_tree(libdir)) return {};
  return paths::normpath(paths::join(libdir, detail::kLayout.libdir_to_datadir));
}

}  // namespace orvane::install_dirs
