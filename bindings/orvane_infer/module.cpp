// The orvane_infer extension module's entry point.
#include <pybind11/pybind11.h>

#include "common/module_init.h"

PYBIND11_MODULE(orvane_infer, m) { orvane::py::init_extension(m); }
