/*
 * Trains the bounding-box head by handing its fixed description to the shared YOLO head routine.
 */
#include "orvane_engine/orvane_bb/train_bbox.h"

#include "orvane_engine/orvane_bb/yolo_head.h"

namespace orvane::orvane_bb {

std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn) {
  return train_yolo_head(bbox_head(), images, log_fn);
}

}  // namespace orvane::orvane_bb
