#include "orvane_engine/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/output.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/api/api.h"
#include "orvane_engine/config/knob_limits.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/cli/cli.h"
#include "orvane_infer/signing/signing.h"
#include "weights/weights_file.h"

namespace orvane::engine_cli {

using argparse::Action;
using cli::SystemExit;

const char* const kDescription = "Universal auto-annotator \u2014 train on your dataset and detect.";

const char* const kBaseFlagsAlone =
    "--base-verify-key / --base-require-signature / --base-allow-unsigned only apply with --base-bundle";

const char* const kBaseRefusal =
    "refusing to load an unverified --base-bundle: only a signature proves who made an orvane bundle and that it "
    "is unchanged (loading never runs code from it, but every head starts from its weights).\n"
    "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --base-require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself";

const char* const kBaseUnsignedWarning =
    "! --base-allow-unsigned: loading the base bundle with NO verification \u2014 only do this for bundles you "
    "trust.";

const char* const kSignWarning =
    "! Signing vouches for EVERY byte embedded in this bundle: whoever verifies it with your public key takes its "
    "networks and labels as yours. Sign only a bundle you produced or have fully vetted \u2014 signing one you "
    "received launders your trust onto its contents.";

argparse::Parser& _add_train(argparse::Subparsers& sub) {
  argparse::Parser& p = sub.add_parser("train", "train models on your dataset");
  p.add_argument("--dataset").required().help("annotation file/folder (CVAT XML, COCO, YOLO, VOC, LabelMe)");
  p.add_argument("--images").required().help("folder of images");
  p.add_argument("--output").help("output folder (default: ./mp_output)");
  p.add_argument("--epochs").help("epoch budget applied to every task");
  p.add_argument("--batch").help(
      "batch size for the YOLO + tag heads (the HRNet seg heads keep their own small default to avoid OOM; set "
      "--set POLYGON_SEG_BATCH_SIZE=N to change theirs)");
  p.add_argument("--imgsz").help(
      "training image size for every task (default 640); raise it (e.g. 1280) to detect small objects better");
  p.add_argument("--amp").action(Action::BooleanOptional).help(
      "mixed-precision (fp16) YOLO training (default on); --no-amp forces fp32 (fixes NaN val-loss on new GPUs "
      "such as Blackwell)");
  p.add_argument("--device").help(
      "\"cuda\" or \"cpu\" (default: the DEVICE knob, cuda; without CUDA the detector heads are left out)");
  p.add_argument("--format").help("force dataset format (cvat/coco/yolo/voc/labelme)");
  p.add_argument("--tasks").help("comma-separated subset of bbox,polygon,keypoint,polyline,tag");
  p.add_argument("--set").action(Action::Append).dest("overrides").metavar("KEY=VALUE")
      .default_value(Value(List{}))
      .help("set any config key (repeatable), e.g. --set YOLO_LR=0.005 --set YOLO_PATIENCE=50 --set "
            "RANDOM_SEED=0. Use orvane key names, not Ultralytics ones (lr/patience/imgsz/amp are exposed as "
            "--epochs/--batch/--imgsz/--amp or YOLO_LR/YOLO_PATIENCE)");
  p.add_argument("--sign-key").metavar("PATH").help(
      "ed25519 private key to sign the produced orvane_model.pt with (see `orvane keys generate`)");
  p.add_argument("--model-name").metavar("NAME").help(
      "output bundle filename (default: orvane_model.pt), e.g. orvane_lettuce_v3.pt");
  p.add_argument("--id").dest("model_id").metavar("ID").help(
      "shortcut: name the bundle orvane_<ID>.pt (ignored if --model-name is given)");
  p.add_argument("--base-bundle").metavar("PATH").help(
      "continue training from a previous orvane bundle: every head starts from its best checkpoint in PATH "
      "(classes matched by name; new classes start fresh)");
  p.add_argument("--base-verify-key").metavar("PATH").help(
      "ed25519 PUBLIC key the --base-bundle must be signed by (recommended \u2014 a signature proves who made the "
      "bundle)");
  p.add_argument("--base-require-signature").action(Action::StoreTrue).help(
      "refuse a --base-bundle without a valid signature (integrity only; pin a signer with --base-verify-key)");
  p.add_argument("--base-allow-unsigned").action(Action::StoreTrue).help(
      "load the --base-bundle with NO verification \u2014 only for bundles you produced or otherwise fully "
      "trust");
  return p;
}

argparse::Parser& _add_keys(argparse::Subparsers& sub) {
  argparse::Parser& p = sub.add_parser("keys", "manage bundle signing keys");
  argparse::Subparsers& keys = p.add_subparsers("keys_command", true);
  argparse::Parser& gen = keys.add_parser("generate", "create an ed25519 signing keypair");
  gen.add_argument("--out").required().metavar("PATH").help("private key path; public key is written to PATH.pub");
  return p;
}

argparse::Parser& _add_sign(argparse::Subparsers& sub) {
  argparse::Parser& p = sub.add_parser("sign", "sign an existing orvane_model.pt");
  p.add_argument("model").help("path to orvane_model.pt");
  p.add_argument("--key").required().metavar("PATH").help("ed25519 private key to sign with");
  p.add_argument("--out").metavar("PATH").help("write the signed bundle here (default: in place)");
  return p;
}

std::unique_ptr<argparse::Parser> build_parser() {
  auto parser = std::make_unique<argparse::Parser>("orvane", kDescription);
  argparse::Subparsers& sub = parser->add_subparsers("command", true);
  _add_train(sub);
  cli::_add_predict(sub);
  _add_keys(sub);
  _add_sign(sub);
  cli::_add_verify(sub);
  return parser;
}

config::Overrides _parse_set(const std::vector<std::string>& pairs) {
  std::vector<std::pair<std::string, std::string>> raw;  // name as typed -> its last text
  for (const std::string& item : pairs) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) throw SystemExit{"--set expects KEY=VALUE, got: " + pytext::repr_str(item)};
    const std::string name = pytext::strip(item.substr(0, eq));
    std::string text = item.substr(eq + 1);
    auto it = std::find_if(raw.begin(), raw.end(), [&](const auto& e) { return e.first == name; });
    if (it != raw.end()) {
      it->second = std::move(text);
    } else {
      raw.emplace_back(name, std::move(text));
    }
  }
  config::Overrides out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto& [name, text] = raw[i];
    // Only the value a knob ends with is converted (and can be refused): a
    // later spelling of the same knob replaces this one.
    const std::string knob = pytext::upper(name);
    const bool replaced = std::any_of(raw.begin() + static_cast<std::ptrdiff_t>(i) + 1, raw.end(),
                                      [&](const auto& e) { return pytext::upper(e.first) == knob; });
    out.emplace_back(name, replaced ? config::parse_set_value(text) : config::set_value(name, text));
  }
  return out;
}

namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The heads --tasks names; an unknown name is refused here, before the run.
std::optional<std::vector<std::string>> tasks_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return api::tasks_from_text(*text);
  } catch (const ValueError& e) {
    throw SystemExit{std::string("--tasks: ") + e.what()};
  }
}

std::optional<signing::KeyArg> key_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return signing::KeyArg::path(*text);
}

Value text_or_none(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// A number option's text as --set reads a value (parse_set_value), so that
// --epochs 1.0 and --set TAG_EPOCHS=1.0 meet the same conversion.
Value number_option(const std::optional<std::string>& text) {
  return text ? config::parse_set_value(*text) : Value();
}

// The option of train that a --set key names, as typed on the command
// line; nullopt for a key that is no option of train. --set log=... is a
// configuration key: train takes no log option.
std::optional<std::string> option_of(const std::string& key) {
  if (key == "log") return std::nullopt;
  if (key == "model_id") return "--id";
  for (const char* keyword : api::kTrainKeywords) {
    if (key != keyword) continue;
    std::string option = "--" + key;
    std::replace(option.begin(), option.end(), '_', '-');
    return option;
  }
  return std::nullopt;
}

// A --set key that is one of train's own options arrives twice: refused in
// one line, saying which option to give.
void refuse_options_in_set(const std::vector<std::string>& pairs) {
  for (const std::string& item : pairs) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;  // _parse_set says what is wrong with it
    const std::string key = pytext::strip(item.substr(0, eq));
    if (const std::optional<std::string> option = option_of(key)) {
      throw SystemExit{"--set " + key + ": " + key + " is no configuration key but train's option " + *option +
                       "; give " + *option + " instead"};
    }
  }
}

// Saves `payload` at `out` through a temporary file and a rename, so that a
// failed write never leaves a half-written bundle over the only copy; as
// every output, a link at `out` is written through and the replaced file's
// mode kept.
// A signal during the write (the command installs the native handlers)
// ends it before the rename: the copy goes, `out` stays as it was.
void save_atomically(const Dict& payload, const std::string& out) {
  check_interrupt();
  files::replace_atomically(
      out, [&](const std::string& temp) { weights::save_into(Value(payload), temp, files::replaced_name(temp), out); },
      {.as_overwrite = true, .before_rename = [] { check_interrupt(); }});
}

}  // namespace

