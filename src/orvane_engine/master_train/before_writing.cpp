// What a training run judges before its first write (before the run folder
// and the master log exist): the run folder a SAVE_DIR key names, the key the
// bundle will be signed with, the dataset in its format, the folders of the
// heads it will train, and the values those heads derive from knobs. Each
// refusal is one error naming where the value came from; nothing has been
// written when it comes.
#include <algorithm>
#include <exception>
#include <set>

#include "common/errors.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/config/knob_limits.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/orvane_data/loaders.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "orvane_engine/orvane_tag/tag_samples.h"
#include "orvane_infer/signing/crypto.h"

namespace orvane::master_train {

namespace {

constexpr std::string_view kSaveDir = "SAVE_DIR";

// The last entry of `overrides` that gives `knob` a value; nullptr for none.
const std::pair<std::string, Value>* last_entry(const config::Overrides& overrides, std::string_view knob) {
  const std::pair<std::string, Value>* found = nullptr;
  for (const auto& entry : overrides) {
    if (!entry.second.is_none() && pytext::upper(entry.first) == knob) found = &entry;
  }
  return found;
}

// The same error kind with `message`: an operating system's error keeps its
// kind, errno and file; any other is a ValueError.
[[noreturn]] void refuse_with(const std::exception& e, const std::string& message) {
  if (const auto* os = dynamic_cast<const OSError*>(&e)) {
    const int err = os->error_number();
    const std::string file = os->filename() ? *os->filename() : std::string();
    if (dynamic_cast<const FileNotFoundError*>(&e)) throw FileNotFoundError(message, err, file);
    if (dynamic_cast<const PermissionError*>(&e)) throw PermissionError(message, err, file);
    if (dynamic_cast<const IsADirectoryError*>(&e)) throw IsADirectoryError(message, err, file);
    throw OSError(message, err, file);
  }
  throw ValueError(message, std::current_exception());
}

}  // namespace

std::string _source_of(const RunArgs& args, std::string_view knob) {
  if (auto it = args.filled_by.find(std::string(knob)); it != args.filled_by.end()) return it->second;
  if (const auto* entry = last_entry(args.overrides, knob)) return args.channel + " " + entry->first;
  const std::string& variable = config::env_variable(knob);
  if (!variable.empty() && std::getenv(variable.c_str()) != nullptr) return "environment variable " + variable;
  return std::string(knob);
}

RunArgs _with_run_folder(const RunArgs& given) {
  const auto* entry = last_entry(given.overrides, kSaveDir);
  if (entry == nullptr) return given;
  RunArgs args = given;
  const std::string source = given.channel + " " + entry->first;
  const Value folder = config::knob_value(kSaveDir, entry->second, source);
  const std::string& dir = folder.as<std::string>();
  if (dir.empty()) throw ValueError(source + ": SAVE_DIR must name the run folder, got ''");
  if (given.save_dir && paths::abspath(*given.save_dir) != paths::abspath(dir)) {
    throw ValueError(source + ": SAVE_DIR names the run folder " + pytext::repr_str(dir) + ", and " +
                     given.names.output + " names another, " + pytext::repr_str(*given.save_dir) +
                     ": give the run folder once");
  }
  args.save_dir = dir;
  std::erase_if(args.overrides, [](const auto& e) { return pytext::upper(e.first) == kSaveDir; });
  return args;
}

std::optional<signing::KeyArg> _judged_sign_key(const RunArgs& args) {
  if (!args.sign_key || !args.sign_key->truthy()) return std::nullopt;
  const signing::KeyArg& key = *args.sign_key;
  // The public half of a pair, told by its neighbour or its name.
  signing::refuse_public_key(key);
  const std::string refusing =
      args.names.sign_key + ": refusing to sign with " +
      (key.kind == signing::KeyArg::Kind::Path ? pytext::repr_str(key.value) : std::string("the key bytes given"));
  std::string secret;
  try {
    secret = signing::_load_key_bytes(key);
  } catch (const std::exception& e) {
    refuse_with(e, refusing + ": it cannot be read: " + e.what());
  }
  if (secret.size() != 32) {
    throw ValueError(refusing + ": an Ed25519 private key is 32 raw bytes, and it holds " +
                     std::to_string(secret.size()));
  }
  (void)signing::crypto::public_from_private(secret);
  // What was judged is what signs: a key read from a pipe is read once.
  return signing::KeyArg::bytes(std::move(secret));
}

std::vector<std::string> _planned_heads(const std::set<std::string>& present) {
  std::vector<std::string> out;
  for (const Head& head : heads()) {
    if (present.count(head.type) && config::get_bool(head.switch_knob)) out.push_back(head.type);
  }
  return out;
}

void _judge_dataset(const RunArgs& args, const EarlyRead& early) {
  const std::string dataset = pytext::str(config::get("DATASET_PATH"));
  const std::string forced = pytext::lower(pytext::strip(pytext::str(config::get("DATASET_FORMAT"))));
  // A format given that the loaders' own detection contradicts: said beside
  // the refusal, so that the user sees why the file did not read.
  auto detected_otherwise = [&]() -> std::string {
    try {
      const std::string detected = data::detect_format(dataset);
      if (detected == forced) return {};
      return "; " + dataset + " is detected as " + detected + ": leave the format out to have it detected";
    } catch (const std::exception&) {
      return {};
    }
  };
  if (early.error) {
    if (forced.empty()) std::rethrow_exception(early.error);
    try {
      std::rethrow_exception(early.error);
    } catch (const Error& e) {
      refuse_with(e, _source_of(args, "DATASET_FORMAT") + ": " + e.what() + detected_otherwise());
    }
  }
  const data::TypeCount counted = data::count_annotation_types(early.dataset.images);
  if (!forced.empty() && counted.present.empty()) {
    const std::string otherwise = detected_otherwise();
    if (!otherwise.empty()) {
      throw ValueError(_source_of(args, "DATASET_FORMAT") + ": no annotations found in " + dataset + " read as " +
                       forced + otherwise);
    }
  }
  const std::vector<std::string> planned = _planned_heads(counted.present);
  // Each planned head's checkpoints and sidecars lie in the run folder, where
  // the bundle packs them.
  const std::string save_dir = pytext::str(config::get("SAVE_DIR"));
  for (const std::string& type : planned) {
    const std::string knob = find_head(type)->folder_knob;
    try {
      _refuse_heads_outside({type}, {{type, pytext::str(config::get(knob))}}, save_dir);
    } catch (const ValueError& e) {
      // Named by where the folder came from when a caller gave it.
      const std::string source = _source_of(args, knob);
      if (source == knob) throw;
      throw ValueError(source + ": " + e.what());
    }
  }
  // The tag head draws round(tagged images x TAG_NEG_RATIO) background
  // images: a count that is no number is refused here, naming the knob.
  if (std::find(planned.begin(), planned.end(), data::TAG_TYPE) != planned.end()) {
    int64_t tagged = 0;
    for (const data::ImageRecord& image : early.dataset.images) tagged += image.tags.empty() ? 0 : 1;
    const double ratio = config::get_float("TAG_NEG_RATIO");
    try {
      (void)orvane_tag::negative_count(static_cast<double>(tagged), ratio);
    } catch (const ValueError& e) {
      throw ValueError(_source_of(args, "TAG_NEG_RATIO") + ": the tag head would draw " + std::to_string(tagged) +
                       " tagged image(s) x TAG_NEG_RATIO " + pytext::repr(Value(ratio)) +
                       " background images, which is no count (" + e.what() + "); give a smaller TAG_NEG_RATIO");
    }
  }
}

}  // namespace orvane::master_train
