// The bounding-box head: a YOLO detector trained through the detector layer.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "orvane_engine/orvane_data/records.h"

namespace orvane::orvane_bb {

// Writes the head's YOLO dataset, obtains the initial model (warm start or
// stock), trains it with the store's settings, sends EPOCH events and returns
// the path of "<BBOX_SAVE_DIR>/train/weights/best.pt". Any failure throws.
std::string train(const std::vector<data::ImageRecord>& images, const LogFn& log_fn = {});

}  // namespace orvane::orvane_bb
