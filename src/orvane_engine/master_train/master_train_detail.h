// The training run's internals: the helpers its steps call, the per-task
// child's parent side and the pieces the bindings expose under their
// underscore names. Not for the run's callers: they use master_train.h.
#pragma once

#include <exception>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/files.h"
#include "common/output_guard.h"
#include "common/utf8.h"
#include "orvane_engine/master_train/master_train.h"

namespace orvane::master_train {

// ---- bundle naming and the base-bundle guard ----

// The bundle file name of the run, or nullopt for DEFAULT_BUNDLE_NAME:
// model_name, model_id, $ORVANE_MODEL_NAME, $ORVANE_MODEL_ID (empty counts
// as absent). ValueError for an invalid name or id.
std::optional<std::string> _resolve_bundle_name(const Value& model_name = Value(), const Value& model_id = Value());
// "orvane_<id>.pt" for an id of letters, digits, '.', '_', '-'; ValueError otherwise.
std::string _name_from_id(const Value& model_id);
// ValueError when the base bundle is the very file this run would write.
// Every input of the run by file, from the settings as applied: the
// dataset (a file, or every file of its folder), every file of the images
// folder (the run's own outputs among them passed over: its folders, and
// the files _known_outputs names), the base bundle and the key files.
output_guard::Inputs _run_inputs(const RunArgs& args);
// Adds the files of the dataset's images, as the loader names them.
void _add_dataset_images(output_guard::Inputs& inputs, const Images& images);
// The outputs whose names are known before the run starts: the master log
// (when the run writes it), the summary, the bundle, and each head's
// checkpoints and sidecars.
std::vector<std::string> _known_outputs(const std::optional<std::string>& resolved_name, bool master_log);
// Holds the run folder `save_dir` (it exists) for this run alone
// (own_folders::hold_alone) until the descriptor closes. RuntimeError,
// naming what holds it, when another run does: "... is writing into <dir>;
// wait for it to end, or pass another --output" (`output` names how the
// caller chooses another folder: ArgNames::output).
Fd _hold_run_folder(const std::string& save_dir, const std::string& output);
// Adds the files a dataset reader read (`read`: a data.yaml's lists, label
// files), the run's own outputs among them passed over (the summary, the
// log, what lies in a head's folder).
void _add_read_files(output_guard::Inputs& inputs, const files::ReadLog& read);
// The YOLO dataset folders the run will export into, each emptied first
// (its train/val images and labels) and given a dataset.yaml: those of the
// heads switched on that train through one, and, with `images` (the
// dataset as read), only those with annotations there.
std::vector<std::string> _planned_exports(const Images* images);
// output_guard::OutputIsInput, before anything is written, when a folder
// the run will empty holds or reaches one of `inputs`, or a dataset.yaml it
// will write is one (output_guard::refuse_removals, refuse_outputs).
void _refuse_planned_removals(const output_guard::Inputs& inputs, const Images* images);
// ValueError, before anything is written, when a checkpoint or sidecar name
// of a planned head lies outside the run folder (bundle::_inside_key), or in
// it but leading outside through a link (bundle::leads_outside): it would be
// written there and then not packed.
void _refuse_heads_outside(const std::vector<std::string>& planned, const std::map<std::string, std::string>& head_dirs,
                           const std::string& save_dir);

void _refuse_overwriting_base(const std::optional<std::string>& base_bundle, const std::optional<std::string>& save_dir,
                              const std::optional<std::string>& resolved_name);
// ValueError when a key file given by its path (sign_key, base_verify_key)
// is the very file this run would write.
void _refuse_overwriting_keys(const std::optional<signing::KeyArg>& sign_key,
                              const std::optional<signing::KeyArg>& base_verify_key,
                              const std::optional<std::string>& save_dir,
                              const std::optional<std::string>& resolved_name);

// ---- judged before the run's first write ----

// The dataset as read before the run writes anything, so that every image it
// names is an input from the first write on; step 2 then tells what the
// reading said, in its place in the log.
struct EarlyRead {
  std::optional<std::string> format;  // set once known
  data::CanonicalDataset dataset;
  std::vector<std::string> lines;  // what the loader logged
  std::exception_ptr error;        // how the reading failed, if it did
};

// Where a knob's value came from, as its refusal names it: the shortcut that
// filled it ("--format"), "<channel> <key>" of the last entry that sets it,
// "environment variable NAME" when its variable is set, else the knob.
std::string _source_of(const RunArgs& args, std::string_view knob);
// The arguments with a SAVE_DIR entry (any spelling; the last one that is
// not None) taken out of the overrides into save_dir, so that it names the
// run folder as save_dir does. ValueError naming the entry for an empty
// folder, or when save_dir names another folder.
RunArgs _with_run_folder(const RunArgs& given);
// The key the bundle will be signed with, judged: not the public half of a
// pair (signing::refuse_public_key), readable (the OSError's kind, its
// message naming the argument), and 32 bytes (ValueError). Returned as the
// bytes read, so that what was judged is what signs; nullopt for none.
std::optional<signing::KeyArg> _judged_sign_key(const RunArgs& args);
// The heads the run will train for these present annotation types: those
// whose switch is on, in table order.
std::vector<std::string> _planned_heads(const std::set<std::string>& present);
// With the overrides applied and the dataset read ahead: a read that failed
// raises its error (prefixed with where DATASET_FORMAT came from when the
// format was given, and the format the loaders detect when it differs); a
// given format under which the dataset holds no annotations while its
// detection says another is refused; then each planned head's folder
// (_refuse_heads_outside) and the count the tag head derives from
// TAG_NEG_RATIO, each refusal naming where the value came from.
void _judge_dataset(const RunArgs& args, const EarlyRead& early);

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

// ---- the detector-library note ----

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
// RuntimeError for a failed child (the cause its failure line carries, else
// its exit status) or a missing checkpoint.
std::string _run_task_subprocess(const std::string& task, const LogFn& log);
// Every upper-case knob holding text, an integer, a float, a boolean or a
// list, by name.
Dict _cfg_snapshot();
// The snapshot's entry beside the knobs that hands the child the inputs of
// the run it writes for (output_guard::to_value); no knob has this name.
inline constexpr const char* kRunInputsEntry = "_RUN_INPUTS";
// The child's line that starts its refusal to write over one of those
// inputs (output_guard::OutputIsInput): the parent ends the run with it, as
// the refusal in its own process does.
inline constexpr const char* kRefusalLine = "__ORVANE_REFUSED__ ";
// The child's line that carries why it failed (a JSON text of the error's
// message, as error_message() gives it in one process): the parent reports
// that as the head's failure.
inline constexpr const char* kFailureLine = "__ORVANE_FAILED__ ";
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

// save_dir/train/weights/best.pt when it exists and was modified at or after
// run_start (seconds since the epoch, wall clock); else nullopt.
std::optional<std::string> _salvage_yolo_best(const std::string& save_dir, double run_start);

// ---- seeding and GPU release ----

void _set_seed(int64_t seed);
void _free_gpu();

// ---- the installed services ----

// The table install_services() put in place (empty until then).
const Services& services();

namespace detail {
// The per-task child program: the one a test set, else the one beside the
// loaded core library.
std::string child_program();
// The knobs the parent names on its "(forwarding: ...)" line, in order.
extern const std::vector<std::string> DIAG_KEYS;
// Whether heads train in the per-task child (TASK_SUBPROCESS).
bool task_in_child();
// The channel of `log` for the length of one run: the caller's callable
// (empty: print), the master log opened afresh (truncated) at `path`, and
// the end of the run, which closes the file and leaves `log` printing only.
// A line the master log cannot take, and a failed close_master_log() (the
// end of a run that went well), are the host's OSError naming the file.
void log_to(const LogFn& log_fn);
void open_master_log(const std::string& path);
void close_master_log();
void end_run_log();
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
