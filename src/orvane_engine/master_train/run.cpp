// The training run. run() first judges everything the run needs before its
// first write (prepare(): the values, the bundle name, the keys; then, with
// the settings applied, judge_inputs(): the paths, the dataset in its
// format, the planned heads' folders and derived counts, the outputs against
// the inputs; see before_writing.cpp), opens the base bundle, the run folder
// and the run log into a RunContext and calls _run_body(), whose steps read
// top to bottom:
//
//   announce      the banner and the base-bundle report
//   plan_run      Steps 1-3: paths, dataset, annotation types -> the plan
//   train_heads   Step 4: each head in table order, trained in this process
//                 or in the per-task child
//   summarise     the summary lines and training_summary.json
//   write_bundle  the single-file model, and its outcome in the summary
//
// Which heads exist, which switch enables each, where it trains and which
// trainer trains it is the head table (heads.h). Its trainer entries read the
// services table that the program installed when it started
// (task_runner::install_trainers() in the programs' main and the Python
// module's init; tests install fakes).
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <set>

#include "common/clock_text.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/image_header.h"
#include "common/interrupt.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/rule_line.h"
#include "common/temp_folders.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/orvane_data/splits.h"
#include "orvane_engine/progress/progress.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/signing/crypto.h"

namespace orvane::master_train {

namespace {

// One run: what run() was given, set up before the steps and read by them.
struct RunContext {
  const Services& services;                 // as installed (see the top of this file)
  std::optional<signing::KeyArg> sign_key;  // signs the bundle when given
  std::optional<std::string> bundle_name;   // resolved; nullopt: DEFAULT_BUNDLE_NAME
  std::optional<Dict> base_meta;            // the base bundle's record; announce adds "split"
  RunReport* report = nullptr;              // filled as the steps go, when given
  double start = 0;                         // wall clock at the start of the body
  LogFn run_log = [](const std::string& m) { log(m); };  // `log` as a callable, for callees
  output_guard::Inputs* inputs = nullptr;   // the run's inputs, which its outputs never replace
  std::optional<EarlyRead> early;          // the dataset, read before anything was written

