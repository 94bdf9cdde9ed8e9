// The training run: its entry, the base-bundle opener, the module state and
// the pipeline body (preparation and plan, the five head blocks, the summary
// and the bundle).
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/clock_text.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/os_error.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/progress/progress.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/signing/crypto.h"

namespace orvane::master_train {

namespace {

// Module state: set by run() for the length of one run.
struct State {
  LogFn log_fn;
  std::FILE* log_file = nullptr;
  std::optional<signing::KeyArg> sign_key;
  std::optional<std::string> bundle_name;
  std::optional<Dict> base_meta;
  RunReport* report = nullptr;
};
State g_state;

const std::string kRule55 = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "\xE2\x95\x90";  // ═
  return s;
}();
const std::string kThin55 = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "\xE2\x94\x80";  // ─
  return s;
}();

std::string list_text(const std::vector<std::string>& items) {
  List l;
  for (const auto& s : items) l.items.emplace_back(s);
  return pytext::repr(Value(l));
}

Value text_list(const std::vector<std::string>& items) {
  List l;
  for (const auto& s : items) l.items.emplace_back(s);
  return Value(l);
}

std::string error_kind(const std::exception& e) {
  if (const auto* oe = dynamic_cast<const Error*>(&e)) return oe->kind();
  return "RuntimeError";
}

void write_summary(const std::string& path, const Dict& summary) {
  pytext::JsonOptions opt;
  opt.indent = 2;
  std::string text = pytext::json_dumps(Value(summary), opt);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw_os_error(errno, path);
  out << text;
  out.close();
  if (!out) throw_os_error(errno ? errno : EIO, path);
}

std::string mkdtemp_in_tmp(const std::string& prefix) {
  std::string tmpl = paths::join(std::filesystem::temp_directory_path().string(), prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) throw_os_error(errno, tmpl);
  return tmpl;  // created with mode 0700
}

