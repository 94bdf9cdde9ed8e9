#include "orvane_engine/_task_runner/task_runner.h"

#include <cstdio>

#include "common/errors.h"
#include "common/json.h"
#include "common/output.h"
#include "common/output_guard.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace orvane::task_runner {

namespace {

// Each line reaches the parent the moment it is written.
void flushing_log(const std::string& line) {
  print_out(line);
  std::fflush(stdout);
}

// The parent's snapshot, read as the host's json.load reads it (NaN and the
// infinities included): a JSON object of knob name to value.
config::Overrides read_snapshot(const std::string& path) {
  Value doc = json::load_file(path);
  const Dict* d = doc.get_if<Dict>();
  if (d == nullptr) throw TypeError("config snapshot must be a JSON object");
  config::Overrides out;
  for (const auto& [key, value] : d->items) out.emplace_back(pytext::str(key), value);
  return out;
}

}  // namespace

std::optional<std::string> _dispatch(const std::string& task, const master_train::Images& images) {
  config::ensure_initialised();
  const master_train::Head* head = master_train::find_head(task);
  if (head == nullptr) throw ValueError("unknown task: " + pytext::repr_str(task));
  const master_train::Route& route = head->current_route();
  master_train::TrainFn trainer = master_train::installed_trainer(*head, route, master_train::services());
  master_train::Classes classes;
  if (route.kind == master_train::Route::Segmentation) classes = data::get_labels_for_type(images, task);
  return trainer(images, flushing_log, classes);
}

namespace {

int train_one_head(const std::vector<std::string>& argv) {
  const std::string& task = argv[0];
  const std::string& cfg_path = argv[1];
  config::ensure_initialised();
  config::Overrides snap = read_snapshot(cfg_path);
  // The parent's unpacked base bundle: the one knob an override may not name,
  // so it is set directly from the parent's own snapshot. Beside the knobs,
  // the inputs of the parent's run.
  std::optional<output_guard::Inputs> run_inputs;
  for (auto it = snap.begin(); it != snap.end();) {
    if (it->first == "_BASE_BUNDLE_DIR") {
      config::set(it->first, it->second);
    } else if (it->first == master_train::kRunInputsEntry) {
      run_inputs = output_guard::from_value(it->second);
    } else {
      ++it;
      continue;
    }
    it = snap.erase(it);
  }
  try {
    // Keys that name no knob are reported on standard error and ignored.
    config::apply_overrides(std::nullopt, std::nullopt, std::nullopt, snap);
  } catch (const std::exception&) {
    for (const auto& [key, value] : snap) {
      if (config::is_knob(key)) {
        config::set(key, value);
      } else {
        print_err("WARNING: config snapshot entry " + pytext::repr_str(key) + " is no orvane setting - ignored.");
      }
    }
  }
  config::set("NUM_WORKERS", Value(int64_t{0}));
  try {
    master_train::_set_seed(config::get_int("RANDOM_SEED"));
  } catch (const std::exception&) {
    // the run goes on unseeded
  }
  std::string fmt = pytext::str(config::get("DATASET_FORMAT"));
  std::string path = pytext::str(config::get("DATASET_PATH"));
  if (fmt.empty()) fmt = data::detect_format(path);
  data::CanonicalDataset ds = data::load_dataset(path, pytext::str(config::get("IMG_DIR")), fmt, flushing_log);
  // The trainer's files never replace an input of the run: those the parent
  // handed over (its base bundle and keys among them); a snapshot without
  // them (a child started by hand) gets those the settings name.
  if (!run_inputs) {
    run_inputs = master_train::_run_inputs(master_train::RunArgs{});
    master_train::_add_dataset_images(*run_inputs, ds.images);
  }
  const output_guard::ActiveInputs active(*run_inputs);
  std::optional<std::string> result;
  try {
    result = _dispatch(task, ds.images);
  } catch (const output_guard::OutputIsInput& e) {
    flushing_log(master_train::kRefusalLine + std::string(e.what()));
    return 1;
  }
  flushing_log(std::string(RESULT_SENTINEL) + " " + (result ? *result : std::string("None")));
  return 0;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  if (argv.size() < 2) throw IndexError("list index out of range");
  try {
    return train_one_head(argv);
  } catch (const std::exception& e) {
    // The cause, as the run in one process would name it, for the parent
    // to report as this head's failure; the error then ends the child as
    // any error does (its line on standard error, status 1).
    flushing_log(master_train::kFailureLine + json::dumps(Value(master_train::error_message(e))));
    throw;
  }
}

}  // namespace orvane::task_runner
