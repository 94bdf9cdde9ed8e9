/*
 * Turns networks into plain values that a weight file can hold, and back. On the way out,
 * make_checkpoint wraps one or two model records in a dict and save_checkpoint writes it through a
 * temporary file. On the way in, load_checkpoint reads the file, checks its form, picks the record
 * to use and has model_from_record build a network from the description, then fill in weights and
 * class names. Failures to read or rebuild a record are reworded as RuntimeError with the file's
 * name.
 */
#include "detector/checkpoint.h"

#include <ATen/ATen.h>

#include <chrono>
#include <filesystem>

#include "common/clock_text.h"
#include "common/errors.h"
#include "common/files.h"
#include "detector/implied_weights.h"
#include "detector/logger.h"
#include "detector/version.h"
#include "weights/weights_file.h"

namespace orvane::detector {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_record(const std::string& origin, const std::string& what) {
  throw RuntimeError(origin + " does not hold a detector model record: " + what);
}

}  // namespace

Value model_record(const DetectionModelImpl& model, bool half) {
  Dict names;
  for (const auto& [id, name] : model.names) names.set(Value(id), Value(name));
  std::vector<float> s(model.strides().begin(), model.strides().end());
  Dict sd;
  // Marks the dict to be written back as an OrderedDict.
  sd.ordered_dict = true;
  for (const auto& [k, t] : state_dict(model)) {
    at::Tensor c = t.detach().to(at::kCPU);
    // Only floating-point tensors are narrowed; integer ones keep their type. Narrowing loses
    // precision for good: a weight of 0.1 is stored as about 0.09998, and loading widens that
    // value without restoring the rest.
    if (half && c.is_floating_point()) c = c.to(at::kHalf);
    sd.set(Value(k), Value(weights::from_torch(c.contiguous())));
  }
  Dict rec;
  rec.set(Value("class"), Value(model.class_name()));
  rec.set(Value("yaml"), model.yaml());
  rec.set(Value("names"), Value(std::move(names)));
  rec.set(Value("stride"), Value(weights::from_torch(at::tensor(s, at::kFloat))));
  rec.set(Value("state_dict"), Value(std::move(sd)));
  return Value(std::move(rec));
}

std::shared_ptr<DetectionModelImpl> model_from_record(const Value& record, const std::string& origin) {
  // The record's form, and the weights its description implies against the
  // stored ones, are checked before anything is built: a small file cannot
  // ask for a large network.
  check_model_record(record, origin);
  // The pointers taken here are used without null checks, so this code depends on
  // check_model_record having thrown for a record that lacks these entries.
  const Dict* rec = record.get_if<Dict>();
  const Value* cls = rec->find("class");
  const Value* yaml = rec->find("yaml");
  const Value* sdv = rec->find("state_dict");
  std::shared_ptr<DetectionModelImpl> model;
  try {
    // Lives until the end of the try block, so the changed log level covers the build only.
    LoggerLevelGuard quiet(LogLevel::Warning);
    model = build_model(cls->as<std::string>(), *yaml);
  } catch (const ValueError& e) {
    throw RuntimeError(origin + ": the stored model cannot be built: " + e.what());
  }
  std::vector<std::pair<std::string, at::Tensor>> tensors;
  for (const auto& [k, v] : sdv->as<Dict>().items) {
    if (!k.is<std::string>() || !v.is<TensorValue>()) not_record(origin, "a state_dict entry that is not a named tensor");
    at::Tensor t = weights::to_torch(v.as<TensorValue>());
    // Undoes the 16-bit storage, and brings 64-bit floats to float32 as well; integer tensors pass
    // unchanged.
    if (t.is_floating_point()) t = t.to(at::kFloat);
    tensors.emplace_back(k.as<std::string>(), t);
  }
  try {
    load_state_dict(*model, tensors);
  } catch (const ValueError& e) {
    throw RuntimeError(origin + ": " + e.what());
  }
  // The names are optional: without the entry the model keeps those it was built with.
  if (const Value* nv = rec->find("names")) {
    std::map<int64_t, std::string> names;
    if (const Dict* d = nv->get_if<Dict>()) {
      for (const auto& [k, v] : d->items) {
        if (!k.is<int64_t>() || !v.is<std::string>()) not_record(origin, "'names' must map class ids to names");
        names[k.as<int64_t>()] = v.as<std::string>();
      }
    } else if (const List* l = nv->get_if<List>()) {
      // A list gives each name its position as id, so the first entry becomes class 0.
      for (size_t i = 0; i < l->items.size(); ++i) {
        if (!l->items[i].is<std::string>()) not_record(origin, "'names' must hold texts");
        names[static_cast<int64_t>(i)] = l->items[i].as<std::string>();
      }
    } else if (!nv->is_none()) {
      not_record(origin, "'names' must be a dict or a list");
    }
    // An empty dict or list counts as no names and leaves the model's own in place.
    if (!names.empty()) model->names = std::move(names);
  }
  return model;
}

