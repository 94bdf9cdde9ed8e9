// The bundle inspector: prints what a bundle holds and unpacks it on request.
#include <cstdio>

#include "common/argparse.h"
#include "common/errors.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "common/value_mapping.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/bundle/paths.h"
#include "orvane_infer/signing/signing.h"

namespace orvane::bundle {

namespace {

// Strings are printed as they are; any other value goes through pytext::str, so an odd type in a
// bundle still prints.
std::string text_form(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  return pytext::str(v);
}

// Verification is opt-in for bundle readers; the inspector never verifies,
// so it says whether a signature is there and that it was not checked.
std::string signature_line(const Dict& payload) {
  return std::string("signature      : ") +
         (signing::is_signed(payload) ? "signed (not verified by the inspector)" : "unsigned");
}

// Lines are printed as the payload is walked, so an exception halfway leaves the earlier lines on
// the output. The three header fields print None when their key is absent.
void print_summary(const Dict& payload) {
  const Value* format = payload.find("format");
  print_out("format         : " + (format ? text_form(*format) : std::string("None")));
  const Value* df = payload.find("dataset_format");
  print_out("dataset_format : " + (df ? text_form(*df) : std::string("None")));
  const Value* pt = payload.find("present_types");
  print_out("present_types  : " + (pt ? pytext::str(*pt) : std::string("None")));
  print_out("tasks:");
  if (const Value* tasks = payload.find("tasks")) {
    if (const auto* d = tasks->get_if<Dict>()) {
      for (const auto& [type, entry] : d->items) {
        const auto* task = entry.get_if<Dict>();
        // The entry must be a dict before its kind and weights can be looked up, so anything else
        // stops the summary with the type named.
        if (!task) throw TypeError(std::string("bundle task must be a dict, not '") + entry.type_name() + "'");
        std::string line = "  " + pytext::ljust(text_form(type), 10) + " " +
                           pytext::ljust(text_form(mapping_item(*task, "kind")), 5) + " " +
                           text_form(mapping_item(*task, "weights"));
        const Value* sidecars = task->find("sidecars");
        // A missing or empty sidecar list adds nothing to the line. A list is joined with commas,
        // and a single value that is no list is printed by itself.
        if (sidecars && sidecars->truthy()) {
          std::string joined;
          if (const auto* l = sidecars->get_if<List>()) {
            for (size_t i = 0; i < l->items.size(); ++i) joined += (i ? ", " : "") + text_form(l->items[i]);
          } else {
            joined = text_form(*sidecars);
          }
          line += "  (+ " + joined + ")";
        }
        print_out(line);
      }
    }
  }
  const Value& files = mapping_item(payload, "files");
  // The count takes in each entry, but the total grows only for bytes and strings. An entry of
  // another type is therefore counted with size zero, and a files value that is no dict gives 0
  // files.
  size_t count = 0, total = 0;
  if (const auto* d = files.get_if<Dict>()) {
    count = d->items.size();
    for (const auto& kv : d->items) {
      if (const auto* b = kv.second.get_if<Bytes>()) total += b->data.size();
      else if (const auto* s = kv.second.get_if<std::string>()) total += s->size();
    }
  }
  char size[64];
  // Megabytes are decimal, with one digit after the point: 12,340,000 bytes print as 12.3.
  std::snprintf(size, sizeof size, "%.1f", static_cast<double>(total) / 1000000.0);
  print_out("files          : " + std::to_string(count) + " (" + size + " MB)");
  print_out(signature_line(payload));
}

}  // namespace

// Loads the bundle first, so a file with the wrong format fails before anything is printed or
// written. Then it prints the summary or just the signature line, and unpacks last if asked.
void _cli(const std::vector<std::string>& argv, const std::string& prog) {
  argparse::Parser parser(prog, "Inspect or unpack an orvane model bundle.");
  parser.add_argument("bundle").help("path to orvane_model.pt");
  parser.add_argument("--unpack")
      .action(argparse::Action::StoreTrue)
      .help("write the per-task checkpoints back to disk, into --into DIR or else <bundle's folder>/unpacked");
  parser.add_argument("--into").metavar("DIR").help("target folder for --unpack (only with --unpack)");
  parser.add_argument("--list").action(argparse::Action::StoreTrue).help("list the tasks/files in the bundle");
  argparse::Namespace args = parser.parse_args(argv);
  // A folder named for nothing to write into is a mistake, not a no-op.
  if (!args.is_none("into") && !args.flag("unpack")) parser.error("argument --into: not allowed without --unpack");

  const std::string bundle = *args.text("bundle");
  Dict payload = load_bundle(bundle);
  const bool unpack = args.flag("unpack");
  // The summary is the default action. With --unpack alone only the signature line is printed;
  // with --list added the summary comes first, and since it already ends with that line, the line
  // appears once in either case.
  if (args.flag("list") || !unpack) {
    print_summary(payload);
  } else {
    print_out(signature_line(payload));
  }
  if (unpack) {
    std::optional<std::string> into = args.text("into");
    // An empty --into counts as not given. The path is made absolute before its folder is taken,
    // so a bare file name works too: orvane_model.pt opened from /data/run unpacks into
    // /data/run/unpacked.
    std::string target = into && !into->empty()
                             ? *into
                             : paths::join(paths::dirname(paths::abspath(bundle)), "unpacked");
    // unpack_bundle takes the path and loads the bundle itself; the payload above serves only the
    // printing. It throws on failure, so the closing message appears only once the files are
    // written.
    unpack_bundle(bundle, target);
    print_out("unpacked → " + target);
  }
}

}  // namespace orvane::bundle
