/*
 * Describes the YOLO polygon head as one constant set of knob names and log texts, and trains it
 * by passing that set to the shared train_yolo_head.
 */
#include "orvane_engine/orvane_polygon/train_polygon.h"

#include "orvane_engine/orvane_bb/yolo_head.h"

namespace orvane::orvane_polygon {

namespace {

// Built on the first call and kept until the program ends, so the returned reference outlives the
// call.
const orvane_bb::YoloHead& polygon_head() {
  static const orvane_bb::YoloHead h{"polygon",
                                     "YOLO_POLYGON_MODEL_SIZE",
                                     "POLYGON_SAVE_DIR",
                                     "YOLO_POLYGON_DIR",
                                     "  POLYGON MODEL \u2014 ",
                                     "  Preparing YOLO polygon dataset...",
                                     "  Polygon training complete | Time: ",
                                     true};
  return h;
}

}  // namespace

std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn) {
  return orvane_bb::train_yolo_head(polygon_head(), images, log_fn);
}

}  // namespace orvane::orvane_polygon