  bool warm_start() const { return base_meta && base_meta->size() > 0; }
};

const char* const kSummaryFile = "training_summary.json";

const std::string kRule55 = rule_line("\u2550", 55);
const std::string kThin55 = rule_line("\u2500", 55);

Value text_list(const std::vector<std::string>& items) {
  List l;
  for (const auto& s : items) l.items.emplace_back(s);
  return Value(l);
}

std::string error_kind(const std::exception& e) {
  if (const auto* oe = dynamic_cast<const Error*>(&e)) return oe->kind();
  return "RuntimeError";
}

// Replaced whole: a failed write leaves an earlier summary as it was.
void write_summary(const std::string& path, const Dict& summary) {
  pytext::JsonOptions opt;
  opt.indent = 2;
  files::write_file(path, pytext::json_dumps(Value(summary), opt), /*sync=*/true);
}

// What plan_run hands on: the dataset and which heads train.
struct Plan {
  std::string dataset_format;
  data::CanonicalDataset dataset;
  std::set<std::string> present;                 // annotation types with annotations
  std::vector<std::string> heads;                // will train, in table order
  std::vector<std::string> disabled;             // switched off, sorted
  std::vector<std::string> will_skip;            // disabled or absent, sorted
  std::map<std::string, std::string> head_dirs;  // type -> its run folder
  bool polygon_as_seg = false;                   // polygons train as segmentation
};

// The present types in table order (the summary's and the bundle's).
std::vector<std::string> present_in_order(const Plan& plan) {
  return progress::ordered(data::ALL_TYPES, {plan.present.begin(), plan.present.end()});
}

// What train_heads hands on.
struct Trained {
  HeadResults results;  // salvaged checkpoints included
  std::vector<std::pair<std::string, std::string>> failures, salvaged;  // head -> message
};

// ---- announce ----

void announce(RunContext& ctx) {
  log("\n" + kRule55);
  log("  orvane \xE2\x80\x94 Sequential Training Pipeline");
  log(kRule55);
  log("  Dataset    : " + pytext::str(config::get("DATASET_PATH")));
  log("  Images     : " + pytext::str(config::get("IMG_DIR")));
  log("  Output     : " + pytext::str(config::get("SAVE_DIR")));
  if (!ctx.warm_start()) return;

  Dict& meta = *ctx.base_meta;
  std::string sha = pytext::str(*meta.find("sha256"));
  std::string verified = pytext::str(*meta.find("verified"));
  std::string heads;
  if (const Value* h = meta.find("heads"); h && h->is<List>()) {
    for (const auto& x : h->as<List>().items) heads += (heads.empty() ? "" : ", ") + pytext::str(x);
  }
  log("  Base bundle: " + pytext::str(*meta.find("path")) + "  (warm start)");
  log("               sha256 " + sha.substr(0, 16) + "... | verified: " + verified +
      " | heads: " + (heads.empty() ? "none" : heads));
  if (verified == "none") {
    log("               (not signature-verified - nothing proves who made it; pass base_verify_key= for "
        "bundles you did not produce)");
  }
  const Value* tw = meta.find("trained_with");
  Dict check = _split_check(tw ? *tw : Value());
  meta.set("split", check);
  if (!check.find("clean_val")->truthy()) log("  NOTE: " + pytext::str(*check.find("note")));
}

// ---- plan ----

// The dataset in its format; what the loader logs goes to `loader_log`. A
// failure is kept in the result, to be raised where the reading is told.
EarlyRead read_dataset(const LogFn& loader_log) {
  EarlyRead read;
  try {
    const std::string dataset_path = pytext::str(config::get("DATASET_PATH"));
    const Value fmt_knob = config::get("DATASET_FORMAT");
    if (fmt_knob.is<std::string>() && !fmt_knob.as<std::string>().empty()) {
      read.format = fmt_knob.as<std::string>();
    } else {
      read.format = data::detect_format(dataset_path);
    }
    read.dataset = data::load_dataset(dataset_path, pytext::str(config::get("IMG_DIR")), *read.format, loader_log);
  } catch (...) {
    read.error = std::current_exception();
  }
  return read;
}

// Before the run writes anything (step 1 has passed): the dataset read and
// the images it names added to the run's inputs, those outside the images
// folder (absolute names) among them.
EarlyRead read_ahead(output_guard::Inputs& inputs) {
  std::vector<std::string> lines;
  // Every file the reader reads (a data.yaml's lists, label files) is an
  // input as the dataset file is.
  files::ReadLog read_log;
  EarlyRead read = read_dataset([&lines](const std::string& line) { lines.push_back(line); });
  read.lines = std::move(lines);
  _add_read_files(inputs, read_log);
  if (!read.error) _add_dataset_images(inputs, read.dataset.images);
  return read;
}

// Steps 1 and 2: the inputs exist; the dataset in its format.
void load_dataset(RunContext& ctx, Plan& plan) {
  log("\n--- Step 1: Validating paths ---");
  validate_paths();
  log("  All paths OK.");

  log("\n--- Step 2: Loading dataset ---");
  if (!ctx.early) ctx.early = read_dataset(ctx.run_log);
  EarlyRead& read = *ctx.early;
  if (read.format) {
    plan.dataset_format = *read.format;
    log("  Format         : " + plan.dataset_format);
  }
  for (const std::string& line : read.lines) log(line);
  if (read.error) std::rethrow_exception(read.error);
  plan.dataset = std::move(read.dataset);
  check_interrupt();
  log("  Images parsed  : " + std::to_string(plan.dataset.images.size()));
  log("  Labels found   : " + pytext::repr_texts(plan.dataset.labels));
}

// Why a dataset with annotations plans no head: their heads are off.
std::string no_head_reason(const Plan& plan, const std::set<std::string>& disabled) {
  auto joined = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& t : items) out += (out.empty() ? "" : ", ") + t;
    return out;
  };
  std::set<std::string> on;
  for (const auto& t : data::ALL_TYPES) {
    if (!disabled.count(t)) on.insert(t);
  }
  const std::string switched =
      on.empty() ? "every head is switched off"
                 : "the heads switched on are " + joined(progress::ordered(data::ALL_TYPES, {on.begin(), on.end()}));
  return "No model produced: no head to train: the dataset's annotations are " + joined(present_in_order(plan)) +
         ", and " + switched + " (the TRAIN_* settings, which --tasks sets)";
}

