// The run's helpers: bundle naming and the base-bundle guard, the split
// record and its leak check, input paths and the detector-library note,
// head metrics, the YOLO fp32 retry and salvage, seeding and GPU release.
#include <sys/stat.h>

#include <c10/util/Exception.h>
#include <torch/cuda.h>
#include <torch/utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "detector/checkpoint.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/orvane_data/splits.h"
#include "orvane_infer/bundle/bundle.h"
#include "weights/weights_file.h"

namespace orvane::master_train {

// ---- bundle naming and the base-bundle guard ----

namespace {

// A variable set to the empty text counts as unset, so an empty ORVANE_MODEL_NAME still lets
// ORVANE_MODEL_ID decide.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string clean_name(const Value& name) {
  // A truthy name always cleans to a text or raises.
  auto cleaned = bundle::_clean_bundle_name(name);
  if (!cleaned) throw ValueError("invalid model name " + pytext::repr(name) +
                                 ": give a plain filename like orvane_lettuce_v3.pt");
  return *cleaned;
}

}  // namespace

// The whole stripped text must match the rule, not just a part of it: " lettuce_v3 " becomes
// orvane_lettuce_v3.pt, while "a/b" and a blank id are refused. This keeps path separators out of
// the file name.
std::string _name_from_id(const Value& model_id) {
  std::string text = pytext::strip(pytext::str(model_id));
  static const std::regex kIdRule("[A-Za-z0-9._-]+");
  if (!std::regex_match(text, kIdRule)) {
    throw ValueError("invalid model id " + pytext::repr(model_id) +
                     ": use only letters, digits, '.', '_' or '-' (it becomes orvane_<id>.pt)");
  }
  return "orvane_" + text + ".pt";
}

// The first source that is set wins: the name argument, the id argument, then the two environment
// variables in the same order. Later sources are not even checked, so a bad ORVANE_MODEL_ID does
// no harm when a name was given. With nullopt, bundle_out_path falls back to DEFAULT_BUNDLE_NAME.
std::optional<std::string> _resolve_bundle_name(const Value& model_name, const Value& model_id) {
  if (model_name.truthy()) return clean_name(model_name);
  if (model_id.truthy()) return clean_name(Value(_name_from_id(model_id)));
  if (auto name = env_text("ORVANE_MODEL_NAME")) return clean_name(Value(*name));
  if (auto id = env_text("ORVANE_MODEL_ID")) return clean_name(Value(_name_from_id(Value(*id))));
  return std::nullopt;
}

namespace {

// The path of the bundle file this run would write.
std::string bundle_out_path(const std::optional<std::string>& save_dir,
                            const std::optional<std::string>& resolved_name) {
  // A folder passed in is made absolute, while the SAVE_DIR setting is used as it stands.
  // _known_outputs passes no folder and so depends on that setting.
  std::string folder = save_dir ? paths::abspath(*save_dir) : config::get_str("SAVE_DIR");
  std::string name = resolved_name && !resolved_name->empty() ? *resolved_name : DEFAULT_BUNDLE_NAME;
  return paths::join(folder, name);
}

// Whether the file at `out` is the file `input` names, as the run's other
// outputs are compared with its inputs (a missing or unreadable file is
// neither).
bool is_output_file(const std::string& input, const std::string& out) { return output_guard::same_file(out, input); }

}  // namespace

// Expects the name after _resolve_bundle_name, because the guard is only as good as the path it
// compares: an unresolved name would test a file the run does not write. With no base bundle there
// is nothing to protect.
void _refuse_overwriting_base(const std::optional<std::string>& base_bundle, const std::optional<std::string>& save_dir,
                              const std::optional<std::string>& resolved_name) {
  if (!base_bundle || base_bundle->empty()) return;
  const std::string out = bundle_out_path(save_dir, resolved_name);
  if (is_output_file(*base_bundle, out)) {
    throw ValueError("base_bundle " + pytext::repr_str(*base_bundle) +
                     " is the file this run would write its new model to (" + out +
                     "). Write the new model elsewhere - another output folder, model_name or model_id - so a "
                     "failed or partial run can never replace your only copy of the base model.");
  }
}

