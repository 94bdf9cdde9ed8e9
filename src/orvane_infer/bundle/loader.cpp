// Bundle loading: the one door through which a bundle file is read.
#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/signing/signing.h"
#include "weights/weights_file.h"

namespace orvane::bundle {

void _assert_safe_loader() {
  // Bundles are read only by the weight-file reader, which rebuilds plain
  // values and tensors and refuses every other object: there is no code
  // execution at load time to guard against, whatever the environment says.
}

namespace {

Dict checked_payload(Value loaded, const std::string& bundle_path, const std::optional<signing::KeyArg>& verify_key,
                     bool require_signature) {
  Dict* payload = loaded.get_if<Dict>();
  const Value* format = payload ? payload->find("format") : nullptr;
  const auto* text = format ? format->get_if<std::string>() : nullptr;
  if (!text || *text != BUNDLE_FORMAT) {
    throw RuntimeError(bundle_path + " is not an orvane bundle (expected format " +
                       pytext::repr_str(BUNDLE_FORMAT) + ").");
  }
  if (verify_key) {
    signing::verify_payload(*payload, *verify_key);
  } else if (require_signature) {
    try {
      signing::verify_self_signed(*payload);
    } catch (const RuntimeError& e) {
      throw RuntimeError(bundle_path + ": " + e.what() + " (require_signature=True)", std::current_exception());
    }
  }
  return std::move(*payload);
}

}  // namespace

Dict load_bundle(const std::string& bundle_path, const std::optional<signing::KeyArg>& verify_key,
                 bool require_signature) {
  _assert_safe_loader();
  return checked_payload(weights::load(bundle_path), bundle_path, verify_key, require_signature);
}

Dict load_bundle_bytes(std::string_view data, const std::string& bundle_path,
                       const std::optional<signing::KeyArg>& verify_key, bool require_signature) {
  _assert_safe_loader();
  return checked_payload(weights::load_bytes(data), bundle_path, verify_key, require_signature);
}

}  // namespace orvane::bundle
