// The check of every knob whose value must stand for a number, a flag or
// one of a few words (config::value_rule): a value of the wrong kind (a size
// of "64x", a flag of "no") or outside the knob's limits (an image size of
// 0, a validation share of 1) is refused in one line that names the knob (or
// the option that set it) and what it accepts, before any head starts: the
// run checks them all as they will stand once its overrides apply, and each
// trainer checks its sizes and share when it reads them, so a head trained
// on its own refuses them too.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "orvane_engine/config/config.h"

namespace orvane::config {

// The largest training image size of every head, in pixels: the detector
// predicts at no more than this, so a head trained larger could not be run.
inline constexpr int64_t MAX_IMAGE_SIZE = 8192;

// What a knob's value must stand for; the store itself holds whatever it is
// given. The rules live in the store's table of knobs (config.cpp).
enum class ValueKind {
  Any,     // texts, paths, lists: read by their own readers
  Whole,   // a bool, an int, a float of a whole value, a text int() takes
  Number,  // float() of it succeeds
  Bool,    // True or False (0 or 1)
  Choice,  // one of `choices`
};

struct ValueRule {
  ValueKind kind = ValueKind::Any;
  // Whole and Number: lo <= x <= hi, or lo <= x < hi when below_hi.
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool below_hi = false;
  // Choice: the texts taken; when `fold`, any value whose text, stripped and
  // in lower case, is one of them (as its reader folds it).
  std::vector<std::string> choices;
  bool fold = false;

  bool limited() const {
    return lo > -std::numeric_limits<double>::infinity() || hi < std::numeric_limits<double>::infinity();
  }
};

// The rule of knob `name`; KeyError when `name` is no knob. Does not
// initialise the store.
const ValueRule& value_rule(std::string_view name);

// ValueError "<name> must be <what it accepts>, got <value>" when `value`
// does not stand for what knob `knob` takes (config::value_rule); None and
// a knob of any value pass. `name` is what the message names: the knob
// itself when empty, or the option that set it ("--imgsz", "imgsz"). A list
// of numbers is checked item by item (the detector reads a list of sizes as
// its largest).
void check_knob_value(std::string_view knob, const Value& value, std::string_view name = {});

// check_knob_value for every knob that has a rule, on the value it will
// hold once `pending` is applied: the last entry of its name (any letter
// case) that is not None, else its current value.
void check_knob_values(const Overrides& pending = {});

// The knob's current value, checked by check_knob_value: what a trainer
// reads a limited knob with.
Value get_checked(std::string_view knob);

}  // namespace orvane::config