void _refuse_overwriting_keys(const std::optional<signing::KeyArg>& sign_key,
                              const std::optional<signing::KeyArg>& base_verify_key,
                              const std::optional<std::string>& save_dir,
                              const std::optional<std::string>& resolved_name) {
  const std::pair<const char*, const std::optional<signing::KeyArg>*> keys[] = {{"sign_key", &sign_key},
                                                                               {"base_verify_key", &base_verify_key}};
  for (const auto& [name, key] : keys) {
    // Only a key given as a path has a file that could be overwritten; key bytes held in memory
    // are skipped.
    if (!*key || (*key)->kind != signing::KeyArg::Kind::Path || (*key)->value.empty()) continue;
    const std::string out = bundle_out_path(save_dir, resolved_name);
    if (is_output_file((*key)->value, out)) {
      throw ValueError(std::string(name) + " " + pytext::repr_str((*key)->value) +
                       " is the file this run would write its new model to (" + out +
                       "). Write the new model elsewhere - another output folder, model_name or model_id - so the "
                       "key file is never replaced.");
    }
  }
}

// ---- split record and leak check ----

Dict _split_now() {
  // _split_check looks these three keys up by name and dereferences the results directly, so a key
  // renamed or dropped here must change there as well.
  Dict rec;
  rec.set("scheme", data::SPLIT_SCHEME);
  rec.set("seed", config::get_int("RANDOM_SEED"));
  rec.set("val_ratio", config::get_float("VAL_RATIO"));
  return rec;
}

// Compares the split the base bundle was trained with to this run's. The result holds clean_val,
// base, this_run and note on each path that returns; note is None exactly when clean_val is true.
Dict _split_check(const Value& trained_with) {
  Dict now = _split_now();
  Value base;
  if (!trained_with.is_none() && trained_with.truthy()) {
    const Dict* meta = trained_with.get_if<Dict>();
    // Metadata that is present but no dict is an error, not a missing record. Empty or None
    // metadata skips this block and is handled as a base without a split record.
    if (meta == nullptr) {
      throw TypeError(std::string("'") + trained_with.type_name() + "' object has no attribute 'get'");
    }
    if (const Value* split = meta->find("split")) base = *split;
  }
  Dict out;
  if (base.is_none() || !base.truthy()) {
    out.set("clean_val", false);
    out.set("base", Value());
    out.set("this_run", now);
    out.set("note",
            "the base bundle was trained before orvane 0.3.2 with the old shuffle-based split: most of this run's "
            "validation images were in the base model's training set, so this run's val metrics will read "
            "optimistic. Retrains from this run's bundle onward are not affected.");
    return out;
  }
  const Dict* rec = base.get_if<Dict>();
  if (rec == nullptr) throw TypeError(std::string("'") + base.type_name() + "' object has no attribute 'get'");
  std::vector<std::string> leaks;
  // A key missing from the base record is compared as None, so it is reported as a difference
  // instead of being passed over.
  for (const char* key : {"scheme", "seed"}) {
    const Value* b = rec->find(key);
    Value bv = b ? *b : Value();
    const Value& nv = *now.find(key);
    if (!key_equal(bv, nv)) leaks.push_back(std::string(key) + " " + pytext::repr(bv) + " vs " + pytext::repr(nv) + " now");
  }
  // The ratio is compared in one direction only: a base ratio of 0.1 against 0.2 now is reported,
  // 0.2 against 0.1 now is not. A missing ratio counts as 0.0 and is therefore reported against
  // any positive ratio, shown as None in the text.
  const Value* br = rec->find("val_ratio");
  double base_ratio = br ? numbers::to_float(*br) : 0.0;
  const Value& now_ratio = *now.find("val_ratio");
  if (base_ratio < now_ratio.as<double>()) {
    leaks.push_back("val_ratio " + pytext::repr(br ? *br : Value()) + " vs " + pytext::repr(now_ratio) + " now");
  }
  out.set("clean_val", leaks.empty());
  out.set("base", base);
  out.set("this_run", now);
  if (leaks.empty()) {
    out.set("note", Value());
  } else {
    std::string joined;
    for (size_t i = 0; i < leaks.size(); ++i) joined += (i ? ", " : "") + leaks[i];
    out.set("note", "the base bundle used a different train/val split (" + joined +
                        "), so this run's validation set can include images the base model trained on - its val "
                        "metrics may read optimistic");
  }
  return out;
}

