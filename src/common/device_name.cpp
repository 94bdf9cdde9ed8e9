/*
 * Normalises a device text in two steps: parse reports a refusal as nullopt and an empty text as
 * an empty string, and for_machine turns the first into a ValueError and the second into a
 * default.
 */
#include "common/device_name.h"

#include <algorithm>

#include "common/errors.h"
#include "common/pytext.h"

namespace orvane::device_name {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An index as the tensor library reads one: 0, or digits without a leading
// zero, within its one-byte device index.
bool is_index(std::string_view s) {
  // At most three digits reach stoi, so it cannot overflow; "127" passes, "128" and "01" do not.
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), is_digit)) return false;
  return (s == "0" || s.front() != '0') && std::stoi(std::string(s)) <= 127;
}

}  // namespace

std::optional<std::string> parse(std::string_view text) {
  const std::string d = pytext::lower(pytext::strip(text));
  // Must precede the all_of test, which is true of an empty text and would lead to a refusal.
  if (d.empty()) return d;
  if (std::all_of(d.begin(), d.end(), [](char c) { return is_digit(c) || c == ','; })) {
    // With no comma the whole text is kept; ",1" leaves an empty index, which is_index refuses.
    const std::string first = d.substr(0, d.find(','));
    if (!is_index(first)) return std::nullopt;
    return "cuda:" + first;
  }
  if (d == "cpu" || d == "cpu:0" || d == "cuda") return d;
  if (d.rfind("cuda:", 0) == 0 && is_index(std::string_view(d).substr(5))) return d;
  return std::nullopt;
}

std::string for_machine(std::string_view text, bool cuda_available) {
  const std::optional<std::string> d = parse(text);
  if (!d) {
    throw ValueError("Invalid device '" + std::string(text) + "' requested: use 'cpu', 'cuda' or 'cuda:<index>'.");
  }
  if (d->empty()) return cuda_available ? "cuda" : "cpu";
  return *d;
}

const char* accepted() { return "a device: 'cpu', 'cuda', 'cuda:<index>' or CUDA indices such as '0' or '0,1'"; }

}  // namespace orvane::device_name
