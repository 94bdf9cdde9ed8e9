// How every binding converts text between Python and C++ (std::string,
// const char*, and the containers holding them).
//
// Text in the core is bytes, and file names are bytes that need not be UTF-8.
// Python carries such bytes the way os.fsdecode/os.fsencode do: UTF-8 with
// the "surrogateescape" rule, each undecodable byte a lone surrogate
// U+DC80..U+DCFF. So a C++ string becomes a str by that rule and a str comes
// back as the very same bytes; a str that cannot be encoded at all (a lone
// surrogate outside that range, such as "\ud800") raises the host's
// UnicodeEncodeError instead of a failed cast. Bytes objects are taken as
// they are, as before.
//
// This replaces pybind11's own caster for std::string. Every binding file
// includes it through registry.h, convert.h or value_convert.h, so all
// translation units of a module agree on it; the compiler refuses the
// specialisation should a file use the default caster before including it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orvane::py {

// str -> bytes by the surrogateescape rule; raises the host's
// UnicodeEncodeError (as pybind11::error_already_set) when it cannot.
inline std::string escaped_bytes(PyObject* str) {
  PyObject* enc = PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape");
  if (!enc) throw pybind11::error_already_set();
  std::string out(PyBytes_AS_STRING(enc), static_cast<size_t>(PyBytes_GET_SIZE(enc)));
  Py_DECREF(enc);
  return out;
}

// str -> bytes, valid UTF-8 only: any lone surrogate raises the host's
// UnicodeEncodeError (for texts that must be UTF-8 wherever they go).
inline std::string strict_bytes(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) throw pybind11::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// bytes -> str by the surrogateescape rule (never fails for any bytes).
inline PyObject* escaped_str(const char* data, size_t size) {
  PyObject* o = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogateescape");
  if (!o) throw pybind11::error_already_set();
  return o;
}

}  // namespace orvane::py

namespace pybind11::detail {

template <>
class type_caster<std::string> : public string_caster<std::string> {
  using Base = string_caster<std::string>;

 public:
  bool load(handle src, bool convert) {
    if (src && PyUnicode_Check(src.ptr())) {
      value = ::orvane::py::escaped_bytes(src.ptr());
      return true;
    }
    return Base::load(src, convert);
  }

  using Base::cast;
  static handle cast(const std::string& src, return_value_policy, handle) {
    return ::orvane::py::escaped_str(src.data(), src.size());
  }
};

}  // namespace pybind11::detail