// Steps 1 to 3 and the plan; nullopt for a dataset without annotations.
std::optional<Plan> plan_run(RunContext& ctx) {
  const std::vector<std::string>& all_types = data::ALL_TYPES;
  Plan plan;
  load_dataset(ctx, plan);

  log("\n--- Step 3: Detecting annotation types ---");
  data::TypeCount tc = data::count_annotation_types(plan.dataset.images);
  log("\n  Annotation types:");
  for (const auto& t : all_types) {
    if (tc.present.count(t)) {
      log("    \xE2\x9C\x93  " + pytext::ljust(t, 12) + " \xE2\x80\x94 " + std::to_string(tc.count(t)) +
          " annotations");
    } else {
      log("    \xE2\x9C\x97  " + pytext::ljust(t, 12) + " \xE2\x80\x94 not present, model will be skipped");
    }
  }
  if (tc.present.empty()) {
    log("\n  ERROR: No annotations found in the dataset.");
    if (ctx.report != nullptr) {
      const Value forced = config::get("DATASET_FORMAT");
      ctx.report->no_head = "No model produced: no annotations found in " +
                            pytext::str(config::get("DATASET_PATH")) + " read as " + plan.dataset_format +
                            (forced.truthy() ? " (the format given; leave it out to have it detected)" : "");
    }
    return std::nullopt;
  }
  plan.present = tc.present;

  std::set<std::string> disabled_set, will_train_set;
  for (const auto& head : heads()) {
    if (!config::get_bool(head.switch_knob)) disabled_set.insert(head.type);
  }
  for (const auto& t : plan.present) {
    if (!disabled_set.count(t)) will_train_set.insert(t);
  }
  plan.disabled.assign(disabled_set.begin(), disabled_set.end());
  plan.heads = progress::ordered(all_types, {will_train_set.begin(), will_train_set.end()});
  std::set<std::string> skip_set = disabled_set;
  for (const auto& t : all_types) {
    if (!plan.present.count(t)) skip_set.insert(t);
  }
  plan.will_skip.assign(skip_set.begin(), skip_set.end());

  if (ctx.report != nullptr) {
    ctx.report->plan = plan.heads;
    if (plan.heads.empty()) ctx.report->no_head = no_head_reason(plan, disabled_set);
  }
  if (!plan.disabled.empty()) log("\n  Disabled    : " + pytext::repr_texts(plan.disabled));
  log("  Will train  : " + pytext::repr_texts(plan.heads));
  log("  Will skip   : " + pytext::repr_texts(plan.will_skip));
  plan.polygon_as_seg = config::use_polygon_seg();
  if (auto note = _ultralytics_note(plan.heads, plan.polygon_as_seg); note && !note->empty()) {
    log("  NOTE: " + *note);
  }

  files::make_dirs(pytext::str(config::get("DATA_DIR")));
  for (const auto& head : heads()) {
    const std::string& dir = plan.head_dirs[head.type] = pytext::str(config::get(head.folder_knob));
    if (ctx.services.clear_record) ctx.services.clear_record(dir);
  }
  return plan;
}

// ---- train each head ----

// A detector head that the split leaves no training image (a dataset's one
// image of its type goes to validation) fails as it stands, before any
// attempt: no precision is blamed for it, and none is retried.
void refuse_empty_training_split(const std::string& type, const Images& images) {
  std::vector<std::string> names;
  for (size_t i : data::filter_images_by_type(images, type)) names.push_back(images[i].name);
  const data::SplitIndices split =
      data::split_indices(names, config::get_float("VAL_RATIO"), config::get_int("RANDOM_SEED"));
  if (!split.train.empty()) return;
  const std::string which = names.size() == 1 ? "its only image with " + type + " annotations (" +
                                                    pytext::repr_str(names[0]) + ") goes"
                                              : "all " + std::to_string(names.size()) + " images with " + type +
                                                    " annotations go";
  throw RuntimeError("no image to train on: " + which +
                     " to validation, as a single image does; the head needs at least 2 images that carry them");
}

