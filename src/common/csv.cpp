#include "common/csv.h"

namespace orvane::csv {
namespace {

std::string field(const std::string& f, bool only_field) {
  // A row made of one empty field is written as "" so that it reads back as
  // one field rather than as an empty row.
  if (f.empty()) return only_field ? "\"\"" : "";
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string out = "\"";
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string row(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += field(fields[i], fields.size() == 1);
  }
  out += "\r\n";
  return out;
}

}  // namespace orvane::csv
