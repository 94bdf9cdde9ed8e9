// Bundle unpacking with every destination checked to stay inside the target.
#include <sys/stat.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/interrupt.h"
#include "common/output_guard.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/paths.h"

namespace orvane::bundle {

std::string _safe_dest(const std::string& into_dir, const std::string& rel) {
  const std::string root = paths::realpath(into_dir);
  auto unsafe = [&] { return RuntimeError("unsafe path in bundle: " + pytext::repr_str(rel)); };
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) throw unsafe();
  std::vector<std::string> parts = paths::components(rel);
  if (parts.empty()) throw unsafe();
  for (const auto& part : parts) {
    // A NUL would cut the path short at the system call.
    if (part == ".." || part.find(':') != std::string::npos || part.find('\\') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      throw unsafe();
    }
  }
  std::string joined = root;
  for (const auto& part : parts) joined = paths::join(joined, part);
  const std::string dst = paths::realpath(joined);
  if (!is_within(dst, root)) {
    throw RuntimeError("bundle path escapes target dir: " + pytext::repr_str(rel));
  }
  return dst;
}

namespace {

// A file of the bundle that a link in the target folder would send out of
// it (a head folder of the user's that is a link elsewhere): refused,
// naming the link, before any file is written.
void refuse_link_on_the_way(const std::string& into_dir, const std::string& rel) {
  const std::vector<std::string> parts = paths::components(rel);
  if (parts.size() < 2) return;
  const std::string root = paths::realpath(into_dir);
  std::string at = into_dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".." || parts[i].find('\0') != std::string::npos) return;  // the unpacking names it
    at = paths::join(at, parts[i]);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (is_within(paths::realpath(at), root)) return;
    throw RuntimeError("refusing to unpack into " + pytext::repr_str(into_dir) + ": " + pytext::repr_str(at) +
                       " is a symbolic link that leads out of it, and a bundle's files are written only into " +
                       "the folder named, never through a link; remove the link, or unpack it into another folder");
  }
}

}  // namespace

std::string unpack_payload(const Dict& payload, const std::string& into_dir) {
  files::make_dirs(into_dir);
  const Value* files = payload.find("files");
  if (!files) throw KeyError("files");
  const Dict* entries = files->get_if<Dict>();
  if (!entries) throw TypeError(std::string("bundle files must be a dict, not '") + files->type_name() + "'");
  for (const auto& [key, value] : entries->items) {
    check_interrupt();  // between files: every file written is whole
    const auto* rel = key.get_if<std::string>();
    if (!rel) throw TypeError(std::string("bundle key must be str, not '") + key.type_name() + "'");
    const std::string dst = _safe_dest(into_dir, *rel);
    files::make_dirs(paths::dirname(dst));
    const auto* bytes = value.get_if<Bytes>();
    if (!bytes) {
      throw TypeError(std::string("a bytes-like object is required, not '") + value.type_name() + "'");
    }
    // Whole or not at all, so a failed unpack leaves no cut checkpoint and an
    // earlier file as it was; a link planted after the check is replaced, not
    // written through. Not forced to the device: a model unpacks its bundle
    // into a temporary folder at every load.
    files::write_file(dst, bytes->data, /*sync=*/false, /*no_follow=*/true);
  }
  return into_dir;
}

std::string unpack_bundle(const std::string& bundle_path, const std::string& into_dir,
                          const std::optional<signing::KeyArg>& verify_key, bool require_signature) {
  Dict payload = load_bundle(bundle_path, verify_key, require_signature);
  check_interrupt();
  // Unpacked beside itself, the bundle would be replaced by the checkpoint it
  // holds under its own name: refused, before any file is written.
  output_guard::Inputs inputs;
  inputs.advice = "unpack it into another folder";
  output_guard::add_input(inputs, bundle_path, "the bundle being unpacked");
  if (verify_key && verify_key->kind == signing::KeyArg::Kind::Path) {
    output_guard::add_input(inputs, verify_key->value, "the verify key of this unpacking");
  }
  const Value* files = payload.find("files");
  if (const Dict* entries = files ? files->get_if<Dict>() : nullptr) {
    for (const auto& [key, value] : entries->items) {
      const auto* rel = key.get_if<std::string>();
      if (!rel) continue;  // the unpacking names it
      refuse_link_on_the_way(into_dir, *rel);
      std::string dst;
      try {
        dst = _safe_dest(into_dir, *rel);
      } catch (const RuntimeError&) {
        continue;  // the unpacking names it, once the files before it are written
      }
      output_guard::refuse_output(inputs, dst);
    }
  }
  const output_guard::ActiveInputs active(inputs);
  return unpack_payload(payload, into_dir);
}

}  // namespace orvane::bundle
