// The five annotation types, the queries over image records built on them,
// and the CVAT for images 1.1 XML reader: together the module
// split_annotations, under its established name.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvane_engine/orvane_data/records.h"

namespace orvane::data {

inline const std::string BBOX_TYPE = "bbox";
inline const std::string POLYGON_TYPE = "polygon";
inline const std::string KEYPOINT_TYPE = "keypoint";
inline const std::string POLYLINE_TYPE = "polyline";
inline const std::string TAG_TYPE = "tag";
// The canonical training order.
extern const std::vector<std::string> ALL_TYPES;

// Type -> count of entries, in the record's list order ("bbox", "polygon",
// "polyline", "keypoint", "tag"); empty for an empty image list.
using TypeCounts = std::vector<std::pair<std::string, int64_t>>;

struct TypeCount {
  std::set<std::string> present;  // types with a count above 0
  TypeCounts counts;
  // The count of `type`, or 0 when it is not in `counts`.
  int64_t count(const std::string& type) const;
};

TypeCount count_annotation_types(const std::vector<ImageRecord>& images);

// The sorted distinct labels of one type's entries. KeyError for a type
// outside the five (also for an empty image list).
std::vector<std::string> get_labels_for_type(const std::vector<ImageRecord>& images, const std::string& ann_type);

// Positions of the records holding at least one entry of the type, in order.
// KeyError for a type outside the five.
std::vector<size_t> filter_images_by_type(const std::vector<ImageRecord>& images, const std::string& ann_type);

// The positions of `points` sorted by their angle around the vertices' mean
// (single precision, as the array code computes it), ties by (x, y).
std::vector<size_t> _fix_polygon_winding_order(const std::vector<Point>& points);
std::vector<Point> _fix_polygon_winding(const std::vector<Point>& points);

// "x1,y1;x2,y2;...": pairs that do not parse are skipped (and counted in
// `unreadable` when given; empty pieces are not). Never throws.
std::vector<Point> _parse_points(std::string_view points_str, size_t* unreadable = nullptr);

// Reads a CVAT for images XML file: (images, labels). The labels also hold
// those of shapes dropped for too few points. FileNotFoundError (etc.) for a
// file that cannot be read, ValueError for malformed XML or a width, height
// or box coordinate that does not convert.
//
// With `skipped`, what the file holds that is not trained from is counted
// there, one reason per kind: boxes with a rotation (read unrotated, as the
// numbers stand), shapes of the kinds not read (ellipses, masks, cuboids,
// skeletons, other elements of an image), polygons and polylines of too few
// points, point groups without a point, and video tracks.
CanonicalDataset parse_cvat_xml(const std::string& xml_path, SkipCounter* skipped = nullptr);

// count_annotation_types over the images of a CVAT XML file.
TypeCount detect_annotation_types(const std::string& xml_path);

}  // namespace orvane::data
