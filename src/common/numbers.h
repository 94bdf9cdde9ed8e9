// int() and float() of a value with the host's rules and error texts:
// bool, int, float, str and bytes convert; anything else is a TypeError.
// Texts follow pytext::parse_int / parse_float. Integers are 64-bit here:
// a value beyond that range is OverflowError where the host would grow.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/value.h"

namespace orvane::numbers {

// int(v): floats truncate toward zero; NaN is ValueError, an infinity
// OverflowError; "1.5" is ValueError "invalid literal for int() with base 10: '1.5'".
int64_t to_int(const Value& v);
// float(v): "could not convert string to float: 'x'" for a bad text.
double to_float(const Value& v);
// int(d) of a float.
int64_t float_to_int(double d);

// The integer a float stands for when it is a whole number that 64 bits hold
// (640.0, -3.0, 1e2); nullopt for 2.5, NaN, the infinities and 1e300.
std::optional<int64_t> whole_of(double d);
// The whole number a text stands for: int(text), else float(text) when that
// is a whole number (" 64 ", "1_000", "64.0", "1e2"); nullopt otherwise.
std::optional<int64_t> whole_of(std::string_view text);

}  // namespace orvane::numbers
