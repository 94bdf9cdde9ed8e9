// The executable of every native program. The OpenMP runtime reads how its
// idle threads wait once, when it is loaded, before main and before any
// constructor of the libraries that bring it in. So the program proper
// (torch, OpenCV, the cores) is a shared module that this launcher, which
// links none of them, loads once it has set that default
// (common/omp_wait.h). ORVANE_PROGRAM_MODULE names the module; it is found
// through the launcher's run path, the library folder as a path from the
// launcher's own folder, so an installed tree runs from wherever it lies.
//
// A write past the file-size limit (ulimit -f) fails with EFBIG, as it does
// in the Python host, which ignores SIGXFSZ from its start: the program then
// ends with status 1 and the OSError naming the file, the earlier output
// kept, instead of being killed by the signal mid-write.
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "common/omp_wait.h"

namespace {

const char* program_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return ORVANE_PROGRAM_MODULE;
  const char* slash = std::strrchr(argv[0], '/');
  return slash ? slash + 1 : argv[0];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGXFSZ, SIG_IGN);
  orvane::omp_wait::apply_default();
  // Global, as when the module was the executable: the libraries it brings
  // in resolve symbols exactly as they did.
  void* code = ::dlopen(ORVANE_PROGRAM_MODULE, RTLD_NOW | RTLD_GLOBAL);
  if (code == nullptr) {
    std::fprintf(stderr, "%s: cannot load the program's code %s: %s\n", program_name(argc, argv),
                 ORVANE_PROGRAM_MODULE, ::dlerror());
    return 127;
  }
  using Entry = int (*)(int, char**);
  const auto entry = reinterpret_cast<Entry>(::dlsym(code, "orvane_program_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "%s: %s has no program entry: %s\n", program_name(argc, argv), ORVANE_PROGRAM_MODULE,
                 ::dlerror());
    return 127;
  }
  return entry(argc, argv);
}
