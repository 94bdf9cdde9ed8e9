// Installs the real trainers and warm-start records as the training run's
// services when the engine core is loaded (tests of the run install fakes).
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/orvane_bb/train_bbox.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/orvane_polygon/train_polygon.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "orvane_engine/orvane_tag/train_tag.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::task_runner {
namespace {

master_train::Services real_services() {
  master_train::Services s;
  s.bbox = [](const master_train::Images& images, const LogFn& log) { return orvane_bb::train(images, log); };
  s.polygon_yolo = [](const master_train::Images& images, const LogFn& log) {
    return orvane_polygon::train(images, log);
  };
  s.polygon_seg = [](const master_train::Images& images, const LogFn& log, const master_train::Classes& c) {
    return orvane_polygon_seg::train(images, log, c);
  };
  s.keypoint = [](const master_train::Images& images, const LogFn& log, const master_train::Classes& c) {
    return orvane_keypoint::train(images, log, c);
  };
  s.polyline = [](const master_train::Images& images, const LogFn& log, const master_train::Classes& c) {
    return orvane_polyline::train(images, log, c);
  };
  s.tag = [](const master_train::Images& images, const LogFn& log) { return orvane_tag::train(images, log); };
  s.heads_in = &warm_start::heads_in;
  s.clear_record = &warm_start::clear_record;
  s.summarize = &warm_start::summarize;
  return s;
}

[[maybe_unused]] const bool kInstalled = [] {
  master_train::services() = real_services();
  return true;
}();

}  // namespace
}  // namespace orvane::task_runner
