// Annotation files of one prediction call: CVAT XML 1.1 (pretty-printed, a
// `score` attribute on every shape) and a COCO record (every detection type,
// with the extra keys `score` and `shape_type`).
//
// Both read only their arguments: `all_image_preds` is the ordered mapping
// image name -> detection records (host mappings, see
// postprocess/detection.h), `images_meta` maps image name -> {width, height}
// (0 for a missing name or key). Neither writes a file.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/value.h"
#include "common/xml_writer.h"

namespace orvane::exporter {

// Image name -> its detection records, in input order.
using ImagePreds = std::vector<std::pair<std::string, std::vector<Value>>>;

// An XML element that keeps the order of its attributes and children.
using XmlElement = xmltree::Element;

// The pretty-printed document: `<?xml version="1.0" ?>`, two blanks per
// level, text-only elements on one line, childless ones as `<tag/>`, every
// line ending in "\n"; texts escaped by common/xml_escape.h, so the document
// stays well-formed whatever the names hold.
std::string pretty_xml(const XmlElement& root);

// x and y with exactly two decimals, joined by ","; points joined by ";".
std::string _pts_to_str(const Value& points);
// Appends <attribute name="..."> with `value` as its text.
void _add_attr(XmlElement& parent, const std::string& name, const std::string& value);
// Fixed-point with two decimals, correctly rounded, no exponent, "-0.00" kept.
std::string fixed2(double x);
// str(round(score, 4)) of a score given as any real number.
std::string score_text(const Value& score);

// False when the score or a coordinate of the detection's type is NaN or
// infinite: such a detection is left out of both exports, which never write
// a NaN or Infinity token. Reads the keys the exports read (KeyError alike).
bool finite_numbers(const Value& det, const std::string& type);
// The warning line for `count` detections of image `name` left out of `what`.
void warn_left_out(size_t count, const std::string& name, const char* what);

// Image names and labels that XML cannot carry whole are written with U+FFFD
// in place of the characters it forbids, with a warning naming each.
std::unique_ptr<XmlElement> build_cvat_tree(const ImagePreds& all_image_preds, const Dict& images_meta);
std::string to_cvat(const ImagePreds& all_image_preds, const Dict& images_meta);

// The COCO record: info, categories, images, annotations. A label missing
// from `class_names` gets a category of its own, appended after the classes.
Value to_coco(const ImagePreds& all_image_preds, const Dict& images_meta,
              const std::vector<std::string>& class_names);
// The record as the file holds it: indent 2, non-ASCII as is, shortest
// floats, no final line break.
std::string coco_json_text(const Value& record);

}  // namespace orvane::exporter