// One planned head through its route's trainer, in this process or in the
// per-task child (_train_task); a detector head with the fp32 retry. Throws
// what the trainer throws.
std::optional<std::string> train_one(RunContext& ctx, const Head& head, const Route& route, const Images& images) {
  const std::string& t = head.type;
  Classes classes;
  if (route.kind == Route::Segmentation) {
    classes = data::get_labels_for_type(images, t);
    log(route.class_prefix + pytext::repr_texts(classes));
  }
  TrainFn trainer = installed_trainer(head, route, ctx.services);
  YoloTrainFn attempt = [&](const Images& imgs, const LogFn& lf) -> std::optional<std::string> {
    return _train_task(t, imgs, lf, [&]() -> std::optional<std::string> { return trainer(imgs, lf, classes); });
  };
  if (route.kind == Route::Detector) {
    refuse_empty_training_split(t, images);
    return _train_yolo_with_fp32_fallback(attempt, images, ctx.run_log);
  }
  return attempt(images, ctx.run_log);
}

// One head's block: its skip line, or its title, events and outcome.
void train_head(RunContext& ctx, const Plan& plan, const Head& head, Trained& out) {
  const std::string& t = head.type;
  std::string prefix = "\n  [" + std::to_string(head.number) + "/5] ";
  if (std::binary_search(plan.disabled.begin(), plan.disabled.end(), t)) {
    log(prefix + head.name + " \xE2\x80\x94 disabled in config");
    return;
  }
  if (!plan.present.count(t)) {
    log(prefix + head.name + " \xE2\x80\x94 skipped (no annotations)");
    return;
  }
  const Route& route = head.route_for(plan.polygon_as_seg);
  log("\n" + kRule55);
  log(route.title);
  log(kRule55);
  int index = 0;
  for (size_t i = 0; i < plan.heads.size(); ++i) {
    if (plan.heads[i] == t) index = static_cast<int>(i) + 1;
  }
  progress::emit(ctx.run_log, "HEAD_START",
                 {{"head", t}, {"index", static_cast<int64_t>(index)}, {"total", static_cast<int64_t>(plan.heads.size())}});
  std::string status = "ok";
  try {
    out.results.emplace_back(t, train_one(ctx, head, route, plan.dataset.images));
  } catch (const output_guard::OutputIsInput&) {
    throw;  // not this head's failure: the run would write over its input
  } catch (const std::exception& e) {
    std::string message = error_message(e);
    log("  FAILED: " + message);
    std::optional<std::string> kept;
    if (route.kind == Route::Detector) {
      kept = _salvage_yolo_best(plan.head_dirs.at(t), ctx.start);
    }
    if (kept) {
      log("  Recovered best-so-far checkpoint -> bundling it: " + *kept);
      out.results.emplace_back(t, kept);
      out.salvaged.emplace_back(t, message);
      status = "salvaged";
    } else {
      out.failures.emplace_back(t, message);
      status = "failed";
    }
  }
  progress::emit(ctx.run_log, "HEAD_END", {{"head", t}, {"status", status}});
}

// Step 4: every head in table order; the GPU is released after each.
Trained train_heads(RunContext& ctx, const Plan& plan) {
  log("\n--- Step 4: Training models ---");
  log("  Order: bbox \xE2\x86\x92 polygon \xE2\x86\x92 keypoint \xE2\x86\x92 polyline (s1\xE2\x86\x92s2) \xE2\x86\x92 tag\n");
  std::string joined;
  for (size_t i = 0; i < plan.heads.size(); ++i) joined += (i ? "," : "") + plan.heads[i];
  progress::emit(ctx.run_log, "PLAN", {{"heads", joined}});

  Trained out;
  for (const auto& head : heads()) {
    check_interrupt();
    train_head(ctx, plan, head, out);
    _free_gpu();
  }
  return out;
}

// ---- summarise ----

// Whether the bundle writer would refuse this checkpoint (bundle::leads_outside).
bool unpackable(const std::string& checkpoint, const std::string& save_dir) {
  try {
    return bundle::_inside_key(checkpoint, save_dir) && bundle::leads_outside(checkpoint, save_dir);
  } catch (const std::exception&) {
    return false;  // the writer names what it cannot resolve
  }
}

