// The training run: one call trains every planned head from one dataset into
// the run folder and packs the heads into one bundle file.
#pragma once

#include <optional>
#include <string>

#include "common/log.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::master_train {

inline constexpr const char* DEFAULT_BUNDLE_NAME = "orvane_model.pt";
inline constexpr const char* RESULT_SENTINEL = "__ORVANE_RESULT__";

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
};

// Runs a whole training; returns the path of the bundle file this run wrote,
// or nullopt when it wrote none.
std::optional<std::string> run(const RunArgs& args);

// The pipeline run as a program: run() with every setting from the store and
// the environment.
void main();

}  // namespace orvane::master_train
