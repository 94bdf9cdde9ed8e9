// Warm starts from a base bundle: every head can start from the matching
// checkpoint of an earlier bundle (unpacked into the folder named by the knob
// _BASE_BUNDLE_DIR), with class outputs carried over by class name, and
// records the outcome in the head folder's "warm_start.json".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/log.h"
#include "common/value.h"
#include "orvane_infer/models/models.h"

namespace orvane::warm_start {

// The record's file name inside a head folder.
inline constexpr const char* RECORD_NAME = "warm_start.json";

// The base bundle's model for a head can't initialise this run's model. The
// message is the complete reason, recorded as it is.
class Incompatible : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "Incompatible"; }
};

// The unpacked base-bundle folder of the current run (knob _BASE_BUNDLE_DIR),
// or "" when the run has none.
std::string base_dir();

// The parsed "warm_start.json" of `save_dir`, or None when it cannot be read
// or is no valid UTF-8 JSON.
Value read_record(const std::string& save_dir);

// The heads whose model file exists under `root` at its run-layout place, in
// the training order bbox, polygon, keypoint, polyline, tag.
std::vector<std::string> heads_in(const std::string& root);

// Deletes "warm_start.json" in `save_dir`; any error is ignored.
void clear_record(const std::string& save_dir);

// One WarmStartRecord per head of `plan`, in plan order (see the record
// functions' comments in warm_start.cpp for the exact forms).
Dict summarize(const std::vector<std::string>& plan, const std::map<std::string, std::string>& head_dirs,
               bool active);

// The starting segmentation network for `classes` ("polygon", "keypoint" or
// "polyline" head), on the CPU: warm-started from the base bundle when one is
// in use and its checkpoint serves, else fresh. RuntimeError under
// BASE_BUNDLE_STRICT for a base head that cannot be used.
models::HRNetSegModel init_seg(const std::string& head, const std::string& backbone,
                               const std::vector<std::string>& classes, bool pretrained,
                               const std::string& save_dir, const LogFn& log_fn);

// The starting tag classifier with one output per tag name, on the CPU.
models::TagClassifier init_tag(const std::vector<std::string>& tag_names, bool pretrained,
                               const std::string& save_dir, const LogFn& log_fn);

// What a YOLO head's detector starts from: the path of an initial checkpoint
// written under the base folder's "_warm_start" (base model rebuilt for
// `label_names`, weights carried over), or `default_model` unchanged.
// `knob` names the model-size knob in messages.
std::string init_yolo(const std::string& head, const std::vector<std::string>& label_names,
                      const std::string& default_model, const std::string& knob, const std::string& save_dir,
                      const LogFn& log_fn);

}  // namespace orvane::warm_start
