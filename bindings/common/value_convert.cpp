/*
 * Converts values across the Python boundary in both directions by recursion: value_from_python
 * builds a Value from a host object and value_to_python builds the host object from a Value. Going
 * in, an object is tried as a scalar, as a byte object, as a list, tuple or dict, then as a NumPy
 * scalar, and at last goes to the caller's `other`. The order matters, since the first match
 * decides. Both directions touch Python objects throughout, so callers must hold the GIL, and
 * Python errors leave as C++ exceptions.
 */
#include "value_convert.h"

#include <limits>
#include <utility>

#include "common/errors.h"

namespace orvane::py {

std::string type_name(const pyb::handle& o) {
  return pyb::str(pyb::type::handle_of(o).attr("__name__")).cast<std::string>();
}

pyb::object text_to_python(std::string_view s) {
  // escaped_str returns a new reference, so it is stolen here; borrowing it would leak one count
  // per text.
  return pyb::reinterpret_steal<pyb::object>(escaped_str(s.data(), s.size()));
}

std::string text_from_python(const pyb::handle& str) { return escaped_bytes(str.ptr()); }

bool is_bytes_like(const pyb::handle& o) {
  return pyb::isinstance<pyb::bytes>(o) || pyb::isinstance<pyb::bytearray>(o) || PyMemoryView_Check(o.ptr());
}

std::string bytes_of(const pyb::handle& o) {
  if (pyb::isinstance<pyb::bytes>(o)) return o.cast<std::string>();
  // A bytearray or memoryview is first copied into a new bytes object, so later writes to the
  // source don't reach the result.
  pyb::object b = pyb::reinterpret_steal<pyb::object>(PyBytes_FromObject(o.ptr()));
  if (!b) throw pyb::error_already_set();
  return b.cast<std::string>();
}

pyb::object value_to_python(const Value& v, RefusedValueText refused) {
  if (v.is_none()) return pyb::none();
  if (const auto* b = v.get_if<bool>()) return pyb::bool_(*b);
  if (const auto* i = v.get_if<int64_t>()) return pyb::int_(*i);
  if (const auto* f = v.get_if<double>()) return pyb::float_(*f);
  if (const auto* s = v.get_if<std::string>()) return text_to_python(*s);
  if (const auto* b = v.get_if<Bytes>()) return pyb::bytes(b->data);
  if (const auto* l = v.get_if<List>()) {
    pyb::list out;
    for (const auto& item : l->items) out.append(value_to_python(item, refused));
    return out;
  }
  if (const auto* t = v.get_if<Tuple>()) {
    pyb::tuple out(t->items.size());
    for (size_t i = 0; i < t->items.size(); ++i) out[i] = value_to_python(t->items[i], refused);
    return out;
  }
  if (const auto* d = v.get_if<Dict>()) {
    pyb::object out = d->ordered_dict ? pyb::module_::import("collections").attr("OrderedDict")() : pyb::dict();
    // Keys are assigned one by one, so keys that are equal in Python merge: 1 and then True leave
    // a single entry with the first key and the last value. A key that becomes a list is
    // unhashable and raises TypeError.
    for (const auto& [k, val] : d->items) out[value_to_python(k, refused)] = value_to_python(val, refused);
    return out;
  }
  throw TypeError(refused(v.type_name()));
}

void int_out_of_range(std::string_view subject) {
  throw OverflowError(std::string(subject) + " takes integers from " +
                      std::to_string(std::numeric_limits<int64_t>::min()) + " to " +
                      std::to_string(std::numeric_limits<int64_t>::max()));
}

int64_t int64_of(const pyb::handle& int_object, std::string_view subject) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(int_object.ptr(), &overflow);
  if (overflow != 0) int_out_of_range(subject);
  // -1 is both a real result and the error mark, so only a pending exception makes it a failure.
  // An overflow sets no exception, which is why the flag is tested first: 2**63 gives overflow 1,
  // while a plain -1 passes both tests.
  if (v == -1 && PyErr_Occurred()) throw pyb::error_already_set();
  return static_cast<int64_t>(v);
}

std::optional<Value> scalar_from_python(const pyb::handle& o, bool escaped_text, std::string_view subject) {
  if (o.is_none()) return Value();
  // bool is a subclass of int in Python, so it must be tested before int or True would arrive as
  // 1.
  if (PyBool_Check(o.ptr())) return Value(o.cast<bool>());
  if (PyLong_Check(o.ptr())) return Value(int64_of(o, subject));
  // numpy.float64 derives from Python's float and is taken here, even when the rules leave NumPy
  // scalars to `other`.
  if (PyFloat_Check(o.ptr())) return Value(o.cast<double>());
  if (PyUnicode_Check(o.ptr())) return Value(escaped_text ? text_from_python(o) : strict_bytes(o.ptr()));
  return std::nullopt;
}

