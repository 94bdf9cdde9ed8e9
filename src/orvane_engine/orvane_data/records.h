// The canonical dataset every reader produces and every trainer consumes.
// Field names are those of the records' file and Python forms.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvane::data {

// One (x, y) vertex in pixels of the full-size image.
using Point = std::pair<double, double>;

struct BoxEntry {
  std::string label;
  double xtl = 0, ytl = 0, xbr = 0, ybr = 0;
};

struct PolygonEntry {
  std::string label;
  std::vector<Point> points;  // at least 3
};

struct PolylineEntry {
  std::string label;
  std::vector<Point> points;  // at least 2
};

struct KeypointEntry {
  std::string label;
  double x = 0, y = 0;
};

struct TagEntry {
  std::string label;
};

struct ImageRecord {
  std::string id;
  std::string name;  // relative to the image folder, or absolute
  int64_t width = 0;   // 0 when unknown
  int64_t height = 0;
  std::vector<BoxEntry> bboxes;
  std::vector<PolygonEntry> polygons;
  std::vector<PolylineEntry> polylines;
  std::vector<KeypointEntry> keypoints;
  std::vector<TagEntry> tags;
};

// (images in load order, sorted distinct labels)
struct CanonicalDataset {
  std::vector<ImageRecord> images;
  std::vector<std::string> labels;
};

}  // namespace orvane::data