void remove_tree_quietly(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

Services& services() {
  static Services table;
  return table;
}

Services set_services(Services table) {
  Services old = std::move(services());
  services() = std::move(table);
  return old;
}

void log(const std::string& msg) {
  if (g_state.log_fn) {
    g_state.log_fn(msg);
    return;
  }
  print_out(msg);
  if (g_state.log_file != nullptr) {
    // A master log that cannot be written (a full disk) fails the caller,
    // as any failed write does; line-buffered: each line reaches the file now.
    errno = 0;
    const bool ok = std::fwrite(msg.data(), 1, msg.size(), g_state.log_file) == msg.size() &&
                    std::fputc('\n', g_state.log_file) != EOF && std::fflush(g_state.log_file) == 0;
    if (!ok) {
      const int err = errno != 0 ? errno : EIO;
      std::clearerr(g_state.log_file);
      throw_os_error(err);
    }
  }
}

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
  std::string bytes;
  {
    std::ifstream in(*path, std::ios::binary);
    if (!in) throw_os_error(errno, *path);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw_os_error(EIO, *path);
    bytes = ss.str();
  }
  signing::crypto::Sha256 digest;
  constexpr size_t kChunk = 1048576;
  for (size_t at = 0; at < bytes.size(); at += kChunk) digest.update(std::string_view(bytes).substr(at, kChunk));
  std::string sha = digest.hex();

  Dict payload = bundle::load_bundle_bytes(bytes, *path, verify_key, require_signature);
  bytes.clear();
  bytes.shrink_to_fit();

  std::string dir = mkdtemp_in_tmp("orvane_base_");
  std::vector<std::string> heads;
  try {
    bundle::unpack_payload(payload, dir);
    const auto& heads_in = services().heads_in;
    if (!heads_in) throw RuntimeError("warm-start services not available");
    heads = heads_in(dir);
  } catch (...) {
    remove_tree_quietly(dir);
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

namespace {

// The flag rule is the host's truth value; a text that reads as "off" still
// counts as on, which surprises: say so.
bool flag_on(const std::string& knob) {
  Value v = config::get(knob);
  if (const auto* s = v.get_if<std::string>()) {
    std::string w = pytext::lower(pytext::strip(*s));
    if (w == "false" || w == "0" || w == "no" || w == "off") {
      log("  WARNING: " + knob + " is the text " + pytext::repr_str(*s) +
          ", which counts as on (any non-empty text enables the head); set it to False to disable it.");
    }
  }
  return v.truthy();
}

struct Block {
  int k;
  std::string type;
  std::string knob;
  std::string name;  // BBOX, POLYGON, ...
};

}  // namespace

std::optional<std::string> _run_body() {
  const double total_start = clock_text::unix_seconds();
  const std::vector<std::string>& all_types = data::ALL_TYPES;
  Services& svc = services();

  log("\n" + kRule55);
  log("  orvane \xE2\x80\x94 Sequential Training Pipeline");
  log(kRule55);
  log("  Dataset    : " + pytext::str(config::get("DATASET_PATH")));
  log("  Images     : " + pytext::str(config::get("IMG_DIR")));
  log("  Output     : " + pytext::str(config::get("SAVE_DIR")));

  if (g_state.base_meta && g_state.base_meta->size() > 0) {
    Dict& meta = *g_state.base_meta;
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
      log("               (not signature-verified - a bundle is executable content; pass base_verify_key= for "
          "bundles you did not produce)");
    }
    const Value* tw = meta.find("trained_with");
    Dict check = _split_check(tw ? *tw : Value());
    meta.set("split", check);
    if (!check.find("clean_val")->truthy()) log("  NOTE: " + pytext::str(*check.find("note")));
  }

  log("\n--- Step 1: Validating paths ---");
  validate_paths();
  log("  All paths OK.");

  log("\n--- Step 2: Loading dataset ---");
  std::string dataset_path = pytext::str(config::get("DATASET_PATH"));
  std::string img_dir = pytext::str(config::get("IMG_DIR"));
  Value fmt_knob = config::get("DATASET_FORMAT");
  std::string dataset_fmt;
  if (fmt_knob.is<std::string>() && !fmt_knob.as<std::string>().empty()) {
    dataset_fmt = fmt_knob.as<std::string>();
  } else {
    dataset_fmt = data::detect_format(dataset_path);
  }
  log("  Format         : " + dataset_fmt);
  LogFn run_log = [](const std::string& m) { log(m); };
  data::CanonicalDataset ds = data::load_dataset(dataset_path, img_dir, dataset_fmt, run_log);
  check_interrupt();
  const Images& images = ds.images;
  log("  Images parsed  : " + std::to_string(images.size()));
  log("  Labels found   : " + list_text(ds.labels));

  log("\n--- Step 3: Detecting annotation types ---");
  data::TypeCount tc = data::count_annotation_types(images);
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
    return std::nullopt;
  }

  const std::vector<Block> blocks = {{1, data::BBOX_TYPE, "TRAIN_BBOX", "BBOX"},
                                     {2, data::POLYGON_TYPE, "TRAIN_POLYGON", "POLYGON"},
                                     {3, data::KEYPOINT_TYPE, "TRAIN_KEYPOINT", "KEYPOINT"},
                                     {4, data::POLYLINE_TYPE, "TRAIN_POLYLINE", "POLYLINE"},
                                     {5, data::TAG_TYPE, "TRAIN_TAG", "TAG"}};
  std::set<std::string> disabled_set, will_train_set;
  for (const auto& b : blocks) {
    if (!flag_on(b.knob)) disabled_set.insert(b.type);
  }
  for (const auto& t : tc.present) {
    if (!disabled_set.count(t)) will_train_set.insert(t);
  }
  std::vector<std::string> disabled(disabled_set.begin(), disabled_set.end());  // sorted
  std::vector<std::string> plan = progress::ordered(all_types, {will_train_set.begin(), will_train_set.end()});
  std::set<std::string> skip_set = disabled_set;
  for (const auto& t : all_types) {
    if (!tc.present.count(t)) skip_set.insert(t);
  }
  std::vector<std::string> will_skip(skip_set.begin(), skip_set.end());

  if (g_state.report != nullptr) g_state.report->plan = plan;
  if (!disabled.empty()) log("\n  Disabled    : " + list_text(disabled));
  log("  Will train  : " + list_text(plan));
  log("  Will skip   : " + list_text(will_skip));
  if (auto note = _ultralytics_note(plan, config::use_polygon_seg()); note && !note->empty()) {
    log("  NOTE: " + *note);
  }

  files::make_dirs(pytext::str(config::get("DATA_DIR")));
  std::map<std::string, std::string> head_dirs = {
      {data::BBOX_TYPE, pytext::str(config::get("BBOX_SAVE_DIR"))},
      {data::POLYGON_TYPE, pytext::str(config::get("POLYGON_SAVE_DIR"))},
      {data::KEYPOINT_TYPE, pytext::str(config::get("KEYPOINT_SAVE_DIR"))},
      {data::POLYLINE_TYPE, pytext::str(config::get("POLYLINE_SAVE_DIR"))},
      {data::TAG_TYPE, pytext::str(config::get("TAG_SAVE_DIR"))}};
  for (const auto& t : all_types) {
    if (svc.clear_record) svc.clear_record(head_dirs[t]);
  }

  log("\n--- Step 4: Training models ---");
  log("  Order: bbox \xE2\x86\x92 polygon \xE2\x86\x92 keypoint \xE2\x86\x92 polyline (s1\xE2\x86\x92s2) \xE2\x86\x92 tag\n");

  HeadResults results;
  std::vector<std::pair<std::string, std::string>> failures, salvaged;
  auto has = [](const auto& recs, const std::string& t) {
    for (const auto& r : recs) {
      if (r.first == t) return true;
    }
    return false;
  };
  {
    std::string joined;
    for (size_t i = 0; i < plan.size(); ++i) joined += (i ? "," : "") + plan[i];
    progress::emit(run_log, "PLAN", {{"heads", joined}});
  }

  for (const auto& b : blocks) {
    check_interrupt();
    const std::string& t = b.type;
    std::string prefix = "\n  [" + std::to_string(b.k) + "/5] ";
    if (!config::get(b.knob).truthy()) {
      log(prefix + b.name + " \xE2\x80\x94 disabled in config");
      _free_gpu();
      continue;
    }
    if (!tc.present.count(t)) {
      log(prefix + b.name + " \xE2\x80\x94 skipped (no annotations)");
      _free_gpu();
      continue;
    }
    bool seg_route = t == data::KEYPOINT_TYPE || t == data::POLYLINE_TYPE;
    bool yolo_route = t == data::BBOX_TYPE;
    std::string title;
    std::string class_prefix;
    if (t == data::BBOX_TYPE) {
      title = "  [1/5] BBOX MODEL";
    } else if (t == data::POLYGON_TYPE) {
      if (config::use_polygon_seg()) {
        seg_route = true;
        title = "  [2/5] POLYGON MODEL \xE2\x80\x94 Segmentation (HRNet)";
        class_prefix = "  Polygon classes (auto-derived): ";
      } else {
        yolo_route = true;
        title = "  [2/5] POLYGON MODEL \xE2\x80\x94 YOLO-seg";
      }
    } else if (t == data::KEYPOINT_TYPE) {
      title = "  [3/5] KEYPOINT MODEL \xE2\x80\x94 Segmentation (HRNet)";
      class_prefix = "  Keypoint classes (auto-derived): ";
    } else if (t == data::POLYLINE_TYPE) {
      title = "  [4/5] POLYLINE MODEL \xE2\x80\x94 Segmentation (HRNet)";
      class_prefix = "  Polyline classes (auto-derived): ";
    } else {
      title = "  [5/5] TAG MODEL";
    }
    log("\n" + kRule55);
    log(title);
    log(kRule55);
    int index = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] == t) index = static_cast<int>(i) + 1;
    }
    progress::emit(run_log, "HEAD_START",
                   {{"head", t}, {"index", static_cast<int64_t>(index)}, {"total", static_cast<int64_t>(plan.size())}});

    auto unavailable = [&]() -> RuntimeError { return RuntimeError("trainer not available for the " + t + " head"); };
    try {
      if (seg_route) {
        Classes classes = data::get_labels_for_type(images, t);
        log(class_prefix + list_text(classes));
        const auto& trainer = t == data::POLYGON_TYPE ? svc.polygon_seg
                              : t == data::KEYPOINT_TYPE ? svc.keypoint
                                                         : svc.polyline;
        if (!trainer) throw unavailable();
        auto in_process = [&]() -> std::optional<std::string> { return trainer(images, run_log, classes); };
        results.emplace_back(t, _train_task(t, images, run_log, in_process));
      } else if (t == data::TAG_TYPE) {
        const auto& trainer = svc.tag;
        if (!trainer) throw unavailable();
        auto in_process = [&]() -> std::optional<std::string> { return trainer(images, run_log); };
        results.emplace_back(t, _train_task(t, images, run_log, in_process));
      } else {
        const auto& trainer = t == data::BBOX_TYPE ? svc.bbox : svc.polygon_yolo;
        if (!trainer) throw unavailable();
        YoloTrainFn wrapper = [&](const Images& imgs, const LogFn& lf) -> std::optional<std::string> {
          return _train_task(t, imgs, lf, [&]() -> std::optional<std::string> { return trainer(imgs, lf); });
        };
        results.emplace_back(t, _train_yolo_with_fp32_fallback(wrapper, images, run_log));
      }
    } catch (const std::exception& e) {
      std::string message = error_message(e);
      log("  FAILED: " + message);
      std::optional<std::string> kept;
      if (yolo_route) {
        std::string knob = t == data::BBOX_TYPE ? "BBOX_SAVE_DIR" : "POLYGON_SAVE_DIR";
        kept = _salvage_yolo_best(pytext::str(config::get(knob)), total_start);
      }
      if (kept) {
        log("  Recovered best-so-far checkpoint -> bundling it: " + *kept);
        results.emplace_back(t, kept);
        salvaged.emplace_back(t, message);
      } else {
        failures.emplace_back(t, message);
      }
    }
    std::string status = has(failures, t) ? "failed" : (has(salvaged, t) ? "salvaged" : "ok");
    progress::emit(run_log, "HEAD_END", {{"head", t}, {"status", status}});
    _free_gpu();
  }

  // ---- summary and bundle ----
  check_interrupt();
  if (g_state.report != nullptr) g_state.report->failures = failures;
  double elapsed = std::trunc(clock_text::unix_seconds() - total_start);
  std::string total_elapsed = pytext::timedelta_str(elapsed < 0 ? 0 : elapsed);
  log("\n" + kRule55);
  log("  Pipeline Complete \xE2\x80\x94 Summary");
  log(kThin55);
  log("  Total time : " + total_elapsed);
  log("\n  Trained successfully:");
  if (results.empty()) log("    None");
  for (const auto& [head, path] : results) {
    log("    \xE2\x9C\x93  " + pytext::ljust(head, 22) + " \xE2\x86\x92 " + (path ? *path : std::string("None")));
  }
  if (!failures.empty()) {
    log("\n  Failed:");
    for (const auto& [head, message] : failures) log("    \xE2\x9C\x97  " + pytext::ljust(head, 22) + " : " + message);
  }
  bool active = g_state.base_meta && g_state.base_meta->size() > 0;
  Dict head_init = svc.summarize ? svc.summarize(plan, head_dirs, active) : Dict{};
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

  std::string save_dir = pytext::str(config::get("SAVE_DIR"));
  std::string summary_path = paths::join(save_dir, "training_summary.json");
  std::vector<std::string> present(tc.present.begin(), tc.present.end());
  present = progress::ordered(all_types, present);
  Dict summary;
  summary.set("dataset_path", config::get("DATASET_PATH"));
  summary.set("dataset_format", dataset_fmt);
  summary.set("present_types", text_list(present));
  summary.set("heads", text_list(plan));
  summary.set("skipped_types", text_list(will_skip));
  summary.set("disabled_types", text_list(disabled));
  Dict results_rec, failures_rec, salvaged_rec;
  for (const auto& [h, p] : results) results_rec.set(h, p ? Value(*p) : Value());
  for (const auto& [h, m] : failures) failures_rec.set(h, m);
  for (const auto& [h, m] : salvaged) salvaged_rec.set(h, m);
  summary.set("results", results_rec);
  summary.set("metrics", _collect_metrics(results));
  summary.set("failures", failures_rec);
  summary.set("salvaged", salvaged_rec);
  summary.set("partial", !failures.empty() || !salvaged.empty());
  summary.set("base_bundle", active ? Value(*g_state.base_meta) : Value());
  summary.set("head_init", head_init);
  summary.set("total_time", total_elapsed);
  write_summary(summary_path, summary);
  log("  Summary JSON \xE2\x86\x92 " + summary_path);

  std::optional<std::string> bundle_path;
  std::optional<std::string> bundle_error;
  try {
    Dict train_meta;
    train_meta.set("orvane_version", ORVANE_VERSION);
    train_meta.set("split", _split_now());
    bundle::HeadResults packed;
    for (const auto& [h, p] : results) packed.emplace_back(h, p ? *p : std::string());
    bundle::WriteOptions opt;
    opt.present_types = present;
    opt.dataset_format = dataset_fmt;
    opt.log_fn = run_log;
    opt.sign_key = g_state.sign_key;
    opt.bundle_name = g_state.bundle_name ? Value(*g_state.bundle_name) : Value();
    opt.train_meta = train_meta;
    bundle_path = bundle::write_bundle(save_dir, packed, opt);
    if (bundle_path && !bundle_path->empty()) log("  Single-file model \xE2\x86\x92 " + *bundle_path);
  } catch (const std::exception& e) {
    bundle_path.reset();
    bundle_error = error_kind(e) + ": " + error_message(e);
    log("  [bundle] skipped: " + *bundle_error);
  }
  if (g_state.report != nullptr) g_state.report->bundle_error = bundle_error;
  try {
    // The record kept in memory is what the first write put in the file.
    summary.set("bundle", bundle_path ? Value(*bundle_path) : Value());
    summary.set("bundle_error", bundle_error ? Value(*bundle_error) : Value());
    write_summary(summary_path, summary);
  } catch (const std::exception& e) {
    log(std::string("  [summary] could not record the bundle outcome: ") + e.what());
  }
  if (bundle_path && bundle_path->empty()) bundle_path.reset();
  return bundle_path;
}

