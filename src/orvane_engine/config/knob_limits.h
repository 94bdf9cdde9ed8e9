// What each knob's value must be, and the one conversion into it. Every
// channel that sets a knob (`--set`, the keywords and shortcuts of a
// training call, the environment) hands its value to knob_value, which
// turns it into the knob's kind (a whole number from 64, 64.0 or "64"; a
// flag from True or a word such as "no"; a list from a list, a tuple or a
// JSON array) or refuses it in one line naming the knob and where the value
// came from. The run converts everything it will apply before anything is
// opened or written, so the store holds converted values that every head
// and every per-task child reads as they are; the typed reads of the store
// (config::get_int and the others) go through the same conversion, so a
// head trained on its own reads a value as the run would have.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"
#include "orvane_engine/config/config.h"

namespace orvane::config {

// The largest training image size of every head, in pixels: the detector
// predicts at no more than this, so a head trained larger could not be run.
inline constexpr int64_t MAX_IMAGE_SIZE = 8192;
// The most epochs any head runs (the detector's own limit).
inline constexpr int64_t MAX_EPOCHS = 1000000;
// The most data-loader workers (the detector's own limit).
inline constexpr int64_t MAX_WORKERS = 1024;

enum class ValueKind {
  Text,     // a str, kept as it is
  Device,   // a str naming a device training takes (common/device_name.h), kept as it is
  Whole,    // an int; a float of a whole value; a text int() or float() reads as a whole value
  Number,   // an int (kept) or a float; a text float() reads
  Flag,     // a bool; 0 or 1; a flag word (flag_words) in any letter case, blanks around allowed
  Choice,   // one of `choices`; with `or_flag`, a flag too
  Numbers,  // a list or tuple of numbers, or a text holding a JSON array of them
  Texts,    // a list or tuple of texts, or a text holding a JSON array of them
};

// A knob's kind and limits. Numbers (and the items of Numbers) are finite,
// but for a cap that takes +inf (inf_uncaps).
struct ValueRule {
  ValueKind kind = ValueKind::Text;
  // Whole, Number and the items of Numbers: lo <= x <= hi; lo < x when
  // above_lo, x < hi when below_hi.
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
  bool above_lo = false;
  bool below_hi = false;
  const char* unit = nullptr;  // "pixels": named in the refusal
  size_t count = 0;            // Numbers: exactly this many items (0: any)
  // Choice: the texts taken; when `fold`, matched stripped and in lower case.
  std::vector<std::string> choices;
  bool fold = false;
  bool or_flag = false;
  // Number: +inf is taken too, for a bound that only caps (no cap at all).
  bool inf_uncaps = false;
};

// The words a flag takes from a text, in any letter case, in pairs of yes
// and no: "true", "false", "1", "0", "yes", "no", "on", "off".
const std::vector<std::string>& flag_words();

// The rule of knob `name`; KeyError when `name` is no knob. Does not
// initialise the store.
const ValueRule& value_rule(std::string_view name);

// What the rule takes, as a refusal says it ("a whole number of pixels from
// 1 to 8192").
std::string accepts(const ValueRule& rule);

// `value` in the kind `rule` says; None stays None. Otherwise ValueError
// "[<source>: ]<name> must be <accepts(rule)>, got <repr(value)>".
Value converted(const ValueRule& rule, const Value& value, std::string_view source, std::string_view name);

// converted() by the rule of knob `knob`; `name` defaults to the knob.
// `source` says where the value came from: "--set input_size", "keyword
// input_size", "environment variable INPUT_SIZE"; empty for the store's own
// value. A name that is no knob is returned unchanged.
Value knob_value(std::string_view knob, const Value& value, std::string_view source = {},
                 std::string_view name = {});

// The value of `--set KEY=RAW` (`key` as typed): the text as typed for a knob
// that holds text, else parse_set_value(raw); converted for its knob, named
// "--set KEY". A key that is no knob keeps parse_set_value(raw).
Value set_value(std::string_view key, std::string_view raw);

// The up-front check of a run, on the values its knobs will hold once
// `pending` applies: the last entry that gives a knob a value (its key in
// any letter case) converted, named "<channel> <key as given>", and the
// earlier entries for that knob left out; None entries, unknown keys and
// _BASE_BUNDLE_DIR as they are (apply_overrides skips or reports them);
// then an entry for each knob no entry sets whose current value (a direct
// write's) is not yet in its kind. ValueError for the first value that
// cannot be converted, including a variable of the environment that was
// refused for a knob no entry sets.
Overrides checked_overrides(const Overrides& pending, std::string_view channel = "keyword");

// The knob's current value converted (ValueError naming the knob when it
// cannot be): what the typed reads of config.h return.
Value get_typed(std::string_view knob);

}  // namespace orvane::config