// ---- input paths and the detector-library note ----

output_guard::Inputs _run_inputs(const RunArgs& args) {
  // The run's own outputs are never its inputs, wherever its output folder
  // is: its folders may lie inside its input folders, and its images folder
  // may be its output folder, holding an earlier run's log, summary and
  // bundle, which this run replaces.
  std::vector<std::string> own_folders = {pytext::str(config::get("SAVE_DIR")), pytext::str(config::get("DATA_DIR"))};
  for (const Head& head : heads()) own_folders.push_back(pytext::str(config::get(head.folder_knob)));
  // The master log counts as an output only when the caller gave no log_fn, hence the negated
  // argument. The bundle name is resolved here too, so an invalid model name or id raises from
  // this call.
  const std::vector<std::string> own_files =
      _known_outputs(_resolve_bundle_name(args.model_name, args.model_id), !args.log_fn);
  output_guard::Inputs inputs;
  inputs.advice = "choose another output folder";
  output_guard::add_tree(inputs, pytext::str(config::get("DATASET_PATH")), "the dataset of this run", own_folders,
                         own_files);
  output_guard::add_tree(inputs, pytext::str(config::get("IMG_DIR")), "a file of the images folder of this run",
                         own_folders, own_files);
  if (args.base_bundle) output_guard::add_input(inputs, *args.base_bundle, "the base bundle of this run");
  const std::pair<const char*, const std::optional<signing::KeyArg>*> keys[] = {
      {"the signing key of this run", &args.sign_key}, {"the base bundle's verify key of this run", &args.base_verify_key}};
  for (const auto& [role, key] : keys) {
    // As in _refuse_overwriting_keys, key bytes have no file to guard.
    if (*key && (*key)->kind == signing::KeyArg::Kind::Path) output_guard::add_input(inputs, (*key)->value, role);
  }
  return inputs;
}

// Adds each image by name to the inputs, on top of the trees _run_inputs registered. It needs the
// dataset's records already read, and IMG_DIR must be the folder those image names are relative
// to.
void _add_dataset_images(output_guard::Inputs& inputs, const Images& images) {
  const std::string img_dir = pytext::str(config::get("IMG_DIR"));
  for (const data::ImageRecord& image : images) {
    output_guard::add_input(inputs, paths::join(img_dir, image.name), "an image of the dataset of this run");
  }
}

namespace {

// A head's checkpoints and the sidecars beside them, in its folder, where
// the bundle looks for them.
std::vector<std::string> head_files(const std::string& dir) {
  // Both _known_outputs and _refuse_heads_outside work from this list, so a checkpoint name added
  // to a trainer has to be added here for either of them to see it. The files need not exist.
  std::vector<std::string> out;
  for (const char* rel : {"train/weights/best.pt", "train/weights/last.pt", "best.pt", "best_seg.pt",
                          "best_polygon_seg.pt"}) {
    out.push_back(paths::join(dir, rel));
  }
  // The empty entry stands for the head's folder itself, so each sidecar is listed twice: beside a
  // checkpoint there and beside one in train/weights.
  for (const char* folder : {"", "train/weights"}) {
    for (const char* sidecar : bundle::kSidecarNames) out.push_back(paths::join(dir, folder, sidecar));
  }
  return out;
}

}  // namespace

std::vector<std::string> _known_outputs(const std::optional<std::string>& resolved_name, bool master_log) {
  const std::string save_dir = pytext::str(config::get("SAVE_DIR"));
  std::vector<std::string> out;
  if (master_log) out.push_back(pytext::str(config::get("MASTER_LOG")));
  out.push_back(paths::join(save_dir, "training_summary.json"));
  // No folder is passed, so the bundle path comes from SAVE_DIR, the same setting the summary path
  // uses. The run's folder must be in the settings before this is called.
  out.push_back(bundle_out_path(std::nullopt, resolved_name));
  for (const Head& head : heads()) {
    for (std::string& file : head_files(pytext::str(config::get(head.folder_knob)))) out.push_back(std::move(file));
  }
  return out;
}

