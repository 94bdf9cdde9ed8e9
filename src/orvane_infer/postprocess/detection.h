// Detection records: one prediction of one head for one image. Every decoder
// returns a list of them, the inference model adds its detector heads' ones,
// and drawing and the exporters read nothing else.
//
// A record is a host mapping with fixed keys in a fixed order (the order is
// visible to the host):
//   box                 type "bbox", box, score, label
//   segmented polygon   type "polygon", points, score, label, _diag_area_pct, _diag_n_vertices
//   detector polygon    type "polygon", points, score, label
//   keypoint            type "keypoint", x, y, score, label
//   polyline            type "polyline", points, score, label
//   tag                 type "tag", label, score
// Coordinates are pixels of the full-size image, x the column, y the row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/value.h"

namespace orvane::postprocess {

struct Point2 {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point2&) const = default;
};

struct Detection {
  std::string type;             // "bbox", "polygon", "keypoint", "polyline" or "tag"
  std::vector<Point2> points;   // polygon (>= 3), polyline (>= 2), in order
  std::array<double, 4> box{};  // bbox: x1, y1, x2, y2
  double x = 0.0;               // keypoint
  double y = 0.0;               // keypoint
  double score = 0.0;
  std::string label;
  // Only the segmented polygon carries these; readers treat them as optional.
  std::optional<double> diag_area_pct;
  std::optional<int64_t> diag_n_vertices;
};

Detection box_detection(const std::array<double, 4>& box, double score, std::string label);
// A detector polygon (no diagnostic keys).
Detection polygon_detection(std::vector<Point2> points, double score, std::string label);
// A segmented polygon, with its two diagnostic values.
Detection seg_polygon_detection(std::vector<Point2> points, double score, std::string label,
                                double diag_area_pct, int64_t diag_n_vertices);
Detection keypoint_detection(double x, double y, double score, std::string label);
Detection polyline_detection(std::vector<Point2> points, double score, std::string label);
Detection tag_detection(std::string label, double score);

// The label of a detector class id: the name at `class_id` when it is below
// the number of names, else "class_" followed by the id.
std::string detector_label(const std::vector<std::string>& names, int64_t class_id);

// The record's keys, in the order the host sees them.
std::vector<std::string> detection_keys(const Detection& d);

// The record as a host mapping: points as a list of 2-tuples of floats, box
// as a list of four floats, keys in the order of detection_keys.
Value detection_to_value(const Detection& d);

}  // namespace orvane::postprocess
