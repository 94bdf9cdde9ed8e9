/*
 * Converts values, texts and doubles to 64-bit integers or doubles, raising the host's error where
 * that fails. to_int and to_float choose by the stored type and hand a text on together with its
 * repr, so that the message quotes the input; a double goes through float_to_int. The whole_of
 * pair reports failure by nullopt and turns a fraction away instead of cutting it.
 */
#include "common/numbers.h"

#include <cmath>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/pytext.h"

namespace orvane::numbers {
namespace {

constexpr const char* kTooLarge = "Python int too large to convert to C long";

// A text int() takes that does not fit 64 bits: only digits, underscores,
// a sign and blanks, and float() reads it.
bool is_big_int_text(std::string_view s) {
  // A point, an exponent or a letter of "inf" and "nan" marks a float text, which int() rejects as
  // invalid and not as too large.
  for (char c : s) {
    if (c == '.' || c == 'e' || c == 'E' || c == 'n' || c == 'N' || c == 'i' || c == 'I') return false;
  }
  return pytext::parse_float(s).has_value();
}

int64_t text_to_int(std::string_view s, const std::string& shown) {
  if (auto i = pytext::parse_int(s)) return *i;
  // parse_int gives nothing both for bad texts and for integers past 64 bits:
  // "99999999999999999999" overflows here, while "1.5" goes on to the ValueError.
  if (is_big_int_text(s)) throw OverflowError(kTooLarge);
  throw ValueError("invalid literal for int() with base 10: " + shown);
}

double text_to_float(std::string_view s, const std::string& shown) {
  if (auto d = pytext::parse_float(s)) return *d;
  throw ValueError("could not convert string to float: " + shown);
}

}  // namespace

int64_t float_to_int(double d) {
  if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
  // [-2^63, 2^63) is exactly the int64 range; both bounds are exact doubles.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw OverflowError(kTooLarge);
  // The range test has to come first, because casting a double that int64 cannot hold is undefined
  // behaviour. -2.7 gives -2.
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<int64_t> whole_of(double d) {
  if (!std::isfinite(d) || std::floor(d) != d) return std::nullopt;
  // [-2^63, 2^63) is exactly the int64 range; both bounds are exact doubles.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

std::optional<int64_t> whole_of(std::string_view text) {
  if (auto i = pytext::parse_int(text)) return i;
  // Digits too large for parse_int arrive here too; "99999999999999999999" reads as 1e20, which
  // whole_of(double) turns into nullopt.
  if (auto d = pytext::parse_float(text)) return whole_of(*d);
  return std::nullopt;
}

int64_t to_int(const Value& v) {
  if (auto b = v.get_if<bool>()) return *b ? 1 : 0;
  if (auto i = v.get_if<int64_t>()) return *i;
  if (auto d = v.get_if<double>()) return float_to_int(*d);
  if (auto s = v.get_if<std::string>()) return text_to_int(*s, pytext::repr_str(*s));
  if (auto b = v.get_if<Bytes>()) return text_to_int(b->data, pytext::repr_bytes(b->data));
  throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                  v.type_name() + "'");
}

double to_float(const Value& v) {
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  // Beyond 2^53 not every integer has a double, so the result may be rounded: 9007199254740993
  // becomes 9007199254740992.
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) return *d;
  if (auto s = v.get_if<std::string>()) return text_to_float(*s, pytext::repr_str(*s));
  if (auto b = v.get_if<Bytes>()) return text_to_float(b->data, pytext::repr_bytes(b->data));
  throw TypeError(std::string("float() argument must be a string or a real number, not '") + v.type_name() + "'");
}

}  // namespace orvane::numbers
