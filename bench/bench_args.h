// Command lines of the benchmark programs. -h or --help anywhere prints the
// program's usage line and exits 0. A number that does not read as a whole,
// or lies outside the range the program can run with, stops the program
// with "<program>: <what>: invalid value '<text>'" and the usage line on
// stderr and exit status 2 (an argument error), before it reaches a library
// call that would throw (a thread count of 0, a negative size).
#pragma once

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace bench {

class Args {
 public:
  // `usage` is what follows the program's name, e.g. "[threads=4] [steps=5]".
  Args(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "bench";
    const char* slash = std::strrchr(name, '/');
    program_ = slash ? slash + 1 : name;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
        std::printf("usage: %s\n", usage_line().c_str());
        std::exit(0);
      }
    }
  }

  const std::string& program() const { return program_; }
  std::string usage_line() const { return usage_.empty() ? program_ : program_ + " " + usage_; }

  // Whether positional argument i (1 = the first) was given.
  bool has(int i) const { return i > 0 && i < argc_; }
  // Positional argument i as text, `def` when absent.
  std::string text(int i, const std::string& def) const { return has(i) ? std::string(argv_[i]) : def; }

  // Positional argument i as an integer in [lo, hi], `def` when absent.
  template <typename T = int>
  T integer(int i, const char* what, T def, T lo, T hi = std::numeric_limits<T>::max()) const {
    return has(i) ? parse_integer<T>(argv_[i], what, lo, hi) : def;
  }

  // Positional argument i as a number in [lo, hi], `def` when absent.
  double real(int i, const char* what, double def, double lo, double hi) const {
    return has(i) ? parse_real(argv_[i], what, lo, hi) : def;
  }

  // `text` (a positional argument or an option's value) as an integer in [lo, hi].
  template <typename T = int>
  T parse_integer(std::string_view text, const char* what, T lo, T hi = std::numeric_limits<T>::max()) const {
    static_assert(std::is_integral_v<T>);
    T v{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || v < lo || v > hi) bad_value(what, text, range(lo, hi));
    return v;
  }

  double parse_real(std::string_view text, const char* what, double lo, double hi) const {
    double v = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // NaN fails both comparisons.
    if (text.empty() || ec != std::errc() || ptr != end || !(v >= lo && v <= hi))
      bad_value(what, text, "a number from " + shortest(lo) + " to " + shortest(hi));
    return v;
  }

  // Fails when more than `n` positional arguments were given.
  void at_most(int n) const {
    if (argc_ - 1 > n) fail("unexpected argument '" + std::string(argv_[n + 1]) + "'");
  }

  // "<program>: <message>" and the usage line on stderr, exit status 2.
  [[noreturn]] void fail(const std::string& message) const {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\nusage: %s\n", program_.c_str(), message.c_str(), usage_line().c_str());
    std::exit(2);
  }

 private:
  [[noreturn]] void bad_value(const char* what, std::string_view text, const std::string& expected) const {
    fail(std::string(what) + ": invalid value '" + std::string(text) + "' (expected " + expected + ")");
  }

  template <typename T>
  static std::string range(T lo, T hi) {
    if (hi == std::numeric_limits<T>::max()) return "a whole number >= " + std::to_string(lo);
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  }

  static std::string shortest(double d) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }

  int argc_;
  char** argv_;
  std::string usage_;
  std::string program_;
};

}  // namespace bench
