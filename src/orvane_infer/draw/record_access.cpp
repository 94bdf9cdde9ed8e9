/*
 * Gives typed access to the loosely typed values of detection records, throwing the host's kind of
 * error when a value does not fit. seq() is the base of unpack() and at(), which add their length
 * checks to it, and trunc_int() falls back on num() for its type check.
 */
#include "orvane_infer/draw/record_access.h"

#include "common/errors.h"
#include "common/numbers.h"
#include "common/pytext.h"
#include "common/value_mapping.h"
#include "common/value_sequence.h"

namespace orvane::records {

const Value& need(const Value& rec, const char* key) {
  return mapping_item(rec, key, "detection records are mappings, not ");
}

double num(const Value& v) {
  // Text is never parsed: a string "5" raises TypeError like any other value that is no number.
  if (const auto* d = v.get_if<double>()) return *d;
  if (const auto* i = v.get_if<int64_t>()) return static_cast<double>(*i);
  if (const auto* b = v.get_if<bool>()) return *b ? 1.0 : 0.0;
  throw TypeError(std::string("must be real number, not ") + v.type_name());
}

int64_t trunc_int(const Value& v) {
  // Integers return before num() could turn them into a double, which would change large ones:
  // 9007199254740993 would come back as 9007199254740992.
  if (const auto* i = v.get_if<int64_t>()) return *i;
  if (const auto* b = v.get_if<bool>()) return *b ? 1 : 0;
  return numbers::float_to_int(num(v));
}

const std::vector<Value>& seq(const Value& v) {
  if (const auto* items = sequence_items(v)) return *items;
  throw TypeError(std::string("'") + v.type_name() + "' object is not a sequence");
}

const std::vector<Value>& unpack(const Value& v, size_t n) {
  const auto& items = seq(v);
  if (items.size() > n) throw ValueError("too many values to unpack (expected " + std::to_string(n) + ")");
  if (items.size() < n) {
    throw ValueError("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                     std::to_string(items.size()) + ")");
  }
  return items;
}

const Value& at(const Value& v, size_t i) {
  const auto& items = seq(v);
  if (i >= items.size()) throw IndexError(std::string(v.is<List>() ? "list" : "tuple") + " index out of range");
  return items[i];
}

std::string text(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  return pytext::str(v);
}

}  // namespace orvane::records
