/*
 * Builds prediction records and turns them into host mappings. Each builder sets the type string
 * and the fields that go with it, leaving the others at their defaults. That string then decides
 * which keys detection_keys lists, and detection_to_value walks the list to fill the mapping, so
 * key order is settled in one place. A new field needs both a key in the list and a branch in the
 * conversion.
 */
#include "orvane_infer/postprocess/detection.h"

#include <utility>

namespace orvane::postprocess {

Detection box_detection(const std::array<double, 4>& box, double score, std::string label) {
  Detection d;
  d.type = "bbox";
  d.box = box;
  d.score = score;
  d.label = std::move(label);
  return d;
}

Detection polygon_detection(std::vector<Point2> points, double score, std::string label) {
  Detection d;
  d.type = "polygon";
  d.points = std::move(points);
  d.score = score;
  d.label = std::move(label);
  return d;
}

Detection seg_polygon_detection(std::vector<Point2> points, double score, std::string label,
                                double diag_area_pct, int64_t diag_n_vertices) {
  // Starts from the plain polygon, so the two kinds share a type and differ only in whether the
  // optional values are set.
  Detection d = polygon_detection(std::move(points), score, std::move(label));
  d.diag_area_pct = diag_area_pct;
  d.diag_n_vertices = diag_n_vertices;
  return d;
}

Detection keypoint_detection(double x, double y, double score, std::string label) {
  Detection d;
  d.type = "keypoint";
  d.x = x;
  d.y = y;
  d.score = score;
  d.label = std::move(label);
  return d;
}

Detection polyline_detection(std::vector<Point2> points, double score, std::string label) {
  Detection d;
  d.type = "polyline";
  d.points = std::move(points);
  d.score = score;
  d.label = std::move(label);
  return d;
}

Detection tag_detection(std::string label, double score) {
  Detection d;
  d.type = "tag";
  d.label = std::move(label);
  d.score = score;
  return d;
}

std::string detector_label(const std::vector<std::string>& names, int64_t class_id) {
  // The sign is tested before indexing, so a negative id also gets a made-up label: -1 becomes
  // "class_-1".
  if (class_id >= 0 && class_id < static_cast<int64_t>(names.size())) return names[class_id];
  return "class_" + std::to_string(class_id);
}

std::vector<std::string> detection_keys(const Detection& d) {
  if (d.type == "bbox") return {"type", "box", "score", "label"};
  if (d.type == "keypoint") return {"type", "x", "y", "score", "label"};
  if (d.type == "tag") return {"type", "label", "score"};
  // Polygons and polylines share this base list; a type string not matched above lands here too.
  std::vector<std::string> keys{"type", "points", "score", "label"};
  if (d.type == "polygon") {
    // Each diagnostic key is listed only when its value is set, so a detector polygon shows
    // neither.
    if (d.diag_area_pct) keys.push_back("_diag_area_pct");
    if (d.diag_n_vertices) keys.push_back("_diag_n_vertices");
  }
  return keys;
}

Value detection_to_value(const Detection& d) {
  Dict out;
  for (const std::string& key : detection_keys(d)) {
    Value v;
    if (key == "type") {
      v = d.type;
    } else if (key == "box") {
      // The outer braces build the List and the inner ones its items, giving one list of four
      // numbers.
      v = List{{d.box[0], d.box[1], d.box[2], d.box[3]}};
    } else if (key == "points") {
      List pts;
      pts.items.reserve(d.points.size());
      for (const Point2& p : d.points) pts.items.emplace_back(Tuple{{p.x, p.y}});
      v = std::move(pts);
    } else if (key == "x") {
      v = d.x;
    } else if (key == "y") {
      v = d.y;
    } else if (key == "score") {
      v = d.score;
    } else if (key == "label") {
      v = d.label;
    } else if (key == "_diag_area_pct") {
      // The optional can be dereferenced without a test because detection_keys lists this key only
      // when it holds a value; the vertex count below relies on the same rule.
      v = *d.diag_area_pct;
    } else if (key == "_diag_n_vertices") {
      v = *d.diag_n_vertices;
    }
    out.items.emplace_back(Value(key), std::move(v));
  }
  return out;
}

}  // namespace orvane::postprocess
