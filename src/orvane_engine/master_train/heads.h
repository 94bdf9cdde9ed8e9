// The heads a training run can train, in training order: the one table that
// says, for each annotation type, which switch enables its head, which folder
// it trains into, how its block is titled and which trainer trains it. The
// run, the per-task child and the bindings all read it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane_engine/master_train/master_train.h"

namespace orvane::master_train {

// One trainer call for every head: the image records, the run log and the
// head's class list (empty for the detector and tag routes).
using TrainFn = std::function<std::optional<std::string>(const Images&, const LogFn&, const Classes&)>;

// One way of training a head.
struct Route {
  enum Kind {
    Detector,      // YOLO: fp32 retry, best-so-far salvage, no class list
    Segmentation,  // HRNet: the head's class list, logged before training
    Tagger,        // the image tagger
  };
  Kind kind;
  std::string title;         // the head block's title line
  std::string class_prefix;  // Segmentation: the class-list line's prefix
  // The trainer of this route in the installed table; empty when the table
  // holds none.
  TrainFn (*trainer)(const Services&);
};

struct Head {
  int number;               // the "[k/5]" of the run log, 1-based
  std::string type;         // annotation type: "bbox", "polygon", ...
  std::string name;         // "BBOX", ...: the disabled/skipped lines
  std::string switch_knob;  // "TRAIN_BBOX", ...
  std::string folder_knob;  // "BBOX_SAVE_DIR", ...
  Route route;
  std::optional<Route> seg_route;  // polygon: the route when polygons train as segmentation

  // The route for a given polygon choice, and the one the settings choose now.
  const Route& route_for(bool polygon_as_seg) const;
  const Route& current_route() const;  // reads POLYGON_USE_SEG when the head has two routes
};

// The trainer `table` holds for `route` of `head`; RuntimeError "trainer not
// available for the <type> head" when it holds none.
TrainFn installed_trainer(const Head& head, const Route& route, const Services& table);

// The five heads in training order.
const std::vector<Head>& heads();
// The head of an annotation type; nullptr for a type that is no head.
const Head* find_head(const std::string& type);

}  // namespace orvane::master_train