// The summary lines and training_summary.json; returns the record written.
Dict summarise(RunContext& ctx, const Plan& plan, const Trained& trained, const std::string& save_dir) {
  check_interrupt();
  if (ctx.report != nullptr) ctx.report->failures = trained.failures;
  double elapsed = std::trunc(clock_text::unix_seconds() - ctx.start);
  std::string total_elapsed = pytext::timedelta_str(elapsed < 0 ? 0 : elapsed);
  log("\n" + kRule55);
  log("  Pipeline Complete \xE2\x80\x94 Summary");
  log(kThin55);
  log("  Total time : " + total_elapsed);
  // A head whose checkpoint came to lead outside the run folder while it
  // trained is not reported trained: the bundle cannot pack it and fails
  // naming it.
  std::vector<std::pair<std::string, std::string>> failed = trained.failures;
  size_t reported = 0;
  log("\n  Trained successfully:");
  for (const auto& [head, path] : trained.results) {
    if (path && unpackable(*path, save_dir)) {
      failed.emplace_back(head, "its checkpoint " + *path + " leads outside " + save_dir + " through a symbolic link");
      continue;
    }
    log("    \xE2\x9C\x93  " + pytext::ljust(head, 22) + " \xE2\x86\x92 " + (path ? *path : std::string("None")));
    ++reported;
  }
  if (reported == 0) log("    None");
  if (!failed.empty()) {
    log("\n  Failed:");
    for (const auto& [head, message] : failed) {
      log("    \xE2\x9C\x97  " + pytext::ljust(head, 22) + " : " + message);
    }
  }
  const bool active = ctx.warm_start();
  Dict head_init = ctx.services.summarize ? ctx.services.summarize(plan.heads, plan.head_dirs, active) : Dict{};
  if (active) {
    log("\n  Initialisation (base bundle):");
    for (const auto& [key, rec] : head_init.items) {
      std::string line = "    " + pytext::ljust(pytext::str(key), 10) + " ";
      if (const Dict* d = rec.get_if<Dict>()) {
        const Value* init = d->find("init");
        line += init ? pytext::str(*init) : std::string();
        const Value* reason = d->find("reason");
        if (reason && reason->truthy()) line += " - " + pytext::str(*reason);
      }
      log(line);
    }
  }
  log("\n  Full log \xE2\x86\x92 " + pytext::str(config::get("MASTER_LOG")));
  log(kRule55 + "\n");

  const std::string summary_path = paths::join(save_dir, kSummaryFile);
  Dict summary;
  summary.set("dataset_path", config::get("DATASET_PATH"));
  summary.set("dataset_format", plan.dataset_format);
  summary.set("present_types", text_list(present_in_order(plan)));
  summary.set("heads", text_list(plan.heads));
  summary.set("skipped_types", text_list(plan.will_skip));
  summary.set("disabled_types", text_list(plan.disabled));
  Dict results_rec, failures_rec, salvaged_rec;
  for (const auto& [h, p] : trained.results) results_rec.set(h, p ? Value(*p) : Value());
  for (const auto& [h, m] : trained.failures) failures_rec.set(h, m);
  for (const auto& [h, m] : trained.salvaged) salvaged_rec.set(h, m);
  summary.set("results", results_rec);
  summary.set("metrics", _collect_metrics(trained.results));
  summary.set("failures", failures_rec);
  summary.set("salvaged", salvaged_rec);
  summary.set("partial", !trained.failures.empty() || !trained.salvaged.empty());
  summary.set("base_bundle", active ? Value(*ctx.base_meta) : Value());
  summary.set("head_init", head_init);
  summary.set("total_time", total_elapsed);
  write_summary(summary_path, summary);
  log("  Summary JSON \xE2\x86\x92 " + summary_path);
  return summary;
}

// ---- bundle ----

