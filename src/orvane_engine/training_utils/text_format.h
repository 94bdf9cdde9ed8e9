// Fixed-point and exponent forms of numbers as the host's format specs give
// them ("{:.4f}", "{:.2e}"): NaN is "nan" whatever its sign bit (C's printf
// writes "-nan"), infinities "inf" / "-inf".
#pragma once

#include <string>

namespace orvane::training_utils {

std::string fixed(double x, int decimals);
std::string sci(double x, int decimals);

}  // namespace orvane::training_utils
