#include "orvane_engine/config/knob_limits.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "common/device_name.h"
#include "common/errors.h"
#include "common/json.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "common/value_sequence.h"

namespace orvane::config {
namespace {

std::string bound_text(double x) { return std::to_string(static_cast<int64_t>(x)); }

bool has_lo(const ValueRule& r) { return r.lo > -std::numeric_limits<double>::infinity(); }
bool has_hi(const ValueRule& r) { return r.hi < std::numeric_limits<double>::infinity(); }

// "from 1 to 8192", "of at least 1", "above 0", "from 0 up to, not
// including, 1", or nothing.
std::string range_text(const ValueRule& r) {
  if (has_lo(r) && has_hi(r)) {
    return "from " + bound_text(r.lo) + (r.below_hi ? " up to, not including, " : " to ") + bound_text(r.hi);
  }
  if (has_lo(r)) return (r.above_lo ? "above " : "of at least ") + bound_text(r.lo);
  return "";
}

std::string with_range(std::string what, const ValueRule& r) {
  const std::string range = range_text(r);
  return range.empty() ? what : what + " " + range;
}

bool within(const ValueRule& r, double x) {
  if (r.inf_uncaps && x == std::numeric_limits<double>::infinity()) return !has_hi(r);
  if (!std::isfinite(x)) return false;
  if (r.above_lo ? !(x > r.lo) : x < r.lo) return false;
  return r.below_hi ? x < r.hi : x <= r.hi;
}

std::optional<bool> flag_of(const Value& v) {
  if (auto b = v.get_if<bool>()) return *b;
  if (auto i = v.get_if<int64_t>()) {
    if (*i == 0 || *i == 1) return *i == 1;
    return std::nullopt;
  }
  if (auto s = v.get_if<std::string>()) {
    const std::string word = pytext::lower(pytext::strip(*s));
    const auto& words = flag_words();
    const auto it = std::find(words.begin(), words.end(), word);
    if (it == words.end()) return std::nullopt;
    return (it - words.begin()) % 2 == 0;  // yes, no, yes, no, ...
  }
  return std::nullopt;
}

// A whole number: an int, a float of a whole value, a text of one. A bool
// is no number here: True for an epoch count is a slip, not a 1.
std::optional<int64_t> whole_of(const Value& v) {
  if (auto i = v.get_if<int64_t>()) return *i;
  if (auto d = v.get_if<double>()) return numbers::whole_of(*d);
  if (auto s = v.get_if<std::string>()) return numbers::whole_of(*s);
  return std::nullopt;
}

// A number: an int stays an int, a text becomes a float; finite only, but
// for +inf when `uncapped` takes it.
std::optional<Value> number_of(const Value& v, bool uncapped = false) {
  auto taken = [uncapped](double d) { return std::isfinite(d) || (uncapped && d > 0); };
  if (v.is<int64_t>()) return v;
  if (auto d = v.get_if<double>()) return taken(*d) ? std::optional<Value>(v) : std::nullopt;
  if (auto s = v.get_if<std::string>()) {
    auto d = pytext::parse_float(*s);
    if (d && taken(*d)) return Value(*d);
  }
  return std::nullopt;
}

double as_double(const Value& number) {
  if (auto i = number.get_if<int64_t>()) return static_cast<double>(*i);
  return number.as<double>();
}

// The items of a list value: a list, a tuple, or a text holding a JSON array
// (the one form a `--set` list takes).
std::optional<std::vector<Value>> items_of(const Value& v) {
  if (const auto* items = sequence_items(v)) return *items;
  if (auto s = v.get_if<std::string>()) {
    try {
      Value parsed = json::loads(*s);
      if (auto* l = parsed.get_if<List>()) return std::move(l->items);
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

std::optional<Value> convert(const ValueRule& r, const Value& v) {
  switch (r.kind) {
    case ValueKind::Text:
      if (v.is<std::string>()) return v;
      return std::nullopt;
    case ValueKind::Device: {
      const auto* s = v.get_if<std::string>();
      if (s == nullptr || !device_name::parse(*s)) return std::nullopt;
      return v;
    }
    case ValueKind::Whole: {
      const auto x = whole_of(v);
      if (!x || !within(r, static_cast<double>(*x))) return std::nullopt;
      return Value(*x);
    }
    case ValueKind::Number: {
      auto x = number_of(v, r.inf_uncaps);
      if (!x || !within(r, as_double(*x))) return std::nullopt;
      return x;
    }
    case ValueKind::Flag:
      if (auto b = flag_of(v)) return Value(*b);
      return std::nullopt;
    case ValueKind::Choice: {
      if (r.or_flag) {
        if (auto b = flag_of(v)) return Value(*b);
      }
      const auto* s = v.get_if<std::string>();
      if (s == nullptr) return std::nullopt;
      const std::string text = r.fold ? pytext::lower(pytext::strip(*s)) : *s;
      if (std::find(r.choices.begin(), r.choices.end(), text) == r.choices.end()) return std::nullopt;
      return Value(text);
    }
    case ValueKind::Numbers: {
      auto items = items_of(v);
      if (!items || (r.count != 0 && items->size() != r.count)) return std::nullopt;
      List out;
      for (const Value& item : *items) {
        auto x = number_of(item);
        if (!x || !within(r, as_double(*x))) return std::nullopt;
        out.items.emplace_back(as_double(*x));
      }
      return Value(std::move(out));
    }
    case ValueKind::Texts: {
      auto items = items_of(v);
      if (!items) return std::nullopt;
      List out;
      for (Value& item : *items) {
        if (!item.is<std::string>()) return std::nullopt;
        out.items.push_back(std::move(item));
      }
      return Value(std::move(out));
    }
  }
  return std::nullopt;
}

std::string refusal(const ValueRule& r, const Value& v, std::string_view source, std::string_view name) {
  std::string out = source.empty() ? std::string() : std::string(source) + ": ";
  return out + std::string(name) + " must be " + accepts(r) + ", got " + pytext::repr(v);
}

// The knob an override entry sets: its key upper-cased, when that is a knob
// a mapping may set.
std::optional<std::string> entry_knob(const std::string& key) {
  std::string upper = pytext::upper(key);
  if (!is_knob(upper) || upper == kBaseBundleDir) return std::nullopt;
  return upper;
}

// A value the store holds: None there is a value (a direct write's), which
// no knob takes.
Value stored_value(std::string_view knob, const Value& now) {
  if (now.is_none()) throw ValueError(refusal(value_rule(knob), now, {}, knob));
  return knob_value(knob, now);
}

bool same(const Value& a, const Value& b) {
  return std::string_view(a.type_name()) == b.type_name() && pytext::repr(a) == pytext::repr(b);
}

}  // namespace

const std::vector<std::string>& flag_words() {
  static const std::vector<std::string> words = {"true", "false", "1", "0", "yes", "no", "on", "off"};
  return words;
}

std::string accepts(const ValueRule& r) {
  switch (r.kind) {
    case ValueKind::Text:
      return "a text";
    case ValueKind::Device:
      return device_name::accepted();
    case ValueKind::Whole:
      return with_range(r.unit ? std::string("a whole number of ") + r.unit : "a whole number", r);
    case ValueKind::Number:
      if (r.inf_uncaps) return with_range("a finite number", r) + ", or inf for no cap";
      return with_range(has_lo(r) && has_hi(r) ? "a number" : "a finite number", r);
    case ValueKind::Flag:
      return "True or False (or true/false, yes/no, on/off, 1/0 in any letter case)";
    case ValueKind::Choice: {
      std::vector<std::string> all = r.choices;
      if (r.or_flag) all.insert(all.end(), flag_words().begin(), flag_words().end());
      return "one of " + pytext::repr_texts(all);
    }
    case ValueKind::Numbers:
      return "a list of " + std::to_string(r.count) + " " +
             with_range(has_lo(r) ? "numbers" : "finite numbers", r) + ", such as [0.5,0.5,0.5]";
    case ValueKind::Texts:
      return "a list of texts, such as [\"a\",\"b\"]";
  }
  return "";
}

Value converted(const ValueRule& rule, const Value& value, std::string_view source, std::string_view name) {
  if (value.is_none()) return value;
  if (auto v = convert(rule, value)) return std::move(*v);
  throw ValueError(refusal(rule, value, source, name));
}

Value knob_value(std::string_view knob, const Value& value, std::string_view source, std::string_view name) {
  if (!is_knob(knob)) return value;
  return converted(value_rule(knob), value, source, name.empty() ? knob : name);
}

Value set_value(std::string_view key, std::string_view raw) {
  const std::string name = pytext::strip(key);
  const std::optional<std::string> knob = entry_knob(name);
  if (!knob) return parse_set_value(raw);
  // A name, a device or a folder is taken as typed: "007" stays "007".
  const ValueKind kind = value_rule(*knob).kind;
  const bool text = kind == ValueKind::Text || kind == ValueKind::Device;
  return knob_value(*knob, text ? Value(std::string(raw)) : parse_set_value(raw), "--set " + name);
}

Overrides checked_overrides(const Overrides& pending, std::string_view channel) {
  // The knob each entry sets, and the last entry that gives each knob a value.
  std::vector<std::optional<std::string>> knobs;
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < pending.size(); ++i) {
    knobs.push_back(pending[i].second.is_none() ? std::nullopt : entry_knob(pending[i].first));
    if (knobs.back()) last[*knobs.back()] = i;
  }
  Overrides out;
  for (size_t i = 0; i < pending.size(); ++i) {
    const auto& [key, value] = pending[i];
    if (!knobs[i]) {
      out.emplace_back(key, value);  // None, or a key apply_overrides reports
    } else if (last[*knobs[i]] == i) {
      out.emplace_back(key, knob_value(*knobs[i], value, std::string(channel) + " " + key));
    }  // else a later entry replaces it: never applied, never refused
  }
  for (const std::string& knob : knob_names()) {
    if (knob == kBaseBundleDir || last.count(knob) != 0) continue;
    const Value now = get(knob);  // a variable of the environment that failed is refused here
    Value typed = stored_value(knob, now);
    if (!same(now, typed)) out.emplace_back(knob, std::move(typed));
  }
  return out;
}

Value get_typed(std::string_view knob) { return stored_value(knob, get(knob)); }

}  // namespace orvane::config
