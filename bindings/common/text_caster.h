// How every binding converts text between Python and C++ (std::string,
// const char*, and the containers holding them).
//
// Text in the core is bytes, and file names are bytes that need not be UTF-8.
// A str and those bytes map one to one by the rule of common/utf8.h: UTF-8,
// where U+DC80..U+DCFF is the single byte 0x80..0xFF (the host's
// "surrogateescape" rule, as os.fsdecode/os.fsencode carry file names) and
// any other lone surrogate (a JSON "\ud800" escape, say) is its three-byte
// form. So a C++ string becomes a str by that rule and any str comes back as
// the very same bytes; the JSON writers and readers keep the same rule, so a
// text makes the same trip through Python and through every file. Bytes
// objects are taken as they are, as before.
//
// This replaces pybind11's own caster for std::string. Every binding file
// includes it through registry.h, convert.h or value_convert.h, so all
// translation units of a module agree on it; the compiler refuses the
// specialisation should a file use the default caster before including it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace orvane::py {

// str -> bytes by the rule above; never fails for a str.
inline std::string escaped_bytes(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, static_cast<size_t>(size));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw pybind11::error_already_set();
  PyErr_Clear();  // a lone surrogate: written by the text rule instead
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
  std::string out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (Py_ssize_t i = 0; i < n; ++i) ::orvane::append_text_char(out, PyUnicode_READ(kind, data, i));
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

// bytes -> str by the rule above (never fails for any bytes).
inline PyObject* escaped_str(const char* data, size_t size) {
  const std::string_view bytes(data, size);
  PyObject* o = nullptr;
  if (::orvane::utf8::valid(bytes)) {
    o = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
  } else {
    std::vector<Py_UCS4> chars;
    chars.reserve(size);
    for (size_t i = 0; i < size;) {
      const ::orvane::utf8::Char c = ::orvane::utf8::char_at(bytes, i);
      chars.push_back(c.cp);
      i += c.len;
    }
    o = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size()));
  }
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
