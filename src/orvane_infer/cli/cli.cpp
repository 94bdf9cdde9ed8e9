/*
 * Builds the two subcommands, then runs the one that was chosen on the parsed values. main()
 * registers both on one parser, reads the command name and hands the values to run_predict or
 * run_verify, which run the matching body inside torch_errors_as_runtime. Prediction goes through
 * fixed stages: a verification choice, a check that the output would not replace an input,
 * loading, predicting, saving and a summary line. Refusals leave as SystemExit, while other
 * failures propagate to the caller.
 */
#include "orvane_infer/cli/cli.h"

#include <c10/util/Exception.h>

#include <optional>

#include "common/errors.h"
#include "common/output.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/model.h"

namespace orvane::cli {

using argparse::Action;

const char* const REFUSAL =
    "refusing to load an unverified bundle: only a signature proves who made an orvane_model.pt and that it is "
    "unchanged (loading never runs code from it, but its networks decide what gets annotated).\n"
    "  --verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
    "  --require-signature      require a valid signature (integrity only, not authenticity)\n"
    "  --allow-unsigned         load anyway, at your own risk";

const char* const UNSIGNED_WARNING =
    "! --allow-unsigned: loading with NO verification. Nothing proves who made this orvane_model.pt or that it is "
    "unchanged \u2014 only do this for bundles you trust.";

// The names declared here are the keys that predict_body reads, with inner hyphens as underscores:
// --verify-key is read as verify_key. None of the three verification options is required by the
// parser; predict_body checks that at least one was given.
argparse::Parser& _add_predict(argparse::Subparsers& sub) {
  argparse::Parser& p = sub.add_parser("predict", "run a trained model on images");
  p.add_argument("--model").required().help("orvane_model.pt bundle (or an unpacked folder)");
  p.add_argument("--source").required().help("image file or folder to label");
  // The default guarantees a value, and predict_body relies on it when it dereferences the output
  // text without a test.
  p.add_argument("--output").default_value(Value("orvane_predictions"))
      .help("output folder for annotated images + CVAT/COCO (default: orvane_predictions)");
  p.add_argument("--device").help("\"cuda\" or \"cpu\" (default: cpu)");
  p.add_argument("--verify-key").metavar("PATH").help(
      "ed25519 PUBLIC key the bundle must be signed by. Strongly recommended for any model you did not produce "
      "yourself \u2014 a signature proves who made the bundle.");
  p.add_argument("--require-signature").action(Action::StoreTrue).help(
      "refuse a bundle without a valid signature (integrity only; does not verify WHO signed it \u2014 pass "
      "--verify-key to pin a trusted signer)");
  p.add_argument("--allow-unsigned").action(Action::StoreTrue).help(
      "load the bundle with NO verification \u2014 nothing then proves who made it, so only use this for bundles "
      "you produced or otherwise fully trust");
  return p;
}

// Both values are mandatory, so verify_body can dereference them without a test.
argparse::Parser& _add_verify(argparse::Subparsers& sub) {
  argparse::Parser& p = sub.add_parser("verify", "check a bundle's signature");
  p.add_argument("model").help("path to orvane_model.pt");
  p.add_argument("--key").required().metavar("PATH").help("ed25519 PUBLIC key the bundle must be signed by");
  return p;
}

namespace {

// A tensor-library error (a device without CUDA, say) ends the command like
// any other RuntimeError: the message without the library's C++ frames.
template <typename Body>
int torch_errors_as_runtime(Body&& body) {
  // Only c10::Error is translated. Everything else the body throws, SystemExit included, passes
  // through unchanged.
  try {
    return body();
  } catch (const c10::Error& e) {
    throw RuntimeError(e.what_without_backtrace());
  }
}

int predict_body(const argparse::Namespace& ns) {
  const std::optional<std::string> verify_key = ns.text("verify_key");
  // An empty --verify-key counts as no key, so on its own it ends in the refusal below.
  const bool has_key = verify_key && !verify_key->empty();
  const bool require = ns.flag("require_signature");
  const bool allow = ns.flag("allow_unsigned");
  if (!has_key && !require && !allow) throw SystemExit{REFUSAL};
  // The warning is for --allow-unsigned alone. The flag only passes the gate above and is not
  // copied into the options, so a key or a required signature given with it still reaches the
  // model.
  if (allow && !has_key && !require) print_err(UNSIGNED_WARNING);

  model::ModelOptions o;
  // Without --device this stays empty, and the choice is left to the model.
  o.device = ns.text("device");
  if (verify_key) o.verify_key = signing::KeyArg::path(*verify_key);
  o.require_signature = require;
  const std::string output = *ns.text("output");
  const model::Source source = model::Source::from_path(*ns.text("source"));
  // Saving would replace an input (an image, the model, the key): refused
  // before anything is loaded. A source that cannot be walked fails where
  // the prediction walks it.
  model::ModelFiles model_files{*ns.text("model"), verify_key.value_or("")};
  // A ValueError is the refusal itself and becomes a SystemExit with the same message. Its handler
  // stands before the general one, which drops the other errors.
  try {
    model::refuse_outputs_over_inputs(source, output, model_files);
  } catch (const ValueError& e) {
    throw SystemExit{e.what()};
  } catch (const Error&) {
  }
  // Loading comes after both refusals, so a run that cannot go ahead ends before the model is
  // read.
  model::OrvaneModel m(*ns.text("model"), o);
  model::Results results = m.predict(source);
  // No image read: nothing to save, and earlier exports in the folder stay.
  if (results.empty()) {
    const std::string from = *ns.text("source");
    // Tells an empty source from an unreadable one: with 0 skipped files the message says there is
    // no image file, with 3 it says that none of the 3 could be read.
    const size_t unread = results.skipped().size();
    throw SystemExit{"nothing to predict: " +
                     (unread == 0 ? from + " holds no image file"
                                  : "none of the " + std::to_string(unread) + " image file(s) of " + from +
                                        " could be read (each is named above)") +
                     "; nothing was written to " + output};
  }
  // Filled in by save() through the pointer; the summary takes the number of drawings not written
  // from it.
  model::SaveOutcome saved;
  results.save(output, &saved);
  size_t n = 0;
  for (const auto& item : results.items()) n += item.dets.size();
  // What was left out is counted; an ordinary run keeps the plain line.
  std::string summary = std::to_string(results.size()) + " image(s), ";
  // Zero counts are left out: 12 results, 1 skipped file and 40 detections give "12 image(s), 1
  // unreadable, 40 detection(s)".
  if (!results.skipped().empty()) summary += std::to_string(results.skipped().size()) + " unreadable, ";
  summary += std::to_string(n) + " detection(s)";
  if (saved.drawings_not_written > 0) {
    summary += ", " + std::to_string(saved.drawings_not_written) + " drawing(s) not written";
  }
  print_out("");
  print_out(summary + " -> " + output);
  return 0;
}

int verify_body(const argparse::Namespace& ns) {
  const std::string model = *ns.text("model");
  const std::string key = *ns.text("key");
  // The loaded bundle is not kept: the call is made for its check against the key, and the OK line
  // is reached only when it does not throw.
  bundle::load_bundle(model, signing::KeyArg::path(key));
  print_out("OK: " + model + " is signed by " + key);
  return 0;
}

}  // namespace

int run_predict(const argparse::Namespace& ns) {
  return torch_errors_as_runtime([&] { return predict_body(ns); });
}

int run_verify(const argparse::Namespace& ns) {
  return torch_errors_as_runtime([&] { return verify_body(ns); });
}

int main(const std::vector<std::string>& argv, const std::string& prog) {
  argparse::Parser parser(prog, "Run a trained orvane model (detection only).");
  argparse::Subparsers& sub = parser.add_subparsers("command", true);
  _add_predict(sub);
  _add_verify(sub);
  const argparse::Namespace ns = parser.parse_args(argv);
  const std::string command = *ns.text("command");
  // Only two subcommands are registered above, so whatever is not predict must be verify. A third
  // one would need its own branch here.
  if (command == "predict") return run_predict(ns);
  return run_verify(ns);
}

}  // namespace orvane::cli
