// What every extension module does when it is imported (each module's own
// entry point calls init_extension), the submodule machinery, error
// translation and the output sink.
#include <pybind11/pybind11.h>

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "common/temp_folders.h"
#include "convert.h"
#include "module_init.h"
#include "registry.h"
#include "value_convert.h"

namespace pyb = pybind11;

namespace orvane::py {

pyb::module_ submodule(pyb::module_& root, const std::string& dotted) {
  pyb::module_ parent = root;
  std::string full = pyb::cast<std::string>(root.attr("__name__"));
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    std::string part = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    full += "." + part;
    pyb::module_ child;
    if (pyb::hasattr(parent, part.c_str()) && pyb::isinstance<pyb::module_>(parent.attr(part.c_str()))) {
      child = parent.attr(part.c_str()).cast<pyb::module_>();
    } else {
      child = parent.def_submodule(part.c_str());
      // A package-like submodule: `import a.b.c` looks for __path__ on a.b.
      child.attr("__path__") = pyb::list();
    }
    pyb::module_::import("sys").attr("modules")[pyb::str(full)] = child;
    parent = child;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parent;
}

namespace {

struct GilDeleter {
  void operator()(pyb::object* o) const { delete_under_gil(o); }
};

// Raises the Python exception for an orvane::Error, chaining its cause.
void raise_error(const Error& e);

// A tensor-library error reaches users as the host's error of its kind with
// the message alone: its C++ frame dump is for the library's developers.
void raise_torch_error(const c10::Error& e) {
  PyObject* type = PyExc_RuntimeError;
  if (dynamic_cast<const c10::IndexError*>(&e)) type = PyExc_IndexError;
  else if (dynamic_cast<const c10::ValueError*>(&e)) type = PyExc_ValueError;
  else if (dynamic_cast<const c10::TypeError*>(&e)) type = PyExc_TypeError;
  else if (dynamic_cast<const c10::NotImplementedError*>(&e)) type = PyExc_NotImplementedError;
  PyErr_SetString(type, e.what_without_backtrace());
}

void raise_exception_ptr(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    raise_error(e);
  } catch (pyb::error_already_set& e) {
    e.restore();
  } catch (const c10::Error& e) {
    raise_torch_error(e);
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

PyObject* python_type(const Error& e) {
  const std::string k = e.kind();
  if (k == "ValueError") return PyExc_ValueError;
  if (k == "TypeError") return PyExc_TypeError;
  if (k == "KeyError") return PyExc_KeyError;
  if (k == "IndexError") return PyExc_IndexError;
  if (k == "NotImplementedError") return PyExc_NotImplementedError;
  if (k == "RecursionError") return PyExc_RecursionError;
  if (k == "OverflowError") return PyExc_OverflowError;
  if (k == "ImportError") return PyExc_ImportError;
  if (k == "AssertionError") return PyExc_AssertionError;
  if (k == "FileNotFoundError") return PyExc_FileNotFoundError;
  if (k == "FileExistsError") return PyExc_FileExistsError;
  if (k == "PermissionError") return PyExc_PermissionError;
  if (k == "IsADirectoryError") return PyExc_IsADirectoryError;
  if (k == "NotADirectoryError") return PyExc_NotADirectoryError;
  if (k == "OSError") return PyExc_OSError;
  return PyExc_RuntimeError;
}

// The pending OSError gets the errno, strerror and filename of `e`, as the
// host's own carries them. Its str() is built from those three, so they stay
// unset wherever that str() would not be the message exactly as given.
void add_os_error_attributes(const OSError& e) {
  if (e.error_number() == 0) return;
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  const auto set = [&](const char* name, PyObject* made) {
    const bool ok = made != nullptr && PyObject_SetAttrString(value, name, made) == 0;
    Py_XDECREF(made);
    return ok;
  };
  // A str of these bytes, or null (a failure here only leaves them unset).
  const auto str_of = [](const std::string& bytes) -> PyObject* {
    try {
      return escaped_str(bytes.data(), bytes.size());
    } catch (pyb::error_already_set&) {
      return nullptr;
    }
  };
  const char* text = std::strerror(e.error_number());
  const std::string* filename = e.filename();
  bool same = value != nullptr && set("errno", PyLong_FromLong(e.error_number())) &&
              set("strerror", PyUnicode_DecodeLocale(text, "surrogateescape")) &&
              (filename == nullptr || set("filename", str_of(*filename)));
  if (same) {
    PyObject* shown = PyObject_Str(value);
    PyObject* message = str_of(e.what());
    same = shown != nullptr && message != nullptr && PyUnicode_Compare(shown, message) == 0;
    Py_XDECREF(shown);
    Py_XDECREF(message);
  }
  if (!same && value != nullptr) {
    for (const char* name : {"errno", "strerror", "filename"}) PyObject_DelAttrString(value, name);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
}

void raise_error(const Error& e) {
  PyObject* type = python_type(e);
  if (e.cause()) {
    raise_exception_ptr(e.cause());
    pyb::raise_from(type, e.what());
  } else {
    // The message as a str by the text rule (it may name a file whose name
    // is not UTF-8); KeyError's str() is the repr of this argument.
    pyb::object message = pyb::reinterpret_steal<pyb::object>(escaped_str(e.what(), std::strlen(e.what())));
    PyErr_SetObject(type, message.ptr());
  }
  if (const auto* os = dynamic_cast<const OSError*>(&e)) add_os_error_attributes(*os);
}

void python_sink(Stream stream, std::string_view text) {
  pyb::gil_scoped_acquire gil;
  pyb::error_scope keep_pending_error;  // writing must not clobber an error in flight
  try {
    pyb::object sys = pyb::module_::import("sys");
    pyb::object f = sys.attr(stream == Stream::Out ? "stdout" : "stderr");
    if (f.is_none()) return;
    f.attr("write")(pyb::str(text.data(), text.size()));
    if (stream == Stream::Err || text.find('\n') != std::string_view::npos) {
      f.attr("flush")();
    }
  } catch (pyb::error_already_set&) {
    // A broken host stream loses the text; it must not turn into an error here.
  }
}

// A forked child (a multiprocessing pool's worker) has only the thread that
// forked; the OpenMP runtime's pool still counts the parent's threads, and
// the first parallel region would wait for them for ever. So the child
// works on one intra-op thread. At fork itself only the OpenMP setting is
// changed (the library's own thread-pool reset must come after its fork
// handler, which may have been registered after this one); the Python
// host's after-fork hook, which runs once every fork handler has, sets the
// tensor library's count as well.
void one_thread_in_forked_child() { omp_set_num_threads(1); }

void hook_forks_and_exit() {
  ::pthread_atfork(nullptr, nullptr, one_thread_in_forked_child);
  pyb::module_::import("os").attr("register_at_fork")(
      pyb::arg("after_in_child") = pyb::cpp_function([] { at::set_num_threads(1); }));
  // Folders unpacked for models go when the interpreter ends: an uncaught
  // KeyboardInterrupt ends the process by its signal after finalising,
  // without the C++ exit handlers.
  pyb::module_::import("atexit").attr("register")(pyb::cpp_function([] { temp_folders::remove_all(); }));
}

}  // namespace

void pass_interrupts(pyb::error_already_set& e) {
  if (!e.matches(PyExc_Exception)) {
    throw HostInterrupt{std::current_exception()};
  }
}

LogFn to_log_fn(const pyb::object& callable) {
  if (callable.is_none()) return {};
  std::shared_ptr<pyb::object> held(new pyb::object(callable), GilDeleter{});
  return [held](const std::string& message) {
    pyb::gil_scoped_acquire gil;
    calling_python([&] { (*held)(text_to_python(message)); });
  };
}

}  // namespace orvane::py

namespace orvane::py {

void init_extension(pyb::module_& m) {
  m.attr("__version__") = ORVANE_VERSION;

  pyb::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const orvane::HostInterrupt& h) {
      try {
        std::rethrow_exception(h.held);
      } catch (pyb::error_already_set& e) {
        e.restore();
      }
    } catch (const orvane::Error& e) {
      raise_error(e);
    } catch (const PythonError& e) {
      try {
        std::rethrow_exception(e.held());
      } catch (pyb::error_already_set& held) {
        held.restore();
      }
    } catch (const c10::Error& e) {
      raise_torch_error(e);
    }
  });

  // The system's printed output goes to the host's sys.stdout / sys.stderr.
  orvane::set_output_sink(python_sink);

  // Long work checks for a pending Ctrl-C between steps; the host's
  // KeyboardInterrupt comes back as HostInterrupt and is restored above.
  orvane::set_interrupt_check([] {
    pyb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) {
      try {
        throw pyb::error_already_set();
      } catch (pyb::error_already_set& e) {
        pass_interrupts(e);
        throw;
      }
    }
  });

  hook_forks_and_exit();

  auto regs = registrations();
  std::stable_sort(regs.begin(), regs.end(),
                   [](const Registration& a, const Registration& b) { return a.order < b.order; });
  for (const Registration& r : regs) {
    if (r.name.empty()) {
      r.fn(m);
    } else {
      pyb::module_ sub = submodule(m, r.name);
      r.fn(sub);
    }
  }
}

}  // namespace orvane::py
