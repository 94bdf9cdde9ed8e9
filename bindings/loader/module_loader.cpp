// The file the interpreter imports as a module (ORVANE_MODULE). The OpenMP
// runtime reads how its idle threads wait once, when it is loaded, and the
// module's code brings it in (with torch): so this file, which links
// neither, sets that default first (common/omp_wait.h), then loads the
// code (ORVANE_MODULE_CODE, found through this file's run path) and hands
// the interpreter what the code's own init function returns. When the
// interpreter has loaded the runtime already (numpy and torch bring it in
// too), the setting reaches child processes only.
#include <Python.h>
#include <dlfcn.h>

#include "common/omp_wait.h"

#define ORVANE_JOIN2(a, b) a##b
#define ORVANE_JOIN(a, b) ORVANE_JOIN2(a, b)
#define ORVANE_TEXT2(a) #a
#define ORVANE_TEXT(a) ORVANE_TEXT2(a)

extern "C" __attribute__((visibility("default"))) PyObject* ORVANE_JOIN(PyInit_, ORVANE_MODULE)() {
  orvane::omp_wait::apply_default();
  // Local, as the interpreter loads an extension module itself.
  void* code = ::dlopen(ORVANE_MODULE_CODE, RTLD_NOW | RTLD_LOCAL);
  if (code == nullptr) {
    PyErr_Format(PyExc_ImportError, "%s: cannot load the module's code %s: %s", ORVANE_TEXT(ORVANE_MODULE),
                 ORVANE_MODULE_CODE, ::dlerror());
    return nullptr;
  }
  using Init = PyObject* (*)();
  const auto init = reinterpret_cast<Init>(::dlsym(code, "PyInit_" ORVANE_TEXT(ORVANE_MODULE)));
  if (init == nullptr) {
    PyErr_Format(PyExc_ImportError, "%s: %s has no init function: %s", ORVANE_TEXT(ORVANE_MODULE),
                 ORVANE_MODULE_CODE, ::dlerror());
    return nullptr;
  }
  return init();
}
