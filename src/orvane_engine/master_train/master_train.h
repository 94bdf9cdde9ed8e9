// The training run: one call trains every planned head from one dataset into
// the run folder and packs the heads into one bundle file.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/orvane_data/records.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::master_train {

inline constexpr const char* DEFAULT_BUNDLE_NAME = "orvane_model.pt";
inline constexpr const char* RESULT_SENTINEL = "__ORVANE_RESULT__";

// What a run reports beside its bundle path, so that a caller can tell a
// dataset with nothing to train from a run whose planned heads all failed.
struct RunReport {
  std::vector<std::string> plan;                               // planned heads; empty: nothing trainable
  std::vector<std::pair<std::string, std::string>> failures;  // head -> message, in training order
  std::optional<std::string> bundle_error;                     // "<Kind>: <message>" of the bundle step
  // When the run planned no head: one line saying why ("No model produced:
  // ..."), naming the dataset and its format, or the heads switched on.
  std::optional<std::string> no_head;
};

// How the run's refusals name the arguments a caller gave it: the run
// folder's is also the one a refusal advises for choosing another folder.
struct ArgNames {
  std::string sign_key = "sign_key";
  std::string output = "save_dir";
  // Orvane.train's keywords, the command line's options, and the
  // environment of the pipeline run as a program.
  static ArgNames keywords() { return {"sign_key", "output"}; }
  static ArgNames command_line() { return {"--sign-key", "--output"}; }
  static ArgNames environment() { return {"sign_key", "SAVE_DIR"}; }
};

struct RunArgs {
  std::optional<std::string> dataset;      // becomes DATASET_PATH when given
  std::optional<std::string> images;       // becomes IMG_DIR when given
  std::optional<std::string> save_dir;     // becomes SAVE_DIR (and derived paths) when given
  LogFn log_fn;                            // empty: print and write the master log
  std::optional<signing::KeyArg> sign_key;
  Value model_name;                        // None when absent
  Value model_id;                          // None when absent
  std::optional<std::string> base_bundle;
  std::optional<signing::KeyArg> base_verify_key;
  bool base_require_signature = false;
  config::Overrides overrides;             // knob (any case) -> value; None values skipped
  RunReport* report = nullptr;             // filled by the run when given
  // Where the values came from, for the refusals: an override entry is
  // "<channel> <key>" ("keyword tag_lr", "--set TAG_LR") unless `filled_by`
  // names the shortcut that filled its knob ("--format", "epochs").
  std::string channel = "keyword";
  std::map<std::string, std::string> filled_by;  // knob -> shortcut
  ArgNames names;
};

// The refusal of a training that planned heads and wrote no bundle, or
// planned none: its first line says no model was produced and why, then one
// line per failed head ("  tag: <its error>") and the bundle step's error.
// Every program that trains ends with it (inline: the command line's tests
// link no run).
inline std::string no_model_message(const RunReport& report) {
  if (report.plan.empty()) return report.no_head.value_or("No model produced: the run planned no head.");
  std::string message = "No model produced: the training run failed.";
  for (const auto& [head, why] : report.failures) message += "\n  " + head + ": " + why;
  if (report.bundle_error) message += "\n  bundle: " + *report.bundle_error;
  if (report.failures.empty() && !report.bundle_error) message += "\n  no planned head produced a checkpoint";
  return message;
}

// Runs a whole training; returns the path of the bundle file this run wrote,
// or nullopt when it wrote none.
std::optional<std::string> run(const RunArgs& args);

// The pipeline run as a program: run() with every setting from the store and
// the environment, filling `report` when given; the bundle path or nullopt.
std::optional<std::string> main(RunReport* report = nullptr);

// ---- the services a run calls: trainers and warm-start records ----

using Images = std::vector<data::ImageRecord>;
using Classes = std::vector<std::string>;

// One entry per trainer and warm-start service. Programs install the real
// ones at start; tests install fakes (a trainer that throws, a YOLO head
// failing under AMP, ...). An empty entry fails its head with "trainer not
// available". Which entry trains which head is the table in heads.h.
struct Services {
  std::function<std::string(const Images&, const LogFn&)> bbox;
  std::function<std::string(const Images&, const LogFn&)> polygon_yolo;
  std::function<std::string(const Images&, const LogFn&, const Classes&)> polygon_seg;
  std::function<std::string(const Images&, const LogFn&, const Classes&)> keypoint;
  std::function<std::string(const Images&, const LogFn&, const Classes&)> polyline;
  std::function<std::optional<std::string>(const Images&, const LogFn&)> tag;
  std::function<std::vector<std::string>(const std::string&)> heads_in;
  std::function<void(const std::string&)> clear_record;
  std::function<Dict(const std::vector<std::string>&, const std::map<std::string, std::string>&, bool)> summarize;
};

// Installs the trainers and warm-start records that runs in this process
// call. Each program does it once where it starts (see
// _task_runner/trainers.h); until then every head fails with "trainer not
// available".
void install_services(Services table);

// ---- the run log and its state ----

// The run log: to the run's log callable when it has one, else printed on
// standard output and, while the master log is open, appended to it.
void log(const std::string& msg = "");

// ---- input paths and error texts ----

// Logs one "  ERROR: " line per missing input, then FileNotFoundError.
void validate_paths();

// An error's text as the run reports it: a torch error without the C++
// frames its what() appends.
std::string error_message(const std::exception& e);

}  // namespace orvane::master_train
