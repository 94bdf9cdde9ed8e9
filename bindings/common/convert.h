// Conversions at the Python boundary, shared by every binding file.
#pragma once

#include <pybind11/pybind11.h>

#include "common/log.h"

namespace orvane::py {

namespace pyb = pybind11;

// A Python log callable (any callable taking one str) as a LogFn; None gives
// an empty LogFn (print on standard output). The LogFn may be copied and
// called from any thread: it takes the GIL for each call. A
// KeyboardInterrupt/SystemExit raised by the callable comes back as
// orvane::HostInterrupt; any other Python error as pybind11::error_already_set
// (a std::exception).
LogFn to_log_fn(const pyb::object& callable);

// Calls fn() with the GIL released.
template <typename Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  pyb::gil_scoped_release release;
  return fn();
}

// Rethrows a BaseException that is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit) as orvane::HostInterrupt; returns otherwise.
void pass_interrupts(pyb::error_already_set& e);

}  // namespace orvane::py
