// The run-folder layout of a trained model: where each head keeps its best
// checkpoint and class sidecar, relative to the run folder. A bundle's keys
// reproduce these paths, so a run folder and an unpacked bundle look alike.
#pragma once

namespace orvane::model {

// The five head folders inside a run folder.
inline constexpr const char* BBOX_DIR = "orvane_bb";
inline constexpr const char* POLYGON_DIR = "orvane_polygon";
inline constexpr const char* KEYPOINT_DIR = "orvane_keypoint";
inline constexpr const char* POLYLINE_DIR = "orvane_polyline";
inline constexpr const char* TAG_DIR = "orvane_tag";

// Best checkpoints and sidecars, parts joined with "/" (the host's
// _BBOX_REL, _POLYGON_YOLO_REL, ... of the model module).
inline constexpr const char* kBboxRel = "orvane_bb/train/weights/best.pt";
inline constexpr const char* kPolygonYoloRel = "orvane_polygon/train/weights/best.pt";
inline constexpr const char* kPolygonSegRel = "orvane_polygon/best_polygon_seg.pt";
inline constexpr const char* kKeypointSegRel = "orvane_keypoint/best_seg.pt";
inline constexpr const char* kPolylineSegRel = "orvane_polyline/best_seg.pt";
inline constexpr const char* kTagRel = "orvane_tag/best.pt";
inline constexpr const char* kTagNamesRel = "orvane_tag/tag_names.json";

// Class sidecars a trainer writes beside its checkpoint.
inline constexpr const char* POLYGON_CLASSES_NAME = "polygon_classes.json";
inline constexpr const char* KP_CLASSES_NAME = "kp_classes.json";
inline constexpr const char* POLYLINE_CLASSES_NAME = "polyline_classes.json";
inline constexpr const char* TAG_NAMES_NAME = "tag_names.json";

}  // namespace orvane::model
