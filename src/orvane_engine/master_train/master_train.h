// The training run: one call trains every planned head from one dataset into
// the run folder and packs the heads into one bundle file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/utf8.h"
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
};

// Runs a whole training; returns the path of the bundle file this run wrote,
// or nullopt when it wrote none.
std::optional<std::string> run(const RunArgs& args);

// The pipeline run as a program: run() with every setting from the store and
// the environment.
void main();

// ---- the services a run calls: trainers and warm-start records ----

using Images = std::vector<data::ImageRecord>;
using Classes = std::vector<std::string>;

// One entry per trainer and warm-start service. The engine core installs the
// real ones when it is loaded; tests install fakes (a trainer that throws, a
// YOLO head failing under AMP, ...). An empty entry fails its head with
// "trainer not available".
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

// The process-wide table (starts empty; see Services).
Services& services();
// Replaces the whole table; returns the previous one.
Services set_services(Services table);

// ---- the run log and its state ----

// The run log: to the run's log callable when it has one, else printed on
// standard output and, while the master log is open, appended to it.
void log(const std::string& msg = "");

// ---- bundle naming and the base-bundle guard ----

// The bundle file name of the run, or nullopt for DEFAULT_BUNDLE_NAME:
// model_name, model_id, $ORVANE_MODEL_NAME, $ORVANE_MODEL_ID (empty counts
// as absent). ValueError for an invalid name or id.
std::optional<std::string> _resolve_bundle_name(const Value& model_name = Value(), const Value& model_id = Value());
// "orvane_<id>.pt" for an id of letters, digits, '.', '_', '-'; ValueError otherwise.
std::string _name_from_id(const Value& model_id);
// ValueError when the base bundle is the very file this run would write.
void _refuse_overwriting_base(const std::optional<std::string>& base_bundle, const std::optional<std::string>& save_dir,
                              const std::optional<std::string>& resolved_name);

struct BaseBundleHandle {
  std::string dir;  // owner-only temporary folder holding the unpacked bundle
  Dict meta;        // path, sha256, verified, heads, trained_with
};
// Reads the base bundle file once, hashes, verifies and unpacks exactly those
// bytes; nullopt for no path.
std::optional<BaseBundleHandle> _open_base_bundle(const std::optional<std::string>& path,
                                                  const std::optional<signing::KeyArg>& verify_key = std::nullopt,
                                                  bool require_signature = false);

// ---- split record and leak check ----

// {scheme, seed, val_ratio} of this run.
Dict _split_now();
// {clean_val, base, this_run, note} comparing the base bundle's split record
// (in `trained_with`, a dict or None) with this run's.
Dict _split_check(const Value& trained_with);

// ---- input paths and the detector-library note ----

// Logs one "  ERROR: " line per missing input, then FileNotFoundError.
void validate_paths();
// The note on a detector-library version known to break the plan's YOLO
// heads. Our detector layer reports no such version, so without `version`
// the note stays silent.
std::optional<std::string> _ultralytics_note(const std::vector<std::string>& plan, bool polygon_as_seg,
                                             const std::optional<std::string>& version = std::nullopt);

// ---- metrics ----

using HeadResults = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Head -> {metric: value rounded to 4 places}, only for heads with a
// readable metric; never throws an ordinary error.
Dict _collect_metrics(const HeadResults& results);

// ---- per-task child, parent side ----

using InProcessFn = std::function<std::optional<std::string>()>;
// in_process_fn() with TASK_SUBPROCESS off; else the head in a child process.
std::optional<std::string> _train_task(const std::string& task, const Images& images, const LogFn& log,
                                       const InProcessFn& in_process_fn);
// Trains `task` in the child program; returns the checkpoint it names.
// RuntimeError for a failed child or a missing checkpoint.
std::string _run_task_subprocess(const std::string& task, const LogFn& log);
// Every upper-case knob holding text, an integer, a float or a boolean, by name.
Dict _cfg_snapshot();
// "DEVICE=cuda POLYGON_USE_SEG=auto ..." for the diagnostic knobs in `snap`.
std::string _forwarded_knobs(const Dict& snap);
// [child program, task, snapshot path].
std::vector<std::string> _child_cmd(const std::string& task, const std::string& cfg_path);

// ---- YOLO fp32 retry and salvage ----

using YoloTrainFn = std::function<std::optional<std::string>(const Images&, const LogFn&)>;
// train_fn(images, log); on an error while YOLO_AMP is on, one retry in fp32.
std::optional<std::string> _train_yolo_with_fp32_fallback(const YoloTrainFn& train_fn, const Images& images,
                                                          const LogFn& log);
// The same retry rule around any attempt (used by the Python binding).
void _retry_in_fp32(const std::function<void()>& attempt, const LogFn& log);

// An error's text as the run reports it: a torch error without the C++
// frames its what() appends.
std::string error_message(const std::exception& e);
// save_dir/train/weights/best.pt when it exists and was modified at or after
// run_start (seconds since the epoch, wall clock); else nullopt.
std::optional<std::string> _salvage_yolo_best(const std::string& save_dir, double run_start);

// ---- seeding and GPU release ----

void _set_seed(int64_t seed);
void _free_gpu();

// ---- the pipeline body ----

// Runs the pipeline with the module state that run() set; returns the bundle
// path written in this run, or nullopt.
std::optional<std::string> _run_body();

namespace detail {
// Where the per-task child program lives (tests point it at a fake child);
// an empty path restores the default, found beside the loaded core library.
void set_child_program(const std::string& path);
std::string child_program();
// The host's float(x) / int(x) of a knob value.
double to_float(const Value& v);
int64_t to_int(const Value& v);
// Splits raw child output into lines: "\n", "\r\n" and a lone "\r" end a
// line; undecodable bytes become U+FFFD. Feed chunks, then finish().
class LineSplitter {
 public:
  template <typename Fn>
  void feed(std::string_view chunk, Fn&& on_line) {
    for (char c : chunk) {
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') continue;
      }
      if (c == '\n' || c == '\r') {
        pending_cr_ = (c == '\r');
        on_line(utf8::decode_replace(buf_));
        buf_.clear();
      } else {
        buf_.push_back(c);
      }
    }
  }
  template <typename Fn>
  void finish(Fn&& on_line) {
    if (!buf_.empty()) on_line(utf8::decode_replace(buf_));
    buf_.clear();
  }
 private:
  std::string buf_;
  bool pending_cr_ = false;
};
}  // namespace detail

}  // namespace orvane::master_train
