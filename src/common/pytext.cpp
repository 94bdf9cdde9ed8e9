#include "common/pytext.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/utf8.h"

namespace orvane::pytext {
namespace {

// ---------------------------------------------------------------- UTF-8

// Calls fn(code point, position, length) for each character of `s` in
// order (surrogateescape rule of utf8::char_at for bytes that start no valid
// sequence). Characters are read in place: a text of n bytes costs O(n) time
// and no memory beyond it.
template <typename Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  for (size_t i = 0; i < s.size();) {
    const utf8::Char u = utf8::char_at(s, i);
    fn(u.cp, i, u.len);
    i += u.len;
  }
}

// The host's white space (str.isspace / str.strip with no argument).
bool is_space(uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// str.isprintable() for one character: the host escapes control, format,
// separator (other than the blank), surrogate, private-use and unassigned
// characters. Unassigned ones are covered only where they are whole blocks;
// everything else outside the listed ranges counts as printable.
bool is_printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  struct Range {
    uint32_t lo, hi;
  };
  static const Range kNonPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x378, 0x379},     {0x380, 0x383},
      {0x38B, 0x38B},     {0x38D, 0x38D},     {0x3A2, 0x3A2},     {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2065, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : kNonPrintable) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  // The last two code points of every plane are non-characters.
  return (cp & 0xFFFE) != 0xFFFE;
}

// Quote choice of repr(): single quotes unless the text holds a single quote
// and no double quote.
char choose_quote(std::string_view s) {
  bool single = s.find('\'') != std::string_view::npos;
  bool dbl = s.find('"') != std::string_view::npos;
  return single && !dbl ? '"' : '\'';
}

// int() and float() take the ASCII separators \x1c-\x1f as text, not as
// white space; every other white space character is stripped as by strip().
bool is_number_space(uint32_t cp) { return is_space(cp) && !(cp >= 0x1C && cp <= 0x1F); }

// The span from the first to the last character that is not `space`.
std::string_view strip_view(std::string_view s, bool (*space)(uint32_t) = is_space) {
  size_t start = 0, end = 0;
  bool any = false;
  for_each_char(s, [&](uint32_t cp, size_t pos, size_t len) {
    if (space(cp)) return;
    if (!any) start = pos;
    any = true;
    end = pos + len;
  });
  if (!any) return s.substr(0, 0);
  return s.substr(start, end - start);
}

// Digits with single underscores between them ("1_000"), at least one digit.
bool digit_run(std::string_view s, size_t& i, std::string& out) {
  size_t start = i;
  bool last_digit = false;
  while (i < s.size()) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      out += c;
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      last_digit = false;
    } else {
      break;
    }
    ++i;
  }
  return i > start;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// strtod in the C locale whatever the process locale is.
double c_strtod(const std::string& text) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Shortest round-trip digits and decimal exponent: x = 0.d1d2... no, x =
// d1.d2d3... * 10^exp.
void shortest_digits(double x, std::string& digits, int& exp) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t epos = s.find('e');
  std::string_view mant = s.substr(0, epos);
  digits.clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') digits += c;
  }
  exp = std::atoi(std::string(s.substr(epos + 1)).c_str());
}

}  // namespace

// ---------------------------------------------------------------- repr

