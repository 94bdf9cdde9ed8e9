#include "orvane_engine/config/knob_limits.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/pytext.h"

namespace orvane::config {
namespace {

std::string whole_text(double x) { return std::to_string(static_cast<int64_t>(x)); }

// What the rule accepts, as the refusal says it. Only the image and shape
// sizes are limited whole numbers, so those are pixels.
std::string accepts(const ValueRule& r) {
  switch (r.kind) {
    case ValueKind::Whole:
      if (r.limited()) return "a whole number of pixels from " + whole_text(r.lo) + " to " + whole_text(r.hi);
      return "a whole number";
    case ValueKind::Number:
      if (r.limited()) return "a number from " + whole_text(r.lo) + " up to, not including, " + whole_text(r.hi);
      return "a number";
    case ValueKind::Bool:
      return "True or False";
    case ValueKind::Choice:
      return "one of " + pytext::repr_texts(r.choices);
    case ValueKind::Any:
      break;
  }
  return "anything";
}

// The number `v` stands for as the heads read it (int() of a text for a
// whole number, float() for a number); nullopt for a value that stands for
// none.
std::optional<double> number_of(const Value& v, ValueKind kind) {
  if (auto b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  if (auto i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (auto d = v.get_if<double>()) {
    // A whole number given as a float is whole (640.0); int() would cut 2.5
    // to 2 silently, and fails on a NaN or an infinity.
    if (kind == ValueKind::Whole && !(std::isfinite(*d) && std::floor(*d) == *d)) return std::nullopt;
    return *d;
  }
  if (v.is<std::string>()) {
    try {
      return kind == ValueKind::Whole ? static_cast<double>(numbers::to_int(v)) : numbers::to_float(v);
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool within(const ValueRule& r, double x) {
  if (std::isnan(x)) return r.kind == ValueKind::Number && !r.limited();
  if (x < r.lo) return false;
  return r.below_hi ? x < r.hi : x <= r.hi;
}

bool number_ok(const ValueRule& r, const Value& v) {
  const std::optional<double> x = number_of(v, r.kind);
  return x && within(r, *x);
}

bool passes(const ValueRule& r, const Value& v) {
  if (v.is_none()) return true;
  switch (r.kind) {
    case ValueKind::Any:
      return true;
    case ValueKind::Whole:
    case ValueKind::Number:
      if (const List* items = v.get_if<List>()) {
        return std::all_of(items->items.begin(), items->items.end(),
                           [&](const Value& item) { return number_ok(r, item); });
      }
      return number_ok(r, v);
    case ValueKind::Bool:
      if (v.is<bool>()) return true;
      if (auto i = v.get_if<int64_t>()) return *i == 0 || *i == 1;
      return false;
    case ValueKind::Choice: {
      if (r.fold ? v.is<List>() || v.is<Dict>() : !v.is<std::string>()) return false;
      const std::string text = r.fold ? pytext::lower(pytext::strip(pytext::str(v))) : v.as<std::string>();
      return std::find(r.choices.begin(), r.choices.end(), text) != r.choices.end();
    }
  }
  return true;
}

}  // namespace

void check_knob_value(std::string_view knob, const Value& value, std::string_view name) {
  if (!is_knob(knob)) return;
  const ValueRule& r = value_rule(knob);
  if (passes(r, value)) return;
  throw ValueError(std::string(name.empty() ? knob : name) + " must be " + accepts(r) + ", got " +
                   pytext::repr(value));
}

void check_knob_values(const Overrides& pending) {
  for (const std::string& knob : knob_names()) {
    if (value_rule(knob).kind == ValueKind::Any) continue;
    const Value* last = nullptr;
    for (const auto& [key, value] : pending) {
      if (!value.is_none() && pytext::upper(key) == knob) last = &value;
    }
    check_knob_value(knob, last ? *last : get(knob));
  }
}

Value get_checked(std::string_view knob) {
  Value v = get(knob);
  check_knob_value(knob, v);
  return v;
}

}  // namespace orvane::config
