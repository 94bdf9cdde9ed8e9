// The Python host's text forms, for the system's messages and files, which
// are specified in those forms: str()/repr() of values, int()/float()
// parsing, round(), json.dumps and str(timedelta).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/value.h"

namespace orvane::pytext {

// repr() of a str: quotes chosen as the host does, escapes of \\, \n, \r, \t,
// control and non-printable characters; printable non-ASCII kept as is.
std::string repr_str(std::string_view s);
// repr() of bytes: b'...' with the host's escapes.
std::string repr_bytes(std::string_view b);
// str()/repr() of a float: shortest round-trip digits, ".0" kept on
// integral values, exponent form as the host switches to it (1e+16, 1e-05),
// "inf", "-inf", "nan".
std::string float_str(double x);
std::string int_str(int64_t i);
inline const char* bool_str(bool b) { return b ? "True" : "False"; }
// str() and repr() of any value: lists, tuples and dicts as the host writes
// them (elements by repr), None as "None".
std::string str(const Value& v);
std::string repr(const Value& v);
// repr() of a list of texts: "['a', 'b']", "[]".
std::string repr_texts(const std::vector<std::string>& items);

// int(text): surrounding white space, one sign, single underscores between
// digits; nothing else. nullopt where the host raises ValueError, and for
// values beyond 64 bits (the host's integers are unbounded).
std::optional<int64_t> parse_int(std::string_view text);
// float(text): decimal or exponent notation, surrounding white space,
// "inf"/"infinity"/"nan" in any case with a sign, underscores between digits.
std::optional<double> parse_float(std::string_view text);
// The host's ValueError texts for failed conversions:
//   invalid literal for int() with base 10: 'abc'
//   could not convert string to float: 'abc'
std::string int_error(std::string_view text);
std::string float_error(std::string_view text);

// round(x, ndigits): the correctly rounded value (halves to even on the exact
// decimal value of the double), as the host computes it.
double round(double x, int ndigits);

// format(x, ".Nf") and format(x, ".Ne") ("{:.4f}", "{:.2e}"): correctly
// rounded whatever the process locale; NaN is "nan" whatever its sign bit,
// infinities "inf" / "-inf".
std::string fixed(double x, int decimals);
std::string sci(double x, int decimals);

// str.strip() / lower() / upper() with the host's rules for ASCII (other
// characters are left as they are) and the host's white space set.
std::string strip(std::string_view s);
std::string rstrip(std::string_view s);
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// str.ljust(width) / str.rjust(width) with spaces, width counted in
// characters (utf8::count_code_points); never cuts.
std::string ljust(std::string_view s, size_t width);
std::string rjust(std::string_view s, size_t width);

// str(timedelta(seconds=...)): "0:00:05", "1 day, 2:03:04", "0:00:01.500000".
std::string timedelta_str(double seconds);

// json.dumps with the options of common/json.h (kept here for its callers).
using JsonOptions = json::DumpOptions;
std::string json_dumps(const Value& v, const JsonOptions& options = {});

}  // namespace orvane::pytext