std::optional<Value> numpy_scalar(const pyb::handle& o, std::string_view subject) {
  // Looks only in sys.modules, so converting a value never imports NumPy. A null without a pending
  // exception means it isn't there.
  pyb::object np = pyb::reinterpret_steal<pyb::object>(PyImport_GetModule(pyb::str("numpy").ptr()));
  if (!np) {
    if (PyErr_Occurred()) throw pyb::error_already_set();
    return std::nullopt;
  }
  if (pyb::isinstance(o, np.attr("bool_"))) return Value(pyb::bool_(pyb::reinterpret_borrow<pyb::object>(o)).cast<bool>());
  if (pyb::isinstance(o, np.attr("integer"))) {
    pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(o.ptr()));
    if (!i) throw pyb::error_already_set();
    return Value(int64_of(i, subject));
  }
  if (pyb::isinstance(o, np.attr("floating"))) {
    // Widening is exact but shows the stored value: numpy.float32(0.1) becomes
    // 0.10000000149011612.
    return Value(pyb::float_(pyb::reinterpret_borrow<pyb::object>(o)).cast<double>());
  }
  return std::nullopt;
}

namespace {

bool takes_bytes(const pyb::handle& o, FromPython::ByteObjects rule) {
  switch (rule) {
    case FromPython::ByteObjects::none: return false;
    case FromPython::ByteObjects::bytes: return PyBytes_Check(o.ptr());
    case FromPython::ByteObjects::bytes_like: return is_bytes_like(o);
  }
  return false;
}

}  // namespace

Value value_from_python(const pyb::handle& o, const FromPython& rules) {
  // Nested containers recurse; a list that holds itself must end in the host's
  // RecursionError, not in a stack overflow.
  struct Depth {
    Depth() {
      // When this throws, the constructor hasn't finished and the destructor doesn't run, so each
      // leave matches a successful enter.
      if (Py_EnterRecursiveCall(" while converting a Python value")) throw pyb::error_already_set();
    }
    ~Depth() { Py_LeaveRecursiveCall(); }
  } depth;
  if (auto scalar = scalar_from_python(o, rules.escaped_text, rules.subject)) return std::move(*scalar);
  if (takes_bytes(o, rules.byte_objects)) return Value(Bytes{bytes_of(o)});
  if (PyList_Check(o.ptr())) {
    List l;
    for (auto item : pyb::reinterpret_borrow<pyb::list>(o)) l.items.push_back(value_from_python(item, rules));
    return Value(std::move(l));
  }
  if (PyTuple_Check(o.ptr())) {
    Tuple t;
    for (auto item : pyb::reinterpret_borrow<pyb::tuple>(o)) t.items.push_back(value_from_python(item, rules));
    return Value(std::move(t));
  }
  if (rules.mappings) {
    if (PyDict_Check(o.ptr()) || pyb::isinstance(o, pyb::module_::import("collections.abc").attr("Mapping"))) {
      Dict d;
      d.ordered_dict = pyb::isinstance(o, pyb::module_::import("collections").attr("OrderedDict"));
      for (auto kv : o.attr("items")()) {
        // Pairs are appended in the order items() yields them, with no check for repeated keys.
        auto pair = kv.cast<pyb::tuple>();
        d.items.emplace_back(value_from_python(pair[0], rules), value_from_python(pair[1], rules));
      }
      return Value(std::move(d));
    }
  } else if (PyDict_Check(o.ptr())) {
    // PyDict_Check accepts subclasses too, so an OrderedDict is read here as a plain dict, and any
    // items() override is bypassed.
    Dict d;
    for (auto [k, v] : pyb::reinterpret_borrow<pyb::dict>(o)) {
      d.items.emplace_back(value_from_python(k, rules), value_from_python(v, rules));
    }
    return Value(std::move(d));
  }
  if (rules.numpy_scalars) {
    if (auto number = numpy_scalar(o, rules.subject)) return std::move(*number);
  }
  if (rules.other) return rules.other(o, rules);
  throw TypeError("no value form for a Python '" + type_name(o) + "'");
}

}  // namespace orvane::py