// Judges only heads that are both planned and present in head_dirs, and throws at the first file
// that fails. Each file is tested rather than just the folder, since a link may sit lower down, at
// train/weights or at the checkpoint itself.
void _refuse_heads_outside(const std::vector<std::string>& planned, const std::map<std::string, std::string>& head_dirs,
                           const std::string& save_dir) {
  for (const std::string& head : planned) {
    auto dir = head_dirs.find(head);
    if (dir == head_dirs.end()) continue;
    for (const std::string& file : head_files(dir->second)) {
      // The bundle's own judge of a file it may pack: inside the run folder
      // by name, and not led outside it through a link.
      if (!bundle::_inside_key(file, save_dir)) {
        // The planned names are plain strings and may not be in the table of heads, so the hint
        // about the folder knob is added only when the lookup succeeds.
        const Head* known = find_head(head);
        throw ValueError("the " + head + " head would write its checkpoints into " + dir->second +
                         ", outside the run folder " + save_dir +
                         ", and a bundle packs no file from outside its run folder: the head would train but could "
                         "not be bundled. Name a folder inside the run folder" +
                         (known ? ", or leave " + known->folder_knob + " unset" : std::string()) + ".");
      }
      // Reached only by a file whose name lies inside the run folder; what is left to ask is
      // whether a link takes it elsewhere. The message shows the resolved path so that the user
      // can find the link.
      if (!bundle::leads_outside(file, save_dir)) continue;
      throw ValueError("the " + head + " head would write " + file + " through a symbolic link that leads outside " +
                       save_dir + " (to " + paths::realpath(file) + "), and a bundle packs no file from outside " +
                       "its run folder: the head would train but could not be bundled. Remove the link, or point it " +
                       "inside the run folder.");
    }
  }
}

// Both paths are checked before anything is thrown, so a user with two wrong settings sees both in
// the log at once. The exception itself carries only a general text; the details are in the log
// lines.
void validate_paths() {
  std::vector<std::string> errors;
  std::string dataset = pytext::str(config::get("DATASET_PATH"));
  std::string images = pytext::str(config::get("IMG_DIR"));
  if (dataset.empty() || !paths::exists(dataset)) {
    errors.push_back("Dataset not found        : " + pytext::repr_str(dataset) + " (set DATASET_PATH or CVAT_XML)");
  }
  if (images.empty() || !paths::exists(images)) {
    errors.push_back("Images folder not found  : " + pytext::repr_str(images) + " (set IMG_DIR)");
  }
  if (errors.empty()) return;
  for (const auto& e : errors) log("  ERROR: " + e);
  throw FileNotFoundError("Fix the above path errors before running.");
}

