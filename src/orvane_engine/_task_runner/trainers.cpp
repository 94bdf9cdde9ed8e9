// The real trainers and warm-start records, installed as the training run's
// services (see trainers.h). Which entry trains which head is the head table
// in master_train/heads.h.
#include "orvane_engine/_task_runner/trainers.h"

#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/orvane_bb/train_bbox.h"
#include "orvane_engine/orvane_keypoint/train_keypoint_seg.h"
#include "orvane_engine/orvane_polygon/train_polygon.h"
#include "orvane_engine/orvane_polygon_seg/train_polygon_seg.h"
#include "orvane_engine/orvane_polyline/train_polyline_seg.h"
#include "orvane_engine/orvane_tag/train_tag.h"
#include "orvane_engine/warm_start/warm_start.h"

namespace orvane::task_runner {

// Builds the whole table locally and hands it over in one call at the end. It must run before a
// head is dispatched, since _dispatch looks its trainer up in the installed services.
void install_trainers() {
  using master_train::Classes;
  using master_train::Images;
  master_train::Services s;
  // The lambdas capture nothing, so they stay valid after this function returns. Trainers without
  // a Classes parameter get no label list from the run; _dispatch gathers labels only for
  // segmentation routes.
  s.bbox = [](const Images& images, const LogFn& log) { return orvane_bb::train(images, log); };
  s.polygon_yolo = [](const Images& images, const LogFn& log) { return orvane_polygon::train(images, log); };
  s.polygon_seg = [](const Images& images, const LogFn& log, const Classes& c) {
    return orvane_polygon_seg::train(images, log, c);
  };
  s.keypoint = [](const Images& images, const LogFn& log, const Classes& c) {
    return orvane_keypoint::train(images, log, c);
  };
  s.polyline = [](const Images& images, const LogFn& log, const Classes& c) {
    return orvane_polyline::train(images, log, c);
  };
  s.tag = [](const Images& images, const LogFn& log) { return orvane_tag::train(images, log); };
  // The warm-start entries match their slots' signatures and are stored directly, without a
  // lambda.
  s.heads_in = &warm_start::heads_in;
  s.clear_record = &warm_start::clear_record;
  s.summarize = &warm_start::summarize;
  master_train::install_services(std::move(s));
}

}  // namespace orvane::task_runner
