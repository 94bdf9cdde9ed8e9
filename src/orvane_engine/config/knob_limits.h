// The limits of the knobs whose values no head can train with: the image
// sizes, the sizes of the shapes drawn into the training masks and the
// validation share. A value outside them is refused in one line that names
// the knob (or the option that set it) and what it accepts, before any head
// starts: the run checks them all as they will stand once its overrides
// apply, and each trainer checks its own when it reads them, so a head
// trained on its own refuses them too.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/value.h"
#include "orvane_engine/config/config.h"

namespace orvane::config {

// The largest training image size of every head, in pixels: the detector
// predicts at no more than this, so a head trained larger could not be run.
inline constexpr int64_t MAX_IMAGE_SIZE = 8192;

// ValueError "<name> must be <what it accepts>, got <value>" when `value`
// stands for a number outside the limits of `knob`; a knob without limits
// passes. `name` is what the message names: the knob itself when empty, or
// the option that set it ("--imgsz", "imgsz"). A value that stands for no
// number (a text that does not convert, a list, None) passes: the head that
// reads it refuses it with its own message, as before.
void check_knob_value(std::string_view knob, const Value& value, std::string_view name = {});

// check_knob_value for every knob that has limits, on the value it will
// hold once `pending` is applied: the last entry of its name (any letter
// case) that is not None, else its current value.
void check_knob_values(const Overrides& pending = {});

// The knob's current value, checked by check_knob_value: what a trainer
// reads a limited knob with.
Value get_checked(std::string_view knob);

}  // namespace orvane::config