// The single-file model of the trained heads; its path or its error goes
// into the summary, written again. Returns the path, or nullopt.
std::optional<std::string> write_bundle(RunContext& ctx, const Plan& plan, const Trained& trained, Dict& summary,
                                        const std::string& save_dir) {
  // An interrupt since the summary began stops the run before any bundle is
  // written (the writer checks again before it moves the file into place).
  check_interrupt();
  std::optional<std::string> bundle_path;
  std::optional<std::string> bundle_error;
  try {
    Dict train_meta;
    train_meta.set("orvane_version", ORVANE_VERSION);
    train_meta.set("split", _split_now());
    bundle::HeadResults packed;
    for (const auto& [h, p] : trained.results) packed.emplace_back(h, p ? *p : std::string());
    bundle::WriteOptions opt;
    opt.present_types = present_in_order(plan);
    opt.dataset_format = plan.dataset_format;
    opt.log_fn = ctx.run_log;
    opt.sign_key = ctx.sign_key;
    opt.bundle_name = ctx.bundle_name ? Value(*ctx.bundle_name) : Value();
    opt.train_meta = train_meta;
    bundle_path = bundle::write_bundle(save_dir, packed, opt);
    if (bundle_path && !bundle_path->empty()) log("  Single-file model \xE2\x86\x92 " + *bundle_path);
  } catch (const std::exception& e) {
    bundle_path.reset();
    bundle_error = error_kind(e) + ": " + error_message(e);
    log("  [bundle] skipped: " + *bundle_error);
  }
  if (ctx.report != nullptr) ctx.report->bundle_error = bundle_error;
  try {
    // The record kept in memory is what the first write put in the file.
    summary.set("bundle", bundle_path ? Value(*bundle_path) : Value());
    summary.set("bundle_error", bundle_error ? Value(*bundle_error) : Value());
    write_summary(paths::join(save_dir, kSummaryFile), summary);
  } catch (const std::exception& e) {
    log(std::string("  [summary] could not record the bundle outcome: ") + e.what());
  }
  if (bundle_path && bundle_path->empty()) bundle_path.reset();
  return bundle_path;
}

// ---- the body ----

std::optional<std::string> _run_body(RunContext& ctx) {
  ctx.start = clock_text::unix_seconds();
  announce(ctx);
  std::optional<Plan> plan = plan_run(ctx);
  if (!plan) return std::nullopt;
  const std::string save_dir = pytext::str(config::get("SAVE_DIR"));
  Trained trained = train_heads(ctx, *plan);
  Dict summary = summarise(ctx, *plan, trained, save_dir);
  std::optional<std::string> bundle_path = write_bundle(ctx, *plan, trained, summary, save_dir);
  // One that came once the bundle was in place: the bundle, complete, stays
  // (it may have replaced an earlier one), but the run still ends as
  // interrupted.
  check_interrupt();
  return bundle_path;
}

}  // namespace

// ---- the run ----

// ---- before the first write ----

namespace {

// What the run needs that no file holds: every value converted into its
// knob's kind (config::checked_overrides: what no head can train with is
// refused, naming its knob and where it came from; what is applied is what
// every head and every per-task child reads), the bundle's name, the base
// bundle and the keys against what the run writes, and the signing key read.
struct Prepared {
  RunArgs args;  // a SAVE_DIR key taken into save_dir
  config::Overrides overrides;
  std::optional<std::string> resolved;
  std::optional<signing::KeyArg> sign_key;  // the bytes judged
};

Prepared prepare(const RunArgs& given) {
  Prepared p{_with_run_folder(given), {}, {}, {}};
  const RunArgs& args = p.args;
  p.overrides = config::checked_overrides(args.overrides, args.channel);
  p.resolved = _resolve_bundle_name(args.model_name, args.model_id);
  _refuse_overwriting_base(args.base_bundle, args.save_dir, p.resolved);
  _refuse_overwriting_keys(args.sign_key, args.base_verify_key, args.save_dir, p.resolved);
  p.sign_key = _judged_sign_key(args);
  return p;
}

// With the overrides applied, still before the first write: the paths
// exist (step 1's check, its lines in the run's log channel), the dataset
// names its images (inputs from now on), the image pixel limit of the
// environment is a number, no output the run will write is one of its
// inputs, and the dataset reads in its format and every planned head can be
// bundled and trained with the values it derives.
EarlyRead judge_inputs(const Prepared& p, output_guard::Inputs& inputs) {
  validate_paths();
  // Every head's image reads check against this limit: a variable that
  // names none would fail each of them.
  (void)images::pixel_limit();
  EarlyRead early = read_ahead(inputs);
  output_guard::refuse_outputs(inputs, _known_outputs(p.resolved, !p.args.log_fn));
  _refuse_planned_removals(inputs, !early.error ? &early.dataset.images : nullptr);
  _judge_dataset(p.args, early);
  return early;
}

}  // namespace

// ---- the run ----

