// int() and float() of a value with the host's rules and error texts:
// bool, int, float, str and bytes convert; anything else is a TypeError.
// Texts follow pytext::parse_int / parse_float. Integers are 64-bit here:
// a value beyond that range is OverflowError where the host would grow.
#pragma once

#include <cstdint>

#include "common/value.h"

namespace orvane::numbers {

// int(v): floats truncate toward zero; NaN is ValueError, an infinity
// OverflowError; "1.5" is ValueError "invalid literal for int() with base 10: '1.5'".
int64_t to_int(const Value& v);
// float(v): "could not convert string to float: 'x'" for a bad text.
double to_float(const Value& v);
// int(d) of a float.
int64_t float_to_int(double d);

}  // namespace orvane::numbers
