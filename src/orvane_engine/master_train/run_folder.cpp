// What a training run does to its run folder besides writing into it: it
// holds it alone, and empties the YOLO dataset exports it fills again,
// judged before it writes anything.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/output_guard.h"
#include "common/own_folders.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/orvane_data/coco_to_yolo.h"
#include "orvane_engine/orvane_data/split_annotations.h"

namespace orvane::master_train {

namespace {

// The heads that train from a YOLO dataset export, and the knob naming its
// folder; the polygon head exports only while it trains as a detector.
struct ExportingHead {
  const char* type;
  const char* folder_knob;
  bool only_as_detector;
};
constexpr ExportingHead kExports[] = {{"bbox", "YOLO_BBOX_DIR", false}, {"polygon", "YOLO_POLYGON_DIR", true}};

}  // namespace

Fd _hold_run_folder(const std::string& save_dir, const std::string& output) {
  // One run at a time in a run folder: a second would empty the dataset
  // export the first trains from and replace its heads before it bundles
  // them.
  std::optional<Fd> held = own_folders::hold_alone(save_dir);
  if (held) return std::move(*held);
  const std::string advice = output == "SAVE_DIR"         ? "set SAVE_DIR to another folder"
                             : output.starts_with("--") ? "pass another " + output
                                                        : "pass another " + output + "=";
  throw RuntimeError(own_folders::holder(save_dir) + " is writing into " + save_dir + "; wait for it to end, or " +
                     advice);
}

void _add_read_files(output_guard::Inputs& inputs, const files::ReadLog& read) {
  // The run's own files a reader walking a folder that holds the run folder
  // may open (the summary, the log, a head's sidecars): outputs of this
  // run, as _run_inputs passes them over.
  std::vector<paths::FileId> own_files, own_folders;
  for (const char* knob : {"MASTER_LOG"}) {
    if (auto key = paths::file_id(pytext::str(config::get(knob)))) own_files.push_back(*key);
  }
  if (auto key = paths::file_id(paths::join(pytext::str(config::get("SAVE_DIR")), "training_summary.json"))) {
    own_files.push_back(*key);
  }
  for (const Head& head : heads()) {
    if (auto key = paths::file_id(pytext::str(config::get(head.folder_knob)))) own_folders.push_back(*key);
  }
  // Whether a folder lies in a head's folder, each folder looked at once.
  std::unordered_map<std::string, bool> in_head_folder;
  const std::function<bool(const std::string&)> below_head = [&](const std::string& folder) {
    auto it = in_head_folder.find(folder);
    if (it != in_head_folder.end()) return it->second;
    const std::optional<paths::FileId> at = paths::file_id(folder);
    const std::string up = paths::dirname(folder);
    const bool below = (at && std::find(own_folders.begin(), own_folders.end(), *at) != own_folders.end()) ||
                       (up != folder && below_head(up));
    in_head_folder.emplace(folder, below);
    return below;
  };
  const auto own = [&](const files::ReadLog::Entry& file) {
    const paths::FileId key{static_cast<dev_t>(file.dev), static_cast<ino_t>(file.ino)};
    return std::find(own_files.begin(), own_files.end(), key) != own_files.end() ||
           (!own_folders.empty() && below_head(paths::dirname(paths::abspath(file.path))));
  };
  for (const files::ReadLog::Entry& file : read.entries()) {
    if (own(file)) continue;
    inputs.files.emplace(output_guard::FileKey{static_cast<dev_t>(file.dev), static_cast<ino_t>(file.ino)},
                         output_guard::Input{file.path, "a file of the dataset of this run"});
  }
}

std::vector<std::string> _planned_exports(const Images* images) {
  std::set<std::string> present;
  if (images != nullptr) present = data::count_annotation_types(*images).present;
  std::vector<std::string> out;
  for (const ExportingHead& e : kExports) {
    const Head* head = find_head(e.type);
    if (head == nullptr || !config::get_bool(head->switch_knob)) continue;
    if (images != nullptr && !present.count(e.type)) continue;
    if (e.only_as_detector && config::use_polygon_seg()) continue;
    out.push_back(pytext::str(config::get(e.folder_knob)));
  }
  return out;
}

void _refuse_planned_removals(const output_guard::Inputs& inputs, const Images* images) {
  // Judged as the export will empty them: from the run folder, never
  // through a link.
  const std::string save_dir = pytext::str(config::get("SAVE_DIR"));
  for (const std::string& dir : _planned_exports(images)) {
    const auto [from, rels] = own_folders::reached_from(save_dir, dir, data::kYoloEmptied);
    own_folders::refuse_emptying(from, rels, inputs);
    output_guard::refuse_output(inputs, paths::join(dir, "dataset.yaml"));
  }
}

}  // namespace orvane::master_train
