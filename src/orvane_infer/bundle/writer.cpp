// The bundle writer.
#include <cstdio>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/paths.h"
#include "weights/weights_file.h"

namespace orvane::bundle {

namespace {

// Keys come from _inside_key and so are normalised; refuse anything that
// could still name a place outside the folder when unpacked.
bool safe_key(const std::string& key) {
  if (key.empty() || key[0] == '/' || key.find('\0') != std::string::npos) return false;
  for (const auto& part : paths::components(key)) {
    if (part == "..") return false;
  }
  return key != "." && !paths::components(key).empty();
}

}  // namespace

std::optional<std::string> write_bundle(const std::string& save_dir, const HeadResults& results,
                                        const WriteOptions& options) {
  const LogFn& log = options.log_fn;
  Dict files;
  Dict tasks;
  std::string real_root;  // resolved lazily, once

  // `head`: the head whose checkpoint this is; null for a sidecar.
  auto add = [&](const std::string& abs_path, const std::string* head) -> std::optional<std::string> {
    if (abs_path.empty()) return std::nullopt;
    paths::check_no_nul(abs_path);
    if (!paths::exists(abs_path)) return std::nullopt;
    std::optional<std::string> key = _inside_key(abs_path, save_dir);
    if (!key) {
      throw RuntimeError("cannot bundle " + abs_path + ": it is not inside " + save_dir +
                         " (bundle keys are relative to the run folder; unpacking would reject it)");
    }
    if (!safe_key(*key)) {
      throw RuntimeError("cannot bundle " + abs_path + ": its bundle key " + *key + " is not a plain relative path");
    }
    // A file inside the folder by name but outside it through a symbolic
    // link would smuggle foreign content into the bundle.
    if (real_root.empty()) real_root = paths::realpath(save_dir);
    if (!is_within(paths::realpath(abs_path), real_root)) {
      // A head that trained is in the bundle or the bundle is not written:
      // never an earlier bundle replaced by one that lacks it.
      if (head != nullptr) {
        throw RuntimeError("cannot bundle the " + *head + " head: its checkpoint " + abs_path +
                           " is a symbolic link that leads outside " + save_dir +
                           " (a bundle packs no file from outside its run folder)");
      }
      log_line(log, "  [bundle] not packed: " + abs_path + " is a symbolic link that leads outside " + save_dir);
      return std::nullopt;
    }
    files.set(*key, Bytes{files::read_file(abs_path)});
    return key;
  };

  for (const auto& [type, path] : results) {
    std::optional<std::string> key = add(path, &type);
    if (!key) continue;
    std::string folder = paths::dirname(path);
    List sidecars;
    for (const char* name : kSidecarNames) {
      if (auto sc = add(folder.empty() ? std::string(name) : paths::join(folder, name), nullptr)) {
        sidecars.items.emplace_back(*sc);
      }
    }
    Dict task;
    task.set("weights", *key);
    task.set("kind", _kind_for(*key));
    task.set("sidecars", sidecars);
    tasks.set(type, task);
  }

  if (files.items.empty()) {
    log_line(log, "  [bundle] nothing to bundle — no checkpoints found.");
    return std::nullopt;
  }

  // The embedded files are moved, not copied, into the payload: the writer
  // holds their total size in memory once.
  size_t total = 0;
  for (const auto& kv : files.items) total += kv.second.as<Bytes>().data.size();
  const size_t file_count = files.items.size();

  Dict payload;
  payload.set("format", BUNDLE_FORMAT);
  payload.set("dataset_format", options.dataset_format ? Value(*options.dataset_format) : Value());
  List types;
  for (const auto& t : options.present_types) types.items.emplace_back(t);
  payload.set("present_types", types);
  payload.set("tasks", tasks);
  payload.set("files", std::move(files));
  if (!options.train_meta.items.empty()) payload.set("train_meta", options.train_meta);
  const bool sign = options.sign_key && options.sign_key->truthy();
  if (sign) payload.set("signature", signing::sign_payload(payload, *options.sign_key));

  std::optional<std::string> name = _clean_bundle_name(options.bundle_name);
  const std::string bundle_path = paths::join(save_dir, name ? *name : std::string(BUNDLE_NAME));
  // Written to a temporary file beside it, then moved into place; the
  // temporary file never outlives a failure. As every output: an earlier
  // bundle's mode is kept, and a link at the bundle's path is written
  // through (the temporary file then lies beside the file it names). The
  // last look for an interrupt comes once the file is on the device and
  // closed, right before the move: one that came while it was written or
  // synced stops short of it, so an earlier bundle of that name stays as it
  // was. The archive's top folder is the name of the file written, as it has
  // always been; a failed write names the bundle.
  const Value whole(std::move(payload));
  files::replace_atomically(
      bundle_path,
      [&](const std::string& temp) { weights::save_into(whole, temp, files::replaced_name(temp), bundle_path); },
      {.as_overwrite = true, .before_rename = check_interrupt});

  char size[64];
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(total) / 1000000.0);

  // The bundle is in place: a failing log callable must not turn the write
  // into a reported failure.
  try {
    log_line(log, "  [bundle] wrote " + std::to_string(file_count) + " file(s) (" + size + " MB) → " +
                      bundle_path);
    for (const auto& [type, task] : tasks.items) {
      const Dict& t = task.as<Dict>();
      log_line(log, "    • " + pytext::ljust(type.as<std::string>(), 10) + " " +
                        pytext::ljust(t.find("kind")->as<std::string>(), 5) + " " +
                        t.find("weights")->as<std::string>());
    }
    if (sign) log_line(log, "    • signed (ed25519) — recipients verify with the matching .pub");
  } catch (const std::exception&) {
  }
  return bundle_path;
}

}  // namespace orvane::bundle