Value make_checkpoint(const CheckpointParts& p) {
  if (!p.model) throw ValueError("a checkpoint needs a model");
  Dict c;
  c.set(Value("date"), Value(clock_text::local_isoformat(std::chrono::system_clock::now())));
  c.set(Value("version"), Value(version()));
  c.set(Value("epoch"), Value(p.epoch));
  c.set(Value("best_fitness"), p.best_fitness);
  c.set(Value("model"), model_record(*p.model, p.half));
  // The key is written even without a second model, as None, which load_checkpoint takes as a sign
  // to use 'model'.
  c.set(Value("ema"), p.ema ? model_record(*p.ema, p.half) : Value());
  c.set(Value("updates"), p.updates);
  c.set(Value("optimizer"), p.optimizer);
  c.set(Value("train_args"), Value(p.train_args));
  if (p.train_metrics) c.set(Value("train_metrics"), *p.train_metrics);
  return Value(std::move(c));
}

void save_checkpoint(const Value& checkpoint, const std::string& path) {
  fs::path target(path);
  // A bare file name has no parent path, and there is then no folder to create.
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // As every output: an earlier checkpoint's mode is kept and a link is
  // written through. The archive's top folder keeps the name it has always
  // had ("best.pt.partial"); a failed write names the checkpoint.
  files::replace_atomically(
      path,
      [&](const std::string& temp) {
        weights::save_into(checkpoint, temp, files::replaced_name(temp) + ".partial", path);
      },
      {.as_overwrite = true});
}

// Tests only that the keys are there, not what they hold; model_from_record does the closer
// checks. The 'ema' entry is not looked at.
bool is_detector_checkpoint(const Value& value) {
  const Dict* d = value.get_if<Dict>();
  if (!d) return false;
  const Value* m = d->find("model");
  if (!m) return false;
  const Dict* rec = m->get_if<Dict>();
  return rec && rec->contains("class") && rec->contains("yaml") && rec->contains("state_dict");
}

LoadedCheckpoint load_checkpoint(const std::string& path) {
  std::error_code ec;
  // With an error code, exists() returns false on a failed lookup instead of throwing, so a path
  // that cannot be examined is also reported as not found.
  if (!fs::exists(path, ec)) throw FileNotFoundError("detector checkpoint not found: " + path);
  const std::string refused = path + " is not a detector checkpoint that this system can read";
  LoadedCheckpoint out;
  try {
    out.checkpoint = weights::load(path);
  } catch (const weights::WeightFileError& e) {
    throw RuntimeError(refused + " (" + e.what() +
                       "). Only data-only checkpoints written by this system's detector layer are accepted; "
                       "checkpoints that store pickled Python model objects are refused.");
  }
  if (!is_detector_checkpoint(out.checkpoint))
    throw RuntimeError(refused + ": expected a dict whose 'model' entry is a model record with 'class', 'yaml', "
                       "'names', 'stride' and 'state_dict'.");
  const Dict& c = out.checkpoint.as<Dict>();
  const Value* ema = c.find("ema");
  // A missing, None or empty 'ema' falls back to 'model'. Any other value is taken as the record,
  // and a malformed one is an error, not a reason to fall back.
  const bool use_ema = ema && ema->truthy();
  // The lookup of 'model' cannot be null here, because is_detector_checkpoint has found it.
  out.model = model_from_record(use_ema ? *ema : *c.find("model"), path);
  // Training arguments of another kind than a dict are ignored, leaving the field empty; the whole
  // checkpoint still holds them.
  if (const Value* ta = c.find("train_args"); ta && ta->is<Dict>()) out.train_args = ta->as<Dict>();
  return out;
}

}  // namespace orvane::detector
