#include "common/install_dirs.h"

#include <dlfcn.h>

#include "common/errors.h"
#include "common/paths.h"

// Set for this file alone (src/CMakeLists.txt): the build tree's library
// and program folders, and the installed program and data folders relative
// to the installed library folder.
#if !defined(ORVANE_BUILD_LIBDIR) || !defined(ORVANE_BUILD_BINDIR) || !defined(ORVANE_LIBDIR_TO_BINDIR) || \
    !defined(ORVANE_LIBDIR_TO_DATADIR)
#error "install_dirs.cpp needs the build's folder definitions"
#endif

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
  return paths::isdir(ORVANE_BUILD_LIBDIR) && paths::samefile(libdir, ORVANE_BUILD_LIBDIR);
}

}  // namespace

std::string program_dir() {
  const std::string libdir = library_dir();
  if (in_build_tree(libdir)) return ORVANE_BUILD_BINDIR;
  return paths::normpath(paths::join(libdir, ORVANE_LIBDIR_TO_BINDIR));
}

std::string data_dir() {
  const std::string libdir = library_dir();
  if (in_build_tree(libdir)) return {};
  return paths::normpath(paths::join(libdir, ORVANE_LIBDIR_TO_DATADIR));
}

}  // namespace orvane::install_dirs
