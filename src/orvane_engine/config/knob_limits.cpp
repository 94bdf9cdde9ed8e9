#include "orvane_engine/config/knob_limits.h"

#include <optional>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/pytext.h"

namespace orvane::config {
namespace {

// A knob's limits: lo <= x <= hi, or lo <= x < hi when `below_hi`. A size
// (a whole number of pixels) is read as the heads read it, int() of a text;
// a share as float().
struct Limit {
  const char* knob;
  double lo;
  double hi;
  bool below_hi;
  bool pixels;
};

// A side of no pixel draws nothing and resizes to nothing; every network
// takes one pixel and more (the detector rounds up to its stride).
constexpr double kMinSize = 1;
constexpr double kMaxSize = static_cast<double>(MAX_IMAGE_SIZE);

const Limit kLimits[] = {
    {"INPUT_SIZE", kMinSize, kMaxSize, false, true},
    {"POLYGON_SEG_INPUT_SIZE", kMinSize, kMaxSize, false, true},
    {"POLY_SEG_INPUT_SIZE", kMinSize, kMaxSize, false, true},
    {"KP_SEG_INPUT_SIZE", kMinSize, kMaxSize, false, true},
    {"KP_SEG_DISK_RADIUS", 0, kMaxSize, false, true},
    {"POLY_SEG_MASK_THICKNESS", 1, kMaxSize, false, true},
    {"VAL_RATIO", 0, 1, true, false},
};

std::string accepts(const Limit& l) {
  const auto whole = [](double x) { return std::to_string(static_cast<int64_t>(x)); };
  if (l.pixels) return "a whole number of pixels from " + whole(l.lo) + " to " + whole(l.hi);
  return "a number from " + whole(l.lo) + " up to, not including, " + whole(l.hi);
}

const Limit* limit_of(std::string_view knob) {
  for (const Limit& l : kLimits) {
    if (knob == l.knob) return &l;
  }
  return nullptr;
}

// The number `v` stands for as the heads read it; nullopt for a value that
// stands for none.
std::optional<double> number_of(const Value& v, bool pixels) {
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) return *d;
  if (v.is<std::string>()) {
    try {
      return pixels ? static_cast<double>(numbers::to_int(v)) : numbers::to_float(v);
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool within(const Limit& l, double x) {
  if (!(x >= l.lo)) return false;  // NaN too
  return l.below_hi ? x < l.hi : x <= l.hi;
}

}  // namespace

void check_knob_value(std::string_view knob, const Value& value, std::string_view name) {
  const Limit* l = limit_of(knob);
  if (l == nullptr) return;
  // The detector reads a list of sizes as its largest: every item counts.
  bool ok = true;
  if (const List* items = value.get_if<List>()) {
    for (const Value& item : items->items) {
      const std::optional<double> x = number_of(item, l->pixels);
      ok = ok && (!x || within(*l, *x));
    }
  } else {
    const std::optional<double> x = number_of(value, l->pixels);
    ok = !x || within(*l, *x);
  }
  if (ok) return;
  throw ValueError(std::string(name.empty() ? knob : name) + " must be " + accepts(*l) + ", got " +
                   pytext::repr(value));
}

void check_knob_values(const Overrides& pending) {
  for (const Limit& l : kLimits) {
    const Value* last = nullptr;
    for (const auto& [key, value] : pending) {
      if (!value.is_none() && pytext::upper(key) == l.knob) last = &value;
    }
    check_knob_value(l.knob, last ? *last : get(l.knob));
  }
}

Value get_checked(std::string_view knob) {
  Value v = get(knob);
  check_knob_value(knob, v);
  return v;
}

}  // namespace orvane::config
