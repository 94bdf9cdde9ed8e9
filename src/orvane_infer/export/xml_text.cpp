#include <charconv>

#include "common/pytext.h"
#include "common/xml_escape.h"
#include "orvane_infer/draw/record_access.h"
#include "orvane_infer/export/export.h"

namespace orvane::exporter {

XmlElement& XmlElement::add(const std::string& child_tag, const std::string& child_text) {
  children.push_back(std::make_unique<XmlElement>(child_tag));
  children.back()->text = child_text;
  return *children.back();
}

void XmlElement::set(const std::string& name, const std::string& value) {
  for (auto& [k, v] : attrs) {
    if (k == name) {
      v = value;
      return;
    }
  }
  attrs.emplace_back(name, value);
}

namespace {

void write_element(std::string& out, const XmlElement& e, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += '<';
  out += e.tag;
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    out += k;
    out += "=\"";
    append_xml_escaped(out, v);
    out += '"';
  }
  if (e.children.empty()) {
    if (e.text.empty()) {
      out += "/>\n";
    } else {
      out += '>';
      append_xml_escaped(out, e.text);
      out += "</" + e.tag + ">\n";
    }
    return;
  }
  out += ">\n";
  for (const auto& c : e.children) write_element(out, *c, depth + 1);
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += "</" + e.tag + ">\n";
}

}  // namespace

std::string pretty_xml(const XmlElement& root) {
  std::string out = "<?xml version=\"1.0\" ?>\n";
  write_element(out, root, 0);
  return out;
}

std::string fixed2(double x) {
  char buf[400];  // fixed notation of the largest double needs ~310 digits
  auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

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

std::string score_text(const Value& score) { return pytext::float_str(pytext::round(records::num(score), 4)); }

}  // namespace orvane::exporter
