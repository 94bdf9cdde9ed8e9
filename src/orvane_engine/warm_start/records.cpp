// Warm-start records and base-bundle lookup: where each head's model lies in
// an unpacked bundle, the per-head "warm_start.json" and its log lines.
#include <c10/util/Exception.h>

#include <filesystem>
#include <new>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/warm_start/warm_start.h"
#include "orvane_engine/warm_start/warm_start_detail.h"
#include "orvane_infer/model/layout.h"

namespace orvane::warm_start {

namespace fs = std::filesystem;

// heads_in reports heads in this order.
const std::vector<std::string> kHeads = {"bbox", "polygon", "keypoint", "polyline", "tag"};
const std::vector<std::pair<std::string, std::string>> kSegRel = {
    {"polygon", model::kPolygonSegRel},
    {"keypoint", model::kKeypointSegRel},
    {"polyline", model::kPolylineSegRel},
};
// "polygon" stands in both tables, since a bundle may hold either kind of model for it. A trainer
// looks up its own kind first and uses the other table only to explain a missing file.
const std::vector<std::pair<std::string, std::string>> kYoloRel = {
    {"bbox", model::kBboxRel},
    {"polygon", model::kPolygonYoloRel},
};

const char* const kSegAltReason =
    "the base bundle's polygon model is YOLO-seg (trained on CPU, or with POLYGON_USE_SEG=false) but this run "
    "trains polygon as HRNet seg - set POLYGON_USE_SEG=false to warm-start it";
const char* const kYoloAltReason =
    "the base bundle's polygon model is HRNet seg (trained on a GPU) but this run trains polygon as YOLO-seg - "
    "set POLYGON_USE_SEG=true (needs a CUDA GPU) to warm-start it";

namespace {

const char* const kNoRecordReason = "no warm-start record: the head failed before its model was built";

// A null reason leaves the "reason" key out, which is how summarize marks a run without warm
// start.
Value scratch_record(const std::string* reason) {
  Dict d;
  d.set(Value("init"), Value("scratch"));
  if (reason) d.set(Value("reason"), Value(*reason));
  return Value(std::move(d));
}

List text_list(const std::vector<std::string>& names) {
  List l;
  for (const auto& n : names) l.items.emplace_back(n);
  return l;
}

// An unknown setting counts as off; other errors from the config pass through.
bool strict_on() {
  try {
    return config::get_bool("BASE_BUNDLE_STRICT");
  } catch (const KeyError&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> rel_of(const std::vector<std::pair<std::string, std::string>>& table,
                                  const std::string& head) {
  for (const auto& [h, rel] : table)
    if (h == head) return rel;
  return std::nullopt;
}

// Root of the unpacked base bundle. An empty text means that no bundle is in use, and _locate then
// returns before it writes or logs anything.
std::string base_dir() {
  Value v;
  try {
    v = config::get("_BASE_BUNDLE_DIR");
  } catch (const KeyError&) {
    return "";
  }
  if (!v.truthy()) return "";
  return pytext::str(v);
}

std::vector<std::string> heads_in(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& head : kHeads) {
    std::vector<std::string> candidates;
    if (auto r = rel_of(kSegRel, head)) candidates.push_back(*r);
    if (auto r = rel_of(kYoloRel, head)) candidates.push_back(*r);
    if (head == "tag") candidates.emplace_back(model::kTagRel);
    for (const auto& c : candidates) {
      if (paths::exists(paths::join(root, c))) {
        out.push_back(head);
        // One file is enough; without the break a bundle with both polygon models would list the
        // head twice.
        break;
      }
    }
  }
  return out;
}

// The error code overload keeps a missing record from raising. A record left from before would be
// taken by read_record for the current one.
void clear_record(const std::string& save_dir) {
  std::error_code ec;
  fs::remove(paths::join(save_dir, RECORD_NAME), ec);
}

// A missing, unreadable or malformed record gives None, which summarize turns into a scratch
// record.
Value read_record(const std::string& save_dir) {
  try {
    return json::loads(files::read_file(paths::join(save_dir, RECORD_NAME)));
  } catch (const std::exception&) {
    return Value();
  }
}

// One record per planned head. With `active` false no folder is looked at and each head gets
// {"init": "scratch"}; with it true, a head that left no record gets the same plus
// kNoRecordReason. Each planned head must have an entry in `head_dirs` when active, or KeyError is
// thrown.
Dict summarize(const std::vector<std::string>& plan, const std::map<std::string, std::string>& head_dirs,
               bool active) {
  Dict out;
  for (const auto& head : plan) {
    Value rec;
    if (active) {
      auto it = head_dirs.find(head);
      if (it == head_dirs.end()) throw KeyError(head);
      rec = read_record(it->second);
    }
    if (rec.is_none()) {
      const std::string reason = kNoRecordReason;
      rec = scratch_record(active ? &reason : nullptr);
    }
    out.set(Value(head), std::move(rec));
  }
  return out;
}

// Makes the folder first, so a record can be written before anything else has created it.
void _write(const std::string& save_dir, const Value& rec) {
  files::make_dirs(save_dir);
  const std::string record = paths::join(save_dir, RECORD_NAME);
  files::write_file(record, json::dumps_indented(rec, 2, /*ensure_ascii=*/true));
}

// The platform separator is already "/".
std::string _rel(const std::string& path) { return paths::relpath(path, base_dir()); }

void _scratch(const std::string& head, const std::string& save_dir, const LogFn& log_fn,
              const std::string& reason, bool strict) {
  // Thrown before the record and the log line are written, so a strict failure leaves no scratch
  // record behind. Both the argument and the setting must be on.
  if (strict && strict_on())
    throw RuntimeError(head + ": can't warm-start from the base bundle \u2014 " + reason +
                       " (BASE_BUNDLE_STRICT is on)");
  _write(save_dir, scratch_record(&reason));
  log_line(log_fn, "  Warm start   : NO - " + head + " trains from scratch: " + reason);
}

Dict TensorCounts::to_dict() const {
  Dict d;
  d.set(Value("transferred"), Value(transferred));
  d.set(Value("class_remapped"), Value(class_remapped));
  d.set(Value("reset"), Value(reset));
  // Left out when unset, so a reader can tell "not counted" from zero.
  if (class_reset) d.set(Value("class_reset"), Value(*class_reset));
  return d;
}

// Writes the record of a successful warm start and logs its summary. With old classes cat, dog and
// new classes dog, bird, it reports dog as kept, bird as added and cat as removed.
void _started(const std::string& head, const std::string& save_dir, const LogFn& log_fn,
              const std::string& source, const std::string& architecture,
              const std::vector<std::string>& old_classes, const std::vector<std::string>& new_classes,
              const TensorCounts& tensors, const Dict& base) {
  const std::set<std::string> old_set(old_classes.begin(), old_classes.end());
  const std::set<std::string> new_set(new_classes.begin(), new_classes.end());
  std::vector<std::string> kept, added, removed;
  // The sets only answer lookups; walking the lists keeps each group in the order of its class
  // list.
  for (const auto& n : new_classes) (old_set.count(n) ? kept : added).push_back(n);
  for (const auto& n : old_classes)
    if (!new_set.count(n)) removed.push_back(n);
  // A shared name alone doesn't prove that class weights were carried. Some tensor must have been
  // remapped and none with a class axis reset: 4 remapped and 2 class resets still give false. An
  // unset class_reset counts as 0.
  const bool carried = !kept.empty() && tensors.class_remapped > 0 && tensors.class_reset.value_or(0) == 0;

  Dict classes;
  classes.set(Value("kept"), Value(text_list(kept)));
  classes.set(Value("added"), Value(text_list(added)));
  classes.set(Value("removed"), Value(text_list(removed)));
  Dict rec;
  rec.set(Value("init"), Value("base_bundle"));
  rec.set(Value("source"), Value(source));
  rec.set(Value("architecture"), Value(architecture));
  rec.set(Value("classes"), Value(std::move(classes)));
  rec.set(Value("class_weights_carried"), Value(carried));
  rec.set(Value("tensors"), Value(tensors.to_dict()));
  // A caller with no checkpoint details passes an empty `base`, and the key is left out.
  if (!base.items.empty()) rec.set(Value("base_checkpoint"), Value(base));
  _write(save_dir, Value(std::move(rec)));

  log_line(log_fn, "  Warm start   : " + head + " <- base bundle " + source + " (" + architecture + ")");
  std::string parts = "kept " + std::to_string(kept.size());
  if (!added.empty()) parts += ", added " + pytext::repr_texts(added) + " (fresh class weights)";
  if (!removed.empty()) parts += ", dropped " + pytext::repr_texts(removed);
  log_line(log_fn, "    classes    : " + parts + " - matched by name");
  log_line(log_fn, "    tensors    : " + std::to_string(tensors.transferred) + " transferred, " +
                       std::to_string(tensors.class_remapped) + " class-remapped, " +
                       std::to_string(tensors.reset) + " reset");
  // Tested first because `carried` is false here too, and the second note would then blame the
  // layer's shape instead of the missing common class.
  if (kept.empty()) {
    log_line(log_fn,
             "    NOTE: no class in common with the base bundle - only the shared features carry over; every "
             "class output starts fresh.");
  } else if (!carried) {
    log_line(log_fn,
             "    NOTE: the class-output layer changed shape with the class count, so learned class weights "
             "could not carry over - the shared features did.");
  }
}

// Gives the path of the head's model only if it exists. The two empty results differ: without a
// base bundle nothing is recorded, while a bundle that lacks the model leaves a scratch record
// through _scratch. Callers therefore just start fresh on an empty result and record nothing
// themselves.
std::optional<std::string> _locate(const std::string& head, const std::string& rel, const std::string& save_dir,
                                   const LogFn& log_fn, const std::optional<std::string>& alt_rel,
                                   const std::string& alt_reason) {
  const std::string root = base_dir();
  if (root.empty()) return std::nullopt;
  const std::string path = paths::join(root, rel);
  if (paths::exists(path)) return path;
  if (alt_rel && paths::exists(paths::join(root, *alt_rel))) {
    _scratch(head, save_dir, log_fn, alt_reason);
  } else {
    // The false exempts this case from BASE_BUNDLE_STRICT: a bundle that never had this head is no
    // error, even in a strict run.
    _scratch(head, save_dir, log_fn, "the base bundle has no " + head + " model", false);
  }
  return std::nullopt;
}

// Turns an exception into the reason text for _scratch, naming it by its host-style type. A
// ValueError with the message "bad" gives "its checkpoint could not be used (ValueError: bad)"; a
// type not matched below is shown as RuntimeError.
std::string unusable_reason(const std::exception& e) {
  std::string type = "RuntimeError";
  std::string message = e.what();
  if (const auto* oe = dynamic_cast<const Error*>(&e)) {
    type = oe->kind();
    // The host shows a KeyError by the repr of its key.
    if (type == "KeyError") message = pytext::repr_str(message);
  } else if (const auto* ce = dynamic_cast<const c10::Error*>(&e)) {
    // what() of a c10 error can include a C++ backtrace, which has no place in a one-line reason.
    message = ce->what_without_backtrace();
    if (dynamic_cast<const c10::IndexError*>(&e)) type = "IndexError";
    else if (dynamic_cast<const c10::ValueError*>(&e)) type = "ValueError";
    else if (dynamic_cast<const c10::TypeError*>(&e)) type = "TypeError";
    else if (dynamic_cast<const c10::NotImplementedError*>(&e)) type = "NotImplementedError";
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    type = "MemoryError";
  } else if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    type = "OSError";
    // The code's message is the bare system error text, without the paths that what() adds.
    message = fe->code().message();
  }
  return "its checkpoint could not be used (" + type + ": " + message + ")";
}

}  // namespace orvane::warm_start