std::optional<std::string> run(const RunArgs& args) {
  if (args.report != nullptr) *args.report = RunReport{};
  std::optional<std::string> resolved = _resolve_bundle_name(args.model_name, args.model_id);
  _refuse_overwriting_base(args.base_bundle, args.save_dir, resolved);
  std::optional<BaseBundleHandle> handle =
      _open_base_bundle(args.base_bundle, args.base_verify_key, args.base_require_signature);

  auto cleanup = [&] {
    if (g_state.log_file != nullptr) {
      std::fclose(g_state.log_file);
      g_state.log_file = nullptr;
    }
    g_state = State{};
    try {
      config::set("_BASE_BUNDLE_DIR", Value(""));
    } catch (const std::exception&) {
    }
    // Only the folder this run created is removed, never one a knob names.
    if (handle) remove_tree_quietly(handle->dir);
  };
  std::optional<std::string> out;
  try {
    config::apply_overrides(args.dataset, args.images, args.save_dir, args.overrides);
    // Set directly: overrides may not name this knob (a user must not point
    // the warm start at a folder of their choosing).
    config::set("_BASE_BUNDLE_DIR", Value(handle ? handle->dir : std::string()));
    files::make_dirs(pytext::str(config::get("SAVE_DIR")));
    int64_t seed = config::is_knob("RANDOM_SEED") ? detail::to_int(config::get("RANDOM_SEED")) : 42;
    _set_seed(seed);
    g_state.log_fn = args.log_fn;
    g_state.sign_key = args.sign_key;
    g_state.bundle_name = resolved;
    g_state.report = args.report;
    if (handle) g_state.base_meta = handle->meta;
    if (!args.log_fn) {
      std::string path = pytext::str(config::get("MASTER_LOG"));
      g_state.log_file = std::fopen(path.c_str(), "wb");
      if (g_state.log_file == nullptr) throw_os_error(errno, path);
    }
    out = _run_body();
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
  return out;
}

void main() { (void)run(RunArgs{}); }

}  // namespace orvane::master_train
