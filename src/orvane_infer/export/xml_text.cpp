/*
 * Turns detection values into the text the annotation files hold, and decides which detections can
 * be written at all. Coordinates go through one fixed two-decimal formatter, scores through a
 * separate rounding to four places. The finiteness test has to run before formatting, because the
 * formatters themselves do not reject NaN or infinity.
 */
#include <charconv>
#include <cmath>

#include "common/output.h"
#include "common/pytext.h"
#include "orvane_infer/draw/record_access.h"
#include "orvane_infer/export/export.h"

namespace orvane::exporter {

std::string pretty_xml(const XmlElement& root) { return "<?xml version=\"1.0\" ?>\n" + xmltree::pretty(root); }

std::string fixed2(double x) {
  // The largest double has 309 integer digits; with sign, point and two decimals that is 313
  // characters, so the conversion always fits and `r.ptr` marks its end.
  char buf[400];  // fixed notation of the largest double needs ~310 digits
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

// The points (1, 2) and (3.5, 4) give "1.00,2.00;3.50,4.00"; an empty sequence gives an empty
// string.
std::string _pts_to_str(const Value& points) {
  std::string out;
  bool first = true;
  for (const Value& p : records::seq(points)) {
    if (!first) out += ';';
    first = false;
    out += fixed2(records::num(records::at(p, 0)));
    out += ',';
    out += fixed2(records::num(records::at(p, 1)));
  }
  return out;
}

void _add_attr(XmlElement& parent, const std::string& name, const std::string& value) {
  XmlElement& a = parent.add("attribute", value);
  a.set("name", name);
}

// The score is tested for every type; a tag or an unknown type has nothing further to test and
// passes on its score alone.
bool finite_numbers(const Value& det, const std::string& type) {
  auto finite = [](const Value& v) { return std::isfinite(records::num(v)); };
  if (!finite(records::need(det, "score"))) return false;
  if (type == "bbox") {
    for (const Value& v : records::unpack(records::need(det, "box"), 4)) {
      if (!finite(v)) return false;
    }
  } else if (type == "polygon" || type == "polyline") {
    for (const Value& p : records::seq(records::need(det, "points"))) {
      if (!finite(records::at(p, 0)) || !finite(records::at(p, 1))) return false;
    }
  } else if (type == "keypoint") {
    return finite(records::need(det, "x")) && finite(records::need(det, "y"));
  }
  return true;
}

void warn_left_out(size_t count, const std::string& name, const char* what) {
  if (count == 0) return;
  print_err("WARNING: " + std::to_string(count) + " detection(s) of image " + pytext::repr_str(name) +
            " with a score or coordinate that is not a finite number are left out of the " + what);
}

// Rounding comes before the conversion to text, so 0.87654 is written as 0.8765.
std::string score_text(const Value& score) { return pytext::float_str(pytext::round(records::num(score), 4)); }

}  // namespace orvane::exporter