int run_train(const argparse::Namespace& ns) {
  const std::optional<std::vector<std::string>> tasks = tasks_of(ns.text("tasks"));
  const std::optional<std::string> base_bundle = ns.text("base_bundle");
  const std::optional<std::string> base_verify_key = ns.text("base_verify_key");
  const bool has_key = non_empty(base_verify_key);
  const bool require = ns.flag("base_require_signature");
  const bool allow = ns.flag("base_allow_unsigned");
  if (!non_empty(base_bundle) && (has_key || require || allow)) throw SystemExit{kBaseFlagsAlone};
  if (non_empty(base_bundle) && !has_key && !require && !allow) throw SystemExit{kBaseRefusal};
  if (non_empty(base_bundle) && allow && !has_key && !require) print_err(kBaseUnsignedWarning);

  api::TrainArgs a;
  a.dataset = ns.text("dataset");
  a.images = ns.text("images");
  a.output = ns.text("output");
  a.shortcuts.epochs = number_option(ns.text("epochs"));
  a.shortcuts.batch = number_option(ns.text("batch"));
  a.shortcuts.imgsz = number_option(ns.text("imgsz"));
  a.shortcuts.amp = ns.get("amp");
  a.shortcuts.device = ns.get("device");
  a.shortcuts.fmt = ns.get("format");
  a.shortcuts.tasks = tasks;
  a.shortcut_prefix = "--";  // a shortcut's refusal names the option as typed
  const std::optional<std::string> sign_key = ns.text("sign_key");
  a.sign_key = key_path(sign_key);
  a.model_name = text_or_none(ns.text("model_name"));
  a.model_id = text_or_none(ns.text("model_id"));
  a.base_bundle = base_bundle;
  a.base_verify_key = key_path(base_verify_key);
  a.base_require_signature = require;
  // Converted only now, after the base-bundle checks. The command passes no
  // log keyword, so --set log=... is a configuration key like any other.
  refuse_options_in_set(ns.texts("overrides"));
  a.overrides = _parse_set(ns.texts("overrides"));
  a.overrides_channel = "--set";
  a.log_keyword = false;
  master_train::RunReport report;
  a.report = &report;

  api::Orvane orvane;
  const std::optional<std::string> bundle = orvane.train(a);
  // A run that planned no head, or whose planned heads reached no bundle,
  // is a failure with its reason.
  if (!bundle) throw SystemExit{master_train::no_model_message(report)};
  print_out("");
  print_out("Model bundle -> " + *bundle);
  if (non_empty(sign_key)) {
    print_out("Signed. Recipients should verify with the matching .pub:");
    print_out("  orvane predict --model " + *bundle + " --verify-key <key>.pub ...");
  }
  return 0;
}

int run_keys(const argparse::Namespace& ns) {
  const auto [priv, pub] = signing::generate_keypair(*ns.text("out"));
  print_out("private key -> " + priv + "   (keep secret; never distribute)");
  print_out("public  key -> " + pub + "    (give to anyone who runs your models)");
  return 0;
}

int run_sign(const argparse::Namespace& ns) {
  const std::string model = *ns.text("model");
  const std::string key = *ns.text("key");
  const std::optional<std::string> out_arg = ns.text("out");
  const bool in_place = !non_empty(out_arg);
  const std::string out = in_place ? model : *out_arg;
  // The signed bundle goes over the bundle read only when asked to by
  // leaving --out out; it never goes over the key.
  if (output_guard::same_file(out, key)) {
    throw SystemExit{"refusing to write the signed bundle to " + out + ": it is the private key --key " + key +
                     ". Write the signed bundle elsewhere with --out."};
  }
  if (!in_place && output_guard::same_file(out, model)) {
    throw SystemExit{"refusing to write the signed bundle to --out " + out + ": it is the bundle being signed (" +
                     model + "). To sign it in place, leave out --out."};
  }
  signing::refuse_public_key(signing::KeyArg::path(key));
  print_err(kSignWarning);
  Dict payload = bundle::load_bundle(model);
  Dict block = signing::sign_payload(payload, signing::KeyArg::path(key));
  payload.set(Value("signature"), Value(std::move(block)));
  save_atomically(payload, out);
  print_out("signed -> " + out);
  return 0;
}

int main(const std::vector<std::string>& argv) {
  const std::unique_ptr<argparse::Parser> parser = build_parser();
  const argparse::Namespace ns = parser->parse_args(argv);
  const std::string command = *ns.text("command");
  if (command == "train") return run_train(ns);
  if (command == "predict") return cli::run_predict(ns);
  if (command == "keys") return run_keys(ns);
  if (command == "sign") return run_sign(ns);
  return cli::run_verify(ns);
}

}  // namespace orvane::engine_cli