std::optional<std::string> run(const RunArgs& given) {
  if (given.report != nullptr) *given.report = RunReport{};
  const Prepared p = prepare(given);
  const RunArgs& args = p.args;
  std::optional<BaseBundleHandle> handle =
      _open_base_bundle(args.base_bundle, args.base_verify_key, args.base_require_signature);

  auto cleanup = [&] {
    detail::end_run_log();
    try {
      config::set("_BASE_BUNDLE_DIR", Value(""));
    } catch (const std::exception&) {
    }
    // Only the folder this run created is removed, never one a knob names.
    if (handle) temp_folders::remove(handle->dir);
  };
  std::optional<std::string> out;
  try {
    config::apply_overrides(args.dataset, args.images, args.save_dir, p.overrides);
    // Set directly: overrides may not name this knob (a user must not point
    // the warm start at a folder of their choosing).
    config::set("_BASE_BUNDLE_DIR", Value(handle ? handle->dir : std::string()));
    // The run's lines go to its callable, or are printed until the master
    // log is open.
    detail::log_to(args.log_fn);
    // No output of the run is one of its inputs: the names known now are
    // refused before anything is written, and every other output (the
    // dataset export, a trainer's files) where it is written.
    output_guard::Inputs inputs = _run_inputs(args);
    EarlyRead early = judge_inputs(p, inputs);
    const output_guard::ActiveInputs active(inputs);
    const std::string save_dir = pytext::str(config::get("SAVE_DIR"));
    files::make_dirs(save_dir);
    // One run at a time in a run folder: a second would empty the dataset
    // export the first trains from and replace its heads before it bundles
    // them.
    const Fd run_folder_held = _hold_run_folder(save_dir, args.names.output);
    _set_seed(config::get_int("RANDOM_SEED"));
    RunContext ctx{services()};
    ctx.sign_key = p.sign_key;
    ctx.bundle_name = p.resolved;
    ctx.report = args.report;
    ctx.inputs = &inputs;
    ctx.early = std::move(early);
    if (handle) ctx.base_meta = handle->meta;
    if (!args.log_fn) detail::open_master_log(pytext::str(config::get("MASTER_LOG")));
    out = _run_body(ctx);
    detail::close_master_log();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return out;
}

std::optional<std::string> main(RunReport* report) {
  RunArgs args;
  args.report = report;
  args.names = ArgNames::environment();
  return run(args);
}

// ---- the base bundle ----

std::optional<BaseBundleHandle> _open_base_bundle(const std::optional<std::string>& path,
                                                  const std::optional<signing::KeyArg>& verify_key,
                                                  bool require_signature) {
  if (!path || path->empty()) return std::nullopt;
  if (paths::isdir(*path)) {
    throw ValueError("base_bundle must be an orvane bundle FILE (orvane_*.pt), not a directory: " +
                     pytext::repr_str(*path));
  }
  if (!paths::isfile(*path)) throw FileNotFoundError("base_bundle not found: " + pytext::repr_str(*path));
  // Read the file once: the digest recorded is of exactly the bytes that are
  // verified and unpacked, so a file swapped in between cannot slip through.
  std::string bytes = files::read_file(*path);
  signing::crypto::Sha256 digest;
  digest.update(bytes);
  std::string sha = digest.hex();

  Dict payload = bundle::load_bundle_bytes(bytes, *path, verify_key, require_signature);
  bytes.clear();
  bytes.shrink_to_fit();

  // Recorded as this process's own: removed also when a second Ctrl-C ends
  // the process at once.
  std::string dir = temp_folders::make("orvane_base");
  std::vector<std::string> heads;
  try {
    bundle::unpack_payload(payload, dir);
    const auto& heads_in = services().heads_in;
    if (!heads_in) throw RuntimeError("warm-start services not available");
    heads = heads_in(dir);
  } catch (...) {
    temp_folders::remove(dir);
    throw;
  }
  BaseBundleHandle handle;
  handle.dir = dir;
  handle.meta.set("path", paths::abspath(*path));
  handle.meta.set("sha256", sha);
  handle.meta.set("verified", verify_key ? "pinned_key" : (require_signature ? "signature" : "none"));
  handle.meta.set("heads", text_list(heads));
  const Value* tm = payload.find("train_meta");
  handle.meta.set("trained_with", tm ? *tm : Value());
  return handle;
}

}  // namespace orvane::master_train
