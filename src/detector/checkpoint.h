// Detector checkpoints: weight files (data only, through the weight-file
// codec) holding a top-level dict
//   date, version, epoch, best_fitness, model, ema, updates, optimizer,
//   train_args {imgsz, task, ...}, [train_metrics]
// where `model` and `ema` are model records
//   {class, yaml, names, stride, state_dict}
// that are rebuilt into networks on load.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/value.h"
#include "detector/model.h"

namespace orvane::detector {

// The model record of `model`; weights as 16-bit floats when `half`.
Value model_record(const DetectionModelImpl& model, bool half = false);
// Rebuilds a model record (float32 weights, CPU). `origin` names the source
// in messages. Throws RuntimeError for a record that is not one.
std::shared_ptr<DetectionModelImpl> model_from_record(const Value& record, const std::string& origin);

struct CheckpointParts {
  int64_t epoch = -1;
  Value best_fitness;                          // None or a float
  const DetectionModelImpl* model = nullptr;   // required
  const DetectionModelImpl* ema = nullptr;     // optional
  Value updates;                               // None or an int
  Value optimizer;                             // None or the optimizer state
  Dict train_args;                             // at least imgsz and task
  std::optional<Value> train_metrics;          // written only when set
  bool half = true;                            // store weights as float16
};

// The checkpoint dict, keys in the fixed order; `date` is the local time
// now, `version` this layer's version.
Value make_checkpoint(const CheckpointParts& parts);

// Writes a checkpoint dict; the file appears complete or not at all.
void save_checkpoint(const Value& checkpoint, const std::string& path);

struct LoadedCheckpoint {
  Value checkpoint;                           // the whole dict as read
  std::shared_ptr<DetectionModelImpl> model;  // ema when present, else model; float32
  Dict train_args;                            // empty when absent
};

// Reads and rebuilds a checkpoint. FileNotFoundError for a missing file;
// RuntimeError naming the file for anything that is not a detector
// checkpoint of this form (other weight files, pickled model objects,
// damaged files, weights that do not fit their description).
LoadedCheckpoint load_checkpoint(const std::string& path);

// True when `value` has the form of a detector checkpoint (a dict whose
// `model` is a model record). Other checkpoint readers use it to refuse
// detector files.
bool is_detector_checkpoint(const Value& value);

}  // namespace orvane::detector