namespace {

// Compares two runs of decimal digits as numbers, whatever their length.
int compare_digits(std::string a, std::string b) {
  // Leading zeros go first, since the length test below is right only without them: "007" becomes
  // "7", and "000" becomes "0" rather than an empty text.
  auto trim = [](std::string& s) {
    size_t i = s.find_first_not_of('0');
    s = i == std::string::npos ? "0" : s.substr(i);
  };
  trim(a);
  trim(b);
  // Without leading zeros the longer number is the larger one, and at equal length text order is
  // number order. "108" beats "91" by length, where a plain text comparison would put it first.
  // Nothing is converted to an integer, so a very long run of digits cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// The first part that differs decides, from major to patch. The match must come from a pattern
// with three digit groups, as groups 1 to 3 are read.
int compare_version(const std::smatch& m, int major, int minor, int patch) {
  const int want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    int c = compare_digits(m[i + 1].str(), std::to_string(want[i]));
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

// Gives a warning text for the log or nullopt. Only heads whose route is the detector count, so
// with polygon_as_seg true a plan holding just the polygon head gets no note.
std::optional<std::string> _ultralytics_note(const std::vector<std::string>& plan, bool polygon_as_seg,
                                             const std::optional<std::string>& version) {
  std::vector<std::string> heads;  // the plan's heads that train on the detector
  for (const auto& h : plan) {
    const Head* head = find_head(h);
    if (head != nullptr && head->route_for(polygon_as_seg).kind == Route::Detector) heads.push_back(h);
  }
  if (heads.empty()) return std::nullopt;
  // Our own detector layer is not the library whose versions the note is
  // about: without a version to judge there is nothing to say.
  if (!version) return std::nullopt;
  // Anchored at the start and open at the end: "8.4.90.post1" is judged as 8.4.90, while "8.4" has
  // no third number and gives no note.
  static const std::regex kVersion(R"(^(\d+)\.(\d+)\.(\d+))");
  std::smatch m;
  if (!std::regex_search(*version, m, kVersion)) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < heads.size(); ++i) joined += (i ? ", " : "") + heads[i];
  // The bound is inclusive: 8.4.91 gets this note and 8.4.90 does not. It is tested first and
  // applies to whichever detector heads are planned, unlike the next note, which needs the polygon
  // head.
  if (compare_version(m, 8, 4, 91) >= 0) {
    return "Ultralytics " + *version + " is installed. From 8.4.91 on, YOLO training (" + joined +
           ") diverges on small datasets (measured on 8.4.108 and 8.4.150); orvane supports >=8.4.52,<8.4.91. "
           "Use ultralytics==8.4.90.";
  }
  bool polygon_on_detector = std::find(heads.begin(), heads.end(), data::POLYGON_TYPE) != heads.end();
  if (compare_version(m, 8, 4, 52) < 0 && polygon_on_detector) {
    return "Ultralytics " + *version +
           " is installed. 8.4.0-8.4.51 crash YOLO-seg polygon training on any batch with no assigned object. "
           "Use ultralytics==8.4.90.";
  }
  // Versions 8.4.52 to 8.4.90 end here, as do older ones when no polygon head trains on the
  // detector.
  return std::nullopt;
}

// ---- metrics ----

namespace {

// One row of a CSV text: comma-separated cells with double-quote quoting.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // The flag any tells a blank line from a line of empty cells: a blank line makes no row, while a
  // lone "," makes a row of two empty cells.
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // Inside quotes a doubled quote stands for one quote character, so "a""b" reads as a"b.
        // Commas and line breaks inside quotes belong to the cell.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell.push_back('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        cell.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(cell);
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      // A carriage return followed by a line feed is one line end; a lone carriage return ends a
      // line as well.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !cell.empty()) {
        row.push_back(cell);
        rows.push_back(row);
      }
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell.push_back(c);
      any = true;
    }
  }
  // The last row counts even when the text does not end in a line break.
  if (any || !cell.empty()) {
    row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

using Row = std::vector<std::pair<std::string, std::string>>;  // header -> cell, in column order

// Headers are searched for the needle as a part, so a prefix before the metric's name does not
// matter. The "(B)" or "(M)" in the needle keeps mAP50(B) from matching mAP50-95(B). The first
// matching column decides: if its text is no number the answer is nullopt, and no later column is
// tried.
std::optional<double> cell(const Row& row, const std::string& needle) {
  for (const auto& [header, text] : row) {
    if (header.find(needle) == std::string::npos) continue;
    auto x = pytext::parse_float(text);
    if (!x) return std::nullopt;
    return *x;
  }
  return std::nullopt;
}

// A metric value as the host's float() reads it (one-element tensors too).
double metric_value(const Value& v) {
  if (const auto* t = v.get_if<TensorValue>()) {
    // A tensor of another size raises; _collect_metrics catches that and turns to the results
    // table for the head.
    if (t->numel() != 1 || !t->storage) throw ValueError("only one element tensors can be converted");
    // The offset counts elements, so it is scaled by the element size: offset 3 in a Float32
    // tensor starts at byte 12. The value is copied out with memcpy because the bytes carry no
    // promise of alignment.
    const char* base = t->storage->bytes.data() + t->offset * static_cast<int64_t>(dtype_size(t->dtype()));
    switch (t->dtype()) {
      case DType::Float32: { float f; std::memcpy(&f, base, 4); return f; }
      case DType::Float64: { double d; std::memcpy(&d, base, 8); return d; }
      case DType::Int64: { int64_t i; std::memcpy(&i, base, 8); return static_cast<double>(i); }
      case DType::Int32: { int32_t i; std::memcpy(&i, base, 4); return i; }
      default: throw TypeError("unsupported metric tensor type");
    }
  }
  return numbers::to_float(v);
}

void table_metrics(const std::string& checkpoint, Dict& out) {
  // The table lies two levels above the checkpoint: for train/weights/best.pt it is
  // train/results.csv. Without that file nothing is added to out.
  std::string csv = paths::join(paths::dirname(paths::dirname(checkpoint)), "results.csv");
  if (!paths::isfile(csv)) return;
  std::ifstream in(csv, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // A UTF-8 byte order mark would otherwise become part of the first header's text.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  auto table = read_csv(text);
  // A header line alone has no figures, and the choice of the best row below reads rows[0], so at
  // least one data row is required.
  if (table.size() < 2) return;
  const auto& headers = table[0];
  std::vector<Row> rows;
  for (size_t r = 1; r < table.size(); ++r) {
    Row row;
    for (size_t c = 0; c < headers.size(); ++c) {
      // A row shorter than the header is filled up with empty cells, and cells beyond the header
      // are dropped, so each Row has one entry per column.
      row.emplace_back(headers[c], c < table[r].size() ? table[r][c] : std::string());
    }
    rows.push_back(std::move(row));
  }
  bool has_mask = false;
  for (const auto& h : headers) has_mask = has_mask || h.find("(M)") != std::string::npos;
  // A row's score is its box mAP50-95, plus the mask one when the table has mask columns: 0.40 +
  // 0.35 = 0.75 beats 0.50 + 0.20 = 0.70. A value that is missing or unreadable adds 0.
  auto fitness = [&](const Row& row) {
    double f = cell(row, "mAP50-95(B)").value_or(0.0);
    if (has_mask) f += cell(row, "mAP50-95(M)").value_or(0.0);
    return f;
  };
  // A later row has to be strictly better to take over, so of equal rows the earliest stays.
  size_t best = 0;
  double best_fit = fitness(rows[0]);
  for (size_t i = 1; i < rows.size(); ++i) {
    double f = fitness(rows[i]);
    if (f > best_fit) {  // NaN never compares greater
      best = i;
      best_fit = f;
    }
  }
  static const std::pair<const char*, const char*> kBox[] = {
      {"mAP50", "mAP50(B)"}, {"mAP50_95", "mAP50-95(B)"}, {"precision", "precision(B)"}, {"recall", "recall(B)"}};
  static const std::pair<const char*, const char*> kMask[] = {{"mask_mAP50", "mAP50(M)"},
                                                              {"mask_mAP50_95", "mAP50-95(M)"},
                                                              {"mask_precision", "precision(M)"},
                                                              {"mask_recall", "recall(M)"}};
  for (const auto& [key, needle] : kBox) {
    // The figures all come from the one best row, not from each column's own maximum. A figure
    // that cannot be read is left out rather than reported as 0.
    if (auto v = cell(rows[best], needle)) out.set(key, pytext::round(*v, 4));
  }
  if (has_mask) {
    for (const auto& [key, needle] : kMask) {
      if (auto v = cell(rows[best], needle)) out.set(key, pytext::round(*v, 4));
    }
  }
}

}  // namespace

// Gathers what figures it can and lets no reading error of one head stop the others. A head with
// no checkpoint path, or with no figure found, does not appear in the result at all.
Dict _collect_metrics(const HeadResults& results) {
  Dict out;
  for (const auto& [head, path] : results) {
    if (!path) continue;
    Dict m;
    bool checkpoint_failed = false;
    try {
      Value ckpt = weights::load(*path);
      // Detector checkpoints hold whole models, not a metric record: their
      // figures come from the run's results table, as for the library whose
      // files cannot be read restricted to weights.
      if (detector::is_detector_checkpoint(ckpt)) throw ValueError("detector checkpoint");
      if (const Dict* d = ckpt.get_if<Dict>()) {
        // Maps the checkpoint's own names to the reported ones. A dict with none of these keys is
        // no failure: the results table is not tried and the head is left out.
        static const std::pair<const char*, const char*> kKeys[] = {
            {"best_miou", "mIoU"}, {"val_f1", "f1"}, {"val_loss", "val_loss"}};
        for (const auto& [src, dst] : kKeys) {
          if (const Value* v = d->find(src)) m.set(dst, pytext::round(metric_value(*v), 4));
        }
      }
    } catch (const std::exception&) {
      checkpoint_failed = true;
    }
    if (checkpoint_failed) {
      // Runs for a file that failed to load, a detector checkpoint, or a metric that could not be
      // converted. Metrics read before the failure are still in m and are reported along with the
      // table's.
      try {
        table_metrics(*path, m);
      } catch (const std::exception&) {
        // best effort: what was read stays
      }
    }
    if (m.size() > 0) out.set(head, m);
  }
  return out;
}

// ---- YOLO fp32 retry and salvage ----

std::string error_message(const std::exception& e) {
  // The what() text of a c10 error includes a backtrace; this keeps the log line to the message
  // itself.
  if (const auto* ce = dynamic_cast<const c10::Error*>(&e)) return ce->what_without_backtrace();
  return e.what();
}

// Runs the attempt at most twice, so it must be repeatable, and it has to read YOLO_AMP itself
// each time, since the setting is the only thing changed between the two calls. An error in the
// second attempt goes to the caller.
void _retry_in_fp32(const std::function<void()>& attempt, const LogFn& log_fn) {
  std::string first_error;
  try {
    attempt();
    return;
  } catch (const output_guard::OutputIsInput&) {
    // This handler must stay ahead of the general one, which would otherwise take the error and
    // start a pointless second training.
    throw;  // no precision mends an output that is an input
  } catch (const std::exception& e) {
    // With AMP already off, a second attempt would run under the same settings, so the error is
    // passed on as it is.
    if (!config::get_bool("YOLO_AMP")) throw;
    // Only the text is kept. The retry runs after the handler has ended, when the exception, and
    // whatever it holds on to, has been released.
    first_error = error_message(e);
  }
  _free_gpu();
  Value previous = config::get("YOLO_AMP");
  log_line(log_fn, "  AMP (fp16) training failed: " + first_error);
  log_line(log_fn,
           "  Retrying once in fp32 (amp=False) \xE2\x80\x94 the standard fix for the AMP NaN val-loss on newer "
           "GPUs...");
  config::set("YOLO_AMP", false);
  try {
    attempt();
  } catch (...) {
    // The setting is put back on failure as well as on success; otherwise the heads trained after
    // this one would silently run in fp32.
    config::set("YOLO_AMP", previous);
    throw;
  }
  config::set("YOLO_AMP", previous);
}

std::optional<std::string> _train_yolo_with_fp32_fallback(const YoloTrainFn& train_fn, const Images& images,
                                                          const LogFn& log_fn) {
  std::optional<std::string> result;
  // The result is assigned only when an attempt returns, so a first attempt that threw leaves
  // nothing behind in it.
  _retry_in_fp32([&] { result = train_fn(images, log_fn); }, log_fn);
  return result;
}

std::optional<std::string> _salvage_yolo_best(const std::string& save_dir, double run_start) {
  std::string best = paths::join(save_dir, "train", "weights", "best.pt");
  try {
    // The time test keeps out a best.pt left by an earlier run in the same folder: with run_start
    // 1000.0 a file of 999.5 is ignored and one of 1000.0 is taken. The caller must take run_start
    // before training begins, on the same clock as file times.
    if (paths::exists(best) && paths::getmtime(best) >= run_start) return best;
  } catch (const OSError&) {
  }
  // Also reached when the file system refuses the question, for instance when the file vanishes
  // between the two calls: that counts as nothing to salvage.
  return std::nullopt;
}

// ---- seeding and GPU release ----

void _set_seed(int64_t seed) {
  try {
    // The C generator takes only an unsigned int, so a larger seed loses its high bits here, while
    // torch below gets all 64. Two seeds that differ only in the high bits give the same std::rand
    // sequence.
    std::srand(static_cast<unsigned>(seed));
    // Seeds the CPU generator and, when CUDA is present, every device's.
    torch::manual_seed(static_cast<uint64_t>(seed));
  } catch (const std::exception&) {
    // best effort
  }
}

void _free_gpu() {
  // Errors end here because _retry_in_fp32 calls this between its attempts, and a failed query
  // must not cost the run its retry.
  try {
    // Nothing is cached without CUDA; this build's tensor library holds no
    // CUDA allocator to empty.
    (void)torch::cuda::is_available();
  } catch (const std::exception&) {
  }
}

}  // namespace orvane::master_train
