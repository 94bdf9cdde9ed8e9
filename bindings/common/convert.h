// Conversions at the Python boundary, shared by every binding file.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "text_caster.h"

#include "common/log.h"

namespace orvane::py {

namespace pyb = pybind11;

// A Python log callable (any callable taking one str) as a LogFn; None gives
// an empty LogFn (print on standard output). The LogFn may be copied and
// called from any thread: it takes the GIL for each call. The message goes
// as text_to_python gives it (bytes that are not UTF-8 as lone surrogates).
// A KeyboardInterrupt/SystemExit raised by the callable comes back as
// orvane::HostInterrupt; any other Python error as PythonError (see
// calling_python), which reaches Python again unchanged.
LogFn to_log_fn(const pyb::object& callable);

// bool(v) as the host evaluates it; an error raised by __bool__/__len__
// propagates.
inline bool truthy(const pyb::handle& v) {
  const int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw pyb::error_already_set();
  return r == 1;
}

// Calls fn() with the GIL released.
template <typename Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  pyb::gil_scoped_release release;
  return fn();
}

// Rethrows a BaseException that is not an Exception (KeyboardInterrupt,
// SystemExit, GeneratorExit) as orvane::HostInterrupt; returns otherwise.
void pass_interrupts(pyb::error_already_set& e);

// A Python error crossing C++ code that reads its message (a log line
// quoting the failure): what() is str(exception), as the host would print
// it, and the translator raises the original exception unchanged.
class PythonError : public std::runtime_error {
 public:
  PythonError(std::exception_ptr held, const std::string& message)
      : std::runtime_error(message), held_(std::move(held)) {}
  const std::exception_ptr& held() const noexcept { return held_; }

 private:
  std::exception_ptr held_;
};

// Calls fn() (GIL held); a Python error comes back as PythonError, an
// interrupt or exit request as HostInterrupt.
template <typename Fn>
auto calling_python(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (pyb::error_already_set& e) {
    pass_interrupts(e);
    throw PythonError(std::current_exception(), pyb::str(e.value()).cast<std::string>());
  }
}

}  // namespace orvane::py
