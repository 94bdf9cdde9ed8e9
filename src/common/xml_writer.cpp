#include "common/xml_writer.h"

#include "common/xml_escape.h"

namespace orvane::xmltree {

Element::~Element() {
  // Detach the descendants into a work list so that each is destroyed with
  // no children left, whatever the depth.
  std::vector<std::unique_ptr<Element>> pending = std::move(children);
  while (!pending.empty()) {
    std::unique_ptr<Element> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->children) pending.push_back(std::move(c));
    e->children.clear();
  }
}

Element& Element::add(const std::string& child_tag, const std::string& child_text) {
  children.push_back(std::make_unique<Element>(child_tag));
  children.back()->text = child_text;
  return *children.back();
}

void Element::set(const std::string& name, const std::string& value) {
  for (auto& [k, v] : attrs) {
    if (k == name) {
      v = value;
      return;
    }
  }
  attrs.emplace_back(name, value);
}

namespace {

void append_text(std::string& out, const std::string& s, XmlPlace place = XmlPlace::Text) {
  append_xml_escaped(out, s, place);
}

void indent(std::string& out, size_t depth) { out.append(depth * 2, ' '); }

// A text of its own line at `depth`, when there is one.
void text_line(std::string& out, const std::string& s, size_t depth) {
  if (s.empty()) return;
  indent(out, depth);
  append_text(out, s);
  out += '\n';
}

void end_tag(std::string& out, const Element& e) {
  out += "</";
  append_text(out, e.tag);
  out += ">\n";
}

// Writes the element's start; returns true when its children are still to
// be written (and its end tag after them).
bool open_element(std::string& out, const Element& e, size_t depth) {
  indent(out, depth);
  out += '<';
  append_text(out, e.tag);
  for (const auto& [k, v] : e.attrs) {
    out += ' ';
    append_text(out, k);
    out += "=\"";
    append_text(out, v, XmlPlace::Attribute);
    out += '"';
  }
  if (e.children.empty()) {
    if (e.text.empty()) {
      out += "/>\n";
    } else {
      out += '>';
      append_text(out, e.text);
      end_tag(out, e);
    }
    return false;
  }
  out += ">\n";
  text_line(out, e.text, depth + 1);
  return true;
}

}  // namespace

std::string pretty(const Element& root) {
  struct Frame {
    const Element* e;
    size_t next;
  };
  std::string out;
  if (!open_element(out, root, 0)) return out;
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const size_t depth = stack.size() - 1;
    if (top.next == top.e->children.size()) {
      indent(out, depth);
      end_tag(out, *top.e);
      const Element* done = top.e;
      stack.pop_back();
      if (!stack.empty()) text_line(out, done->tail, depth);
      continue;
    }
    const Element& child = *top.e->children[top.next++];
    if (open_element(out, child, depth + 1)) {
      stack.push_back({&child, 0});
    } else {
      text_line(out, child.tail, depth + 1);
    }
  }
  return out;
}

}  // namespace orvane::xmltree
