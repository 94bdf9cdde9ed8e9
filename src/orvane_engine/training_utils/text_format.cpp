/*
 * Formats a double through a printf-style spec, answering NaN and infinities itself and measuring
 * the text before allocating it.
 */
#include "orvane_engine/training_utils/text_format.h"

#include <cmath>
#include <cstdio>

namespace orvane::training_utils {
namespace {

std::string printf_form(const char* spec, double x, int decimals) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  const int n = std::snprintf(nullptr, 0, spec, decimals, x);
  // One byte beyond the measured length, because snprintf also writes a terminating NUL; the
  // resize drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec, decimals, x);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string fixed(double x, int decimals) { return printf_form("%.*f", x, decimals); }
std::string sci(double x, int decimals) { return printf_form("%.*e", x, decimals); }

}  // namespace orvane::training_utils
