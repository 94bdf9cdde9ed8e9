// Conversions at the Python boundary, shared by every binding file.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// Calls fn() with the GIL released. The GIL is taken back in a plain call,
// not in a destructor: a daemon thread that comes back after the interpreter
// began to shut down is ended there by a forced unwind, which a destructor
// (noexcept) would turn into std::terminate.
template <typename Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  static_assert(!std::is_reference_v<R>, "without_gil returns values");
  PyThreadState* const state = PyEval_SaveThread();
  auto call = [&]() -> R {
    try {
      return fn();
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended: no GIL to take back
    } catch (...) {
      PyEval_RestoreThread(state);
      throw;
    }
  };
  if constexpr (std::is_void_v<R>) {
    call();
    PyEval_RestoreThread(state);
  } else {
    R result = call();
    PyEval_RestoreThread(state);
    return result;
  }
}

// Deletes `p`, which holds Python references, with the GIL taken, from any
// thread (a deleter's body). Once the interpreter shuts down, a thread that
// does not hold the GIL cannot take it: taking it ends the thread, which is
// fatal inside a destructor. The references are then left to the ending
// process.
template <typename T>
void delete_under_gil(T* p) {
  if (!PyGILState_Check() && _Py_IsFinalizing()) return;
  pyb::gil_scoped_acquire gil;
  delete p;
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
