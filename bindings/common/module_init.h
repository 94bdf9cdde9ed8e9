// Sets up an extension module on import: the error translation, the output
// sink, the Ctrl-C check, one intra-op thread in a forked child, removal of
// unpacked bundles at the interpreter's exit, and every registered submodule
// (see registry.h).
#pragma once

#include <pybind11/pybind11.h>

namespace orvane::py {

void init_extension(pybind11::module_& m);

}  // namespace orvane::py
