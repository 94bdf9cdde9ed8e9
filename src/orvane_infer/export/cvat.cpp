// CVAT for images 1.1: one label block per distinct label (sorted), one image
// element per input, one shape per detection with its score attribute.
#include <set>

#include "common/output.h"
#include "common/pytext.h"
#include "common/xml_escape.h"
#include "orvane_infer/draw/record_access.h"
#include "orvane_infer/export/export.h"

namespace orvane::exporter {

namespace {

using records::need;
using records::num;
using records::text;

// str() of a meta value, "0" when the name or the key is missing.
std::string meta_text(const Dict& images_meta, const std::string& name, const char* key) {
  // A name without an entry, an entry that is not a mapping and a mapping without the key all end
  // in "0", so an image element gets a width and height even when `images_meta` is empty.
  const Value* meta = images_meta.find(name);
  if (!meta) return "0";
  const Dict* d = meta->get_if<Dict>();
  if (!d) return "0";
  const Value* v = d->find(key);
  return v ? text(*v) : "0";
}

// Warns once per image name and label that XML cannot carry whole.
void warn_unwritable(std::set<std::string>& warned, const char* what, const std::string& s) {
  // The set key joins `what` and the text with a NUL, so a label "a" and an image name "a" count
  // as two entries. The test on the text comes first, so writable strings never enter the set, and
  // a failed insert means the warning was already printed.
  if (xml_can_carry(s) || !warned.insert(what + ('\0' + s)).second) return;
  print_err(std::string("WARNING: the CVAT XML cannot carry every character of the ") + what + " " +
            pytext::repr_str(s) + ": each character XML 1.0 forbids is written as U+FFFD");
}

}  // namespace

// Walks the predictions twice, because the label blocks stand before the first image in the
// document: the first pass only gathers labels, the second writes images and shapes. Both share
// `warned`.
std::unique_ptr<XmlElement> build_cvat_tree(const ImagePreds& all_image_preds, const Dict& images_meta) {
  std::set<std::string> warned;
  auto root = std::make_unique<XmlElement>("annotations");
  root->add("version", "1.1");
  XmlElement& task = root->add("meta").add("task");
  task.add("name", "orvane predictions");
  task.add("size", std::to_string(all_image_preds.size()));
  task.add("mode", "annotation");
  XmlElement& labels = task.add("labels");

  std::set<std::string> distinct;  // byte order of UTF-8 is code-point order
  for (const auto& [name, dets] : all_image_preds) {
    // No finiteness check here, so a label keeps its block even when its only detections are left
    // out below.
    for (const Value& d : dets) distinct.insert(text(need(d, "label")));
  }
  for (const std::string& label : distinct) {
    warn_unwritable(warned, "label", label);
    XmlElement& l = labels.add("label");
    l.add("name", label);
    l.add("color", "#ffffff");
    l.add("type", "any");
    XmlElement& a = l.add("attributes").add("attribute");
    a.add("name", "score");
    a.add("mutable", "true");
    a.add("input_type", "number");
    a.add("default_value", "0");
    a.add("values", "0;1;0.01");
  }

  size_t index = 0;
  for (const auto& [name, dets] : all_image_preds) {
    XmlElement& img = root->add("image");
    // The id counts inputs from 0 and advances for images without detections too: three inputs get
    // 0, 1 and 2.
    img.set("id", std::to_string(index++));
    img.set("name", name);
    img.set("width", meta_text(images_meta, name, "width"));
    img.set("height", meta_text(images_meta, name, "height"));
    warn_unwritable(warned, "image name", name);
    size_t left_out = 0;
    for (const Value& d : dets) {
      const std::string type = text(need(d, "type"));
      const std::string label = text(need(d, "label"));
      const std::string score = score_text(need(d, "score"));
      const bool shape =
          type == "bbox" || type == "polygon" || type == "polyline" || type == "keypoint" || type == "tag";
      // Tested before an element is added, so a rejected detection leaves no half-filled shape
      // behind. A type outside the five skips this test, matches no branch below and is not
      // counted as left out.
      if (shape && !finite_numbers(d, type)) {
        ++left_out;
        continue;
      }
      if (type == "bbox") {
        const auto& box = records::unpack(need(d, "box"), 4);
        XmlElement& e = img.add("box");
        e.set("label", label);
        e.set("xtl", fixed2(num(box[0])));
        e.set("ytl", fixed2(num(box[1])));
        e.set("xbr", fixed2(num(box[2])));
        e.set("ybr", fixed2(num(box[3])));
        e.set("occluded", "0");
        _add_attr(e, "score", score);
      } else if (type == "polygon" || type == "polyline") {
        // The type text doubles as the element name, "polygon" or "polyline".
        XmlElement& e = img.add(type);
        e.set("label", label);
        e.set("points", _pts_to_str(need(d, "points")));
        e.set("occluded", "0");
        _add_attr(e, "score", score);
      } else if (type == "keypoint") {
        XmlElement& e = img.add("points");
        e.set("label", label);
        // A keypoint becomes a points element holding a single pair: x 3 and y 4.5 give
        // "3.00,4.50".
        e.set("points", fixed2(num(need(d, "x"))) + "," + fixed2(num(need(d, "y"))));
        e.set("occluded", "0");
        _add_attr(e, "score", score);
      } else if (type == "tag") {
        XmlElement& e = img.add("tag");
        e.set("label", label);
        _add_attr(e, "score", score);
      }
    }
    // Called after the inner loop, so an image gets at most one line, carrying its total.
    warn_left_out(left_out, name, "CVAT XML");
  }
  return root;
}

std::string to_cvat(const ImagePreds& all_image_preds, const Dict& images_meta) {
  return pretty_xml(*build_cvat_tree(all_image_preds, images_meta));
}

}  // namespace orvane::exporter
