// Typed errors of the system. Each type is named after the failure kind the
// Python host knows (ValueError, FileNotFoundError, ...): the bindings turn it
// into the host's built-in exception of that name with the message unchanged.
//
// Catch-alls in library code catch `const std::exception&`, never `...`:
// an interrupt coming back through a host callback (HostInterrupt) is not a
// std::exception and so passes through every catch-all.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  Error(const std::string& message, std::exception_ptr cause)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  // The host's exception type name ("ValueError", ...).
  virtual const char* kind() const noexcept = 0;
  // The error this one was raised from ("raise ... from cause"), if any.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#define ORVANE_ERROR_KIND(Name, Base)                              \
  class Name : public Base {                                       \
   public:                                                         \
    using Base::Base;                                              \
    const char* kind() const noexcept override { return #Name; }  \
  };

ORVANE_ERROR_KIND(ValueError, Error)
ORVANE_ERROR_KIND(TypeError, Error)
ORVANE_ERROR_KIND(KeyError, Error)
ORVANE_ERROR_KIND(IndexError, Error)
ORVANE_ERROR_KIND(RuntimeError, Error)
ORVANE_ERROR_KIND(RecursionError, RuntimeError)
ORVANE_ERROR_KIND(OverflowError, Error)
ORVANE_ERROR_KIND(NotImplementedError, RuntimeError)
ORVANE_ERROR_KIND(ImportError, Error)

// A failed call of the operating system: its errno (0 when the failure
// carries none) and the file it names, beside the message, which the host's
// OSError also carries as attributes.
class OSError : public Error {
 public:
  using Error::Error;
  OSError(const std::string& message, int err) : Error(message), errno_(err) {}
  OSError(const std::string& message, int err, std::string filename)
      : Error(message), errno_(err), filename_(std::move(filename)), has_filename_(true) {}
  const char* kind() const noexcept override { return "OSError"; }
  int error_number() const noexcept { return errno_; }
  // The file named, or null.
  const std::string* filename() const noexcept { return has_filename_ ? &filename_ : nullptr; }

 private:
  int errno_ = 0;
  std::string filename_;
  bool has_filename_ = false;
};

ORVANE_ERROR_KIND(FileNotFoundError, OSError)
ORVANE_ERROR_KIND(FileExistsError, OSError)
ORVANE_ERROR_KIND(PermissionError, OSError)
ORVANE_ERROR_KIND(IsADirectoryError, OSError)
ORVANE_ERROR_KIND(NotADirectoryError, OSError)

#undef ORVANE_ERROR_KIND

// A user interrupt or exit request (KeyboardInterrupt, SystemExit) raised in a
// host callback. Deliberately not a std::exception: it must cross every
// `catch (const std::exception&)` untouched. `held` carries the host's own
// exception object, rethrown unchanged at the binding boundary.
struct HostInterrupt {
  std::exception_ptr held;
};

}  // namespace orvane
