// Networks crossing from the inference package into the engine's bindings:
// HRNetSegModel and TagClassifier objects are registered by
// orvane_infer.models and shared between the two extension modules.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "common/errors.h"

namespace orvane::py {

namespace pyb = pybind11;

// Makes sure the network classes are registered (importing orvane_infer).
inline void need_network_classes() { pyb::module_::import("orvane_infer"); }

// The object behind `obj` when it is a bound T held by shared_ptr; TypeError
// "<arg> must be <what>, not '<type>'" for anything else. Imports nothing:
// T's class must be registered already.
template <typename T>
std::shared_ptr<T> shared_arg(const pyb::handle& obj, const char* arg, const char* what) {
  pyb::detail::make_caster<std::shared_ptr<T>> caster;
  if (!caster.load(obj, false) || !pyb::detail::cast_op<std::shared_ptr<T>>(caster)) {
    throw TypeError(std::string(arg) + " must be " + what + ", not '" +
                    pyb::str(pyb::type::of(obj).attr("__name__")).cast<std::string>() + "'");
  }
  return pyb::detail::cast_op<std::shared_ptr<T>>(caster);
}

// The network behind `obj` (shared_arg after registering the network
// classes; `what` as "an HRNetSegModel").
template <typename Impl>
std::shared_ptr<Impl> network_arg(const pyb::handle& obj, const char* arg, const char* what) {
  need_network_classes();
  return shared_arg<Impl>(obj, arg, what);
}

}  // namespace orvane::py