std::string repr_str(std::string_view s) {
  const char quote = choose_quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for_each_char(s, [&](uint32_t cp, size_t pos, size_t len) {
    switch (cp) {
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    if (cp == static_cast<uint32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (is_printable(cp)) {
      out.append(s.substr(pos, len));
    } else if (cp < 0x100) {
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
  });
  out += quote;
  return out;
}

std::string repr_bytes(std::string_view b) {
  const char quote = choose_quote(b);
  std::string out = "b";
  out += quote;
  for (char ch : b) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      append_hex(out, c, 2);
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

std::string float_str(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  std::string digits;
  int exp;
  shortest_digits(x, digits, exp);
  std::string out = x < 0 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= n) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    }
    return out;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

std::string int_str(int64_t i) { return std::to_string(i); }

namespace {

std::string repr_sequence(const std::vector<Value>& items, const char* open, const char* close,
                          bool tuple) {
  std::string out = open;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  if (tuple && items.size() == 1) out += ',';
  out += close;
  return out;
}

const char* dtype_name(DType d) {
  switch (d) {
    case DType::Float32: return "torch.float32";
    case DType::Float64: return "torch.float64";
    case DType::Float16: return "torch.float16";
    case DType::BFloat16: return "torch.bfloat16";
    case DType::Int64: return "torch.int64";
    case DType::Int32: return "torch.int32";
    case DType::Int16: return "torch.int16";
    case DType::Int8: return "torch.int8";
    case DType::UInt8: return "torch.uint8";
    case DType::Bool: return "torch.bool";
  }
  return "torch.float32";
}

}  // namespace

std::string repr(const Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoneValue>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return bool_str(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return int_str(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return float_str(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return repr_str(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return repr_bytes(x.data);
        } else if constexpr (std::is_same_v<T, List>) {
          return repr_sequence(x.items, "[", "]", false);
        } else if constexpr (std::is_same_v<T, Tuple>) {
          return repr_sequence(x.items, "(", ")", true);
        } else if constexpr (std::is_same_v<T, Dict>) {
          std::string out;
          if (x.ordered_dict) {
            if (x.items.empty()) return "OrderedDict()";
            out = "OrderedDict([";
            for (size_t i = 0; i < x.items.size(); ++i) {
              if (i) out += ", ";
              out += "(" + repr(x.items[i].first) + ", " + repr(x.items[i].second) + ")";
            }
            return out + "])";
          }
          out = "{";
          for (size_t i = 0; i < x.items.size(); ++i) {
            if (i) out += ", ";
            out += repr(x.items[i].first) + ": " + repr(x.items[i].second);
          }
          return out + "}";
        } else {
          // Tensors are summarised: their elements are not text of the system.
          std::string out = "tensor(shape=[";
          for (size_t i = 0; i < x.shape.size(); ++i) {
            if (i) out += ", ";
            out += int_str(x.shape[i]);
          }
          return out + "], dtype=" + dtype_name(x.dtype()) + ")";
        }
      },
      v.v);
}

std::string repr_texts(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr_str(items[i]);
  }
  return out + "]";
}

std::string str(const Value& v) {
  if (auto s = v.get_if<std::string>()) return *s;
  return repr(v);
}

// ---------------------------------------------------------------- parsing

std::optional<int64_t> parse_int(std::string_view text) {
  std::string_view s = strip_view(text, is_number_space);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  if (!digit_run(s, i, digits) || i != s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  for (char c : digits) {
    int d = c - '0';
    if (value < (INT64_MIN + d) / 10) return std::nullopt;  // beyond 64 bits
    value = value * 10 - d;
  }
  if (!negative) {
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = strip_view(text, is_number_space);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view word = s.substr(i);
  if (iequals(word, "inf") || iequals(word, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (iequals(word, "nan")) {
    double n = std::nan("");
    return negative ? -n : n;
  }
  std::string clean = negative ? "-" : "";
  bool int_part = digit_run(s, i, clean);
  bool frac_part = false;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    frac_part = digit_run(s, i, clean);
  }
  if (!int_part && !frac_part) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    if (!digit_run(s, i, clean)) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return c_strtod(clean);
}

std::string int_error(std::string_view text) {
  return "invalid literal for int() with base 10: " + repr_str(text);
}

std::string float_error(std::string_view text) {
  return "could not convert string to float: " + repr_str(text);
}

// ---------------------------------------------------------------- round

double round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0) return x;
  // Beyond these the host returns x itself, or a zero of x's sign.
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  std::string text;
  if (ndigits >= 0) {
    // glibc prints the exact binary value correctly rounded, halves to even.
    int n = std::snprintf(nullptr, 0, "%.*f", ndigits, x);
    text.resize(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", ndigits, x);
  } else {
    // Round to a multiple of 10^k (k = -ndigits) through %e with as many
    // significant digits as lie left of that place.
    const int k = -ndigits;
    const double ax = std::fabs(x);
    const int int_digits = static_cast<int>(std::floor(std::log10(ax))) + 1;
    // log10 can be off by one at exact powers of ten; fix it exactly.
    int digits_left = int_digits;
    if (std::pow(10.0, digits_left - 1) > ax) --digits_left;
    if (std::pow(10.0, digits_left) <= ax) ++digits_left;
    const int sig = digits_left - k;
    if (sig < 0) return 0.0 * x;
    if (sig == 0) {
      const double unit = std::pow(10.0, k);
      const double half = unit / 2;
      // Halves go to the even multiple, which is 0 here.
      return ax > half ? std::copysign(unit, x) : 0.0 * x;
    }
    int n = std::snprintf(nullptr, 0, "%.*e", sig - 1, x);
    text.resize(static_cast<size_t>(n) + 1);
    std::snprintf(text.data(), text.size(), "%.*e", sig - 1, x);
  }
  text.resize(std::char_traits<char>::length(text.c_str()));
  return c_strtod(text);
}

// ---------------------------------------------------------------- format specs

namespace {

std::string format_spec(double x, int decimals, std::chars_format form) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out(64, '\0');
  for (;;) {
    auto res = std::to_chars(out.data(), out.data() + out.size(), x, form, decimals);
    if (res.ec == std::errc()) {
      out.resize(static_cast<size_t>(res.ptr - out.data()));
      return out;
    }
    out.resize(out.size() * 4);  // a large value in fixed form: more room
  }
}

}  // namespace

std::string fixed(double x, int decimals) { return format_spec(x, decimals, std::chars_format::fixed); }
std::string sci(double x, int decimals) { return format_spec(x, decimals, std::chars_format::scientific); }

// ---------------------------------------------------------------- strip/case

std::string strip(std::string_view s) { return std::string(strip_view(s)); }

std::string rstrip(std::string_view s) {
  size_t end = 0;  // just past the last character that is not white space
  for_each_char(s, [&](uint32_t cp, size_t pos, size_t len) {
    if (!is_space(cp)) end = pos + len;
  });
  return std::string(s.substr(0, end));
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ljust(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = utf8::count_code_points(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string rjust(std::string_view s, size_t width) {
  size_t n = utf8::count_code_points(s);
  return n < width ? std::string(width - n, ' ') + std::string(s) : std::string(s);
}

// ---------------------------------------------------------------- timedelta

std::string timedelta_str(double seconds) {
  if (!std::isfinite(seconds)) throw ValueError("cannot convert float NaN to integer");
  double whole;
  double frac = std::modf(seconds, &whole);
  // Microseconds rounded half to even, as the host's constructor does.
  const double us_frac = std::nearbyint(frac * 1e6);
  const int64_t total_us = static_cast<int64_t>(whole) * 1000000 + static_cast<int64_t>(us_frac);
  const int64_t per_day = int64_t{86400} * 1000000;
  int64_t days = total_us / per_day;
  int64_t rem = total_us % per_day;
  if (rem < 0) {
    rem += per_day;
    --days;
  }
  const int64_t secs = rem / 1000000;
  const int64_t us = rem % 1000000;
  char buf[64];
  std::string out;
  if (days != 0) {
    out = std::to_string(days) + (days == 1 || days == -1 ? " day, " : " days, ");
  }
  std::snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  out += buf;
  if (us) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(us));
    out += buf;
  }
  return out;
}

// ---------------------------------------------------------------- json

std::string json_dumps(const Value& v, const JsonOptions& options) { return json::dumps(v, options); }

}  // namespace orvane::pytext
