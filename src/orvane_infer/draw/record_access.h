// Reading detection records (host mappings) with the host's failure kinds:
// KeyError naming a missing key, TypeError for a value of the wrong type,
// ValueError/IndexError for sequences of the wrong length. Shared by drawing
// and the exporters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/value.h"

namespace orvane::records {

// rec[key]; KeyError(key) when absent, TypeError when `rec` is no mapping.
const Value& need(const Value& rec, const char* key);
// A real number as a double (bool, int, float); TypeError otherwise.
double num(const Value& v);
// int(x) of a real number: truncation toward zero.
int64_t trunc_int(const Value& v);
// The items of a list or tuple; TypeError otherwise.
const std::vector<Value>& seq(const Value& v);
// Unpacks exactly `n` items, as "a, b, c, d = v" does (ValueError otherwise).
const std::vector<Value>& unpack(const Value& v, size_t n);
// v[i] of a list or tuple; IndexError when out of range.
const Value& at(const Value& v, size_t i);
// str(v): texts as they are, other values as the host prints them.
std::string text(const Value& v);

}  // namespace orvane::records
