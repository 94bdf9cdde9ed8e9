// The model bundle: one weight file holding every trained head of a run
// (checkpoints and class sidecars keyed by their path in the run folder),
// optionally Ed25519-signed. Written atomically, read through the
// weights-only reader, unpacked with every destination checked to stay
// inside the target folder.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/value.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::bundle {

inline constexpr const char* BUNDLE_NAME = "orvane_model.pt";
inline constexpr const char* BUNDLE_FORMAT = "orvane-bundle/v1";
// Kept for the record: the reader is always restricted to weights, so no
// library version gate applies (see README, Security).
inline constexpr std::array<int, 3> kMinSafeTorch = {2, 6, 0};
inline constexpr std::array<const char*, 4> kSidecarNames = {
    "polygon_classes.json", "kp_classes.json", "polyline_classes.json", "tag_names.json"};

// ---- names and keys ----

// A bare file name ending in ".pt" (any case), or nullopt for a falsy name.
// ValueError "invalid model name <repr>: give a plain filename like
// orvane_lettuce_v3.pt" for a last part that is empty, ".", "..", or holds ":".
std::optional<std::string> _clean_bundle_name(const Value& name);
// The relative path from `root` to `path`, computed on the texts.
std::string _relkey(const std::string& path, const std::string& root);
// The bundle key of `path` inside `root`, trying the paths as written, then
// resolved; nullopt when it lies outside.
std::optional<std::string> _inside_key(const std::string& path, const std::string& root);
// Whether a file inside `save_dir` by name reaches a place outside it once
// every link is resolved (also a dangling one, as writing through it would
// create the file there). The bundle packs no such file: the run refuses a
// planned head whose checkpoint or sidecar name does so before it trains,
// and write_bundle fails naming the head when its checkpoint does.
bool leads_outside(const std::string& path, const std::string& save_dir);
// "seg", "yolo", "tag" or "unknown" by the key's file name.
std::string _kind_for(const std::string& relpath);

// ---- writing ----

// Annotation type -> best checkpoint path, in training order. An empty path
// stands for none.
using HeadResults = std::vector<std::pair<std::string, std::string>>;

struct WriteOptions {
  std::vector<std::string> present_types;
  std::optional<std::string> dataset_format;
  LogFn log_fn;                               // empty: print on standard output
  std::optional<signing::KeyArg> sign_key;    // falsy or none: unsigned
  Value bundle_name;                          // None: BUNDLE_NAME
  Dict train_meta;                            // empty: left out
};

// Packs every head's checkpoint and the sidecars beside it into
// `save_dir`/<name> through a temporary file beside it and an atomic
// rename. Returns
// the bundle path, or nullopt when there was nothing to bundle.
std::optional<std::string> write_bundle(const std::string& save_dir, const HeadResults& results,
                                        const WriteOptions& options = {});

// ---- loading ----

void _assert_safe_loader();

// Reads the bundle (weights-only), checks its format and, when asked,
// verifies it: against `verify_key` when given, else against its own
// signature when `require_signature`. Returns the payload as stored.
Dict load_bundle(const std::string& bundle_path, const std::optional<signing::KeyArg>& verify_key = std::nullopt,
                 bool require_signature = false);
// load_bundle over bytes already read (so that what is verified is exactly
// what the caller hashed); `bundle_path` names the file in messages.
Dict load_bundle_bytes(std::string_view data, const std::string& bundle_path,
                       const std::optional<signing::KeyArg>& verify_key = std::nullopt,
                       bool require_signature = false);

// ---- unpacking ----

// The resolved destination of key `rel` under `into_dir`; RuntimeError for a
// key that is absolute, has ".." parts, or leads out through a link.
std::string _safe_dest(const std::string& into_dir, const std::string& rel);
// Writes every file of the payload under `into_dir`; returns `into_dir`.
// Each file is replaced whole or not at all: a failure (the host's OSError
// naming the file, TypeError for a value that is no bytes) leaves that file
// as it was and no partial file; the files before it stay written.
std::string unpack_payload(const Dict& payload, const std::string& into_dir);
// load_bundle, then unpack_payload; returns `into_dir`. A file of the bundle
// that would replace the bundle itself or its verify key (unpacked beside
// itself) is the host's ValueError, before any file is written.
std::string unpack_bundle(const std::string& bundle_path, const std::string& into_dir,
                          const std::optional<signing::KeyArg>& verify_key = std::nullopt,
                          bool require_signature = false);

// ---- inspector ----

// The inspector run as a program (argv without the program name). Option
// errors and --help end it through the argument parser's exit.
void _cli(const std::vector<std::string>& argv, const std::string& prog = "orvane-bundle");

}  // namespace orvane::bundle
