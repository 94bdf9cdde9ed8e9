// The engine's front door: `Orvane` trains through the training run and
// predicts through the inference model, and `_build_overrides` merges the
// shortcut arguments of a training call (epochs, batch, imgsz, ...) into the
// configuration overrides, explicit keys winning.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_infer/model/model.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::api {

// The keys each fan-out shortcut reaches, in the order the notes name them.
inline constexpr std::array<const char*, 5> kEpochKeys = {"YOLO_EPOCHS", "POLY_SEG_EPOCHS", "KP_SEG_EPOCHS",
                                                          "POLYGON_SEG_EPOCHS", "TAG_EPOCHS"};
inline constexpr std::array<const char*, 2> kBatchKeys = {"YOLO_BATCH_SIZE", "TAG_BATCH_SIZE"};
// Never set by `batch` (the HRNet heads run out of memory at YOLO batch
// sizes); read for the batch note.
inline constexpr std::array<const char*, 3> kSegBatchKeys = {"POLY_SEG_BATCH_SIZE", "KP_SEG_BATCH_SIZE",
                                                             "POLYGON_SEG_BATCH_SIZE"};
inline constexpr std::array<const char*, 4> kImgszKeys = {"INPUT_SIZE", "POLYGON_SEG_INPUT_SIZE",
                                                           "POLY_SEG_INPUT_SIZE", "KP_SEG_INPUT_SIZE"};
inline constexpr std::array<const char*, 5> kAllTasks = {"bbox", "polygon", "keypoint", "polyline", "tag"};

// The heads a `tasks` value names, as the command line's --tasks text and
// Orvane.train's tasks= (text, list or tuple) give them: each name without
// the blanks around it and in lower case ("Tag " is tag), in the caller's
// order. An empty name (a trailing comma) is left out when another name is
// given. ValueError naming every unknown name and the known ones, so that a
// typo is refused before anything runs; an empty list stays empty (no head).
std::vector<std::string> task_names(const std::vector<std::string>& names);
// The comma-separated text form: empty text gives no list at all (every head
// the configuration allows); otherwise task_names() of its parts.
std::optional<std::vector<std::string>> tasks_from_text(std::string_view text);

// The keyword names of Orvane.train and of the training run, as the host's
// "got multiple values" errors name their functions.
inline constexpr std::array<const char*, 17> kTrainKeywords = {
    "dataset",  "images", "output",   "epochs",   "batch",      "imgsz",       "amp",
    "device",   "format", "tasks",    "log",      "sign_key",   "model_name",  "model_id",
    "base_bundle", "base_verify_key", "base_require_signature"};
// save_dir is not among them: the SAVE_DIR knob, in any spelling, names the
// run folder as `output` does (the run reads it).
inline constexpr std::array<const char*, 9> kRunKeywords = {
    "dataset",  "images",   "log_fn",          "sign_key",
    "model_name", "model_id", "base_bundle", "base_verify_key", "base_require_signature"};
inline constexpr const char* kTrainName = "orvane_engine.api.Orvane.train";
inline constexpr const char* kRunName = "orvane_engine.master_train.run";

// The seven shortcuts; a None value means "not given" (any other value,
// 0, False and "" included, is applied).
struct Shortcuts {
  Value epochs;
  Value batch;
  Value imgsz;
  Value amp;
  Value device;
  Value fmt;
  std::optional<std::vector<std::string>> tasks;
};

// The shortcuts in the kinds of the keys they fill (epochs, batch and imgsz
// whole numbers within the limits of every key they reach, amp a flag,
// device and format texts); ValueError "<prefix><shortcut> must be ...,
// got ..." ("--imgsz", "imgsz") for one no head could train with.
Shortcuts typed_shortcuts(const Shortcuts& shortcuts, std::string_view prefix = "");

// The override mapping of a training call: the caller's entries as written,
// then the shortcut entries (upper-case keys) for every key the caller did
// not set; an entry whose value is None sets nothing (the shortcut and the
// default apply). Initialises the configuration store. Values are read
// converted: each shortcut (typed_shortcuts) and each explicit value of a
// knob, named "<channel> <key>" when refused (ValueError, before any NOTE),
// so that the NOTE lines show the values the heads will train with. The
// NOTE lines go to standard error, or into `notes` when given.
config::Overrides _build_overrides(const Shortcuts& shortcuts, const config::Overrides& overrides,
                                   std::vector<std::string>* notes = nullptr, std::string_view channel = "keyword");

// Every argument of Orvane.train.
struct TrainArgs {
  std::optional<std::string> dataset;
  std::optional<std::string> images;
  std::optional<std::string> output;  // the run folder; none keeps SAVE_DIR
  Shortcuts shortcuts;
  // How a refusal names a shortcut: "" for a keyword ("epochs"), "--" for
  // the command line's option ("--epochs"); and an explicit key: "keyword"
  // ("keyword tag_lr") or "--set" ("--set TAG_LR").
  std::string shortcut_prefix;
  std::string overrides_channel = "keyword";
  LogFn log;  // empty: the run prints its lines and writes the master log
  std::optional<signing::KeyArg> sign_key;
  Value model_name;
  Value model_id;
  std::optional<std::string> base_bundle;
  std::optional<signing::KeyArg> base_verify_key;
  bool base_require_signature = false;
  config::Overrides overrides;  // further configuration keys, any case
  // False for a caller that passes no `log` keyword (the command line): an
  // override named "log" is then an ordinary configuration key.
  bool log_keyword = true;
  master_train::RunReport* report = nullptr;  // handed to the run
};

// The training call without the instance: refuses an override key that is
// one of train's own keywords (TypeError, before anything runs), converts
// the shortcuts (typed_shortcuts, named with `shortcut_prefix`), merges
// them, refuses a merged key that is one of the run's keywords (log_fn:
// TypeError), converts every value the run will apply
// (config::checked_overrides), and only then writes the NOTE lines and runs
// the training. A SAVE_DIR key goes to the run, which reads it as the run
// folder. Returns the bundle path, or nullopt when the run wrote none.
std::optional<std::string> train(const TrainArgs& args);

// Trains and predicts. Construction loads nothing; the inference model is
// built on first use from `model_source` and dropped by every train() that
// returns.
class Orvane {
 public:
  // `options` are OrvaneModel's options besides source and device.
  explicit Orvane(std::optional<std::string> model = std::nullopt, std::optional<std::string> device = std::nullopt,
                  model::ModelOptions options = {});
  ~Orvane();
  Orvane(const Orvane&) = delete;
  Orvane& operator=(const Orvane&) = delete;

  // api::train(); on return the instance holds the new source (or none) and
  // no model. A train that throws leaves the instance as it was.
  std::optional<std::string> train(const TrainArgs& args);
  // RuntimeError "No model loaded — ..." without a source.
  model::Results predict(const model::Source& source, const model::Overrides& overrides = {});
  std::vector<std::string> tasks();
  model::OrvaneModel& _ensure_model();
  bool has_model() const { return m_ != nullptr; }

  std::optional<std::string> model_source;
  std::optional<std::string> device;

 private:
  model::ModelOptions infer_options_;
  std::unique_ptr<model::OrvaneModel> m_;
};

// "No model loaded — pass a model path to Orvane(...) or call .train(...) first."
extern const char* const kNoModel;

namespace detail {
using RunFn = std::function<std::optional<std::string>(const master_train::RunArgs&)>;
// Replaces the training run that train() calls (tests observe the call);
// an empty function restores master_train::run. Returns the previous one.
RunFn set_run(RunFn fn);
}  // namespace detail

}  // namespace orvane::api
