// Values a training call gives its knobs, at the Python boundary: refused,
// when no knob holds their kind, as the knob's own conversion refuses a value
// (ValueError naming the keyword and what the knob takes).
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "common/knobs.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"

namespace orvane::py {

// The value of an override keyword `key` ("tag_lr"): refused as
// "<channel> tag_lr: TAG_LR must be ..., got Fraction(1, 2)".
inline Value override_value(const pyb::handle& o, const std::string& key, std::string_view channel = "keyword") {
  const std::string knob = pytext::upper(key);
  std::string refused;
  if (config::is_knob(knob) && knob != config::kBaseBundleDir) {
    refused = std::string(channel) + " " + key + ": " + knob + " must be " + config::accepts(config::value_rule(knob));
  }
  return knob_from_python(o, key, refused);
}

// The value of a shortcut `name` ("epochs") that fills `knob`'s kind:
// refused as "epochs must be ..., got Decimal('3')".
inline Value shortcut_value(const pyb::handle& o, const char* name, const char* knob) {
  return knob_from_python(o, name, std::string(name) + " must be " + config::accepts(config::value_rule(knob)));
}

}  // namespace orvane::py
