// The bundle inspector.
#include <gtest/gtest.h>

#include "common/argparse.h"
#include "common/errors.h"
#include "helpers.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/signing/signing.h"
#include "weights/weights_file.h"

// The tests set only the options they need with designated initialisers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace orvane;
using namespace orvane::bundle;

namespace {

// Packs a two-head run folder into a bundle inside its own temporary directory. Tests read the
// bundle's place from path, which is whatever write_bundle returned.
struct Fixture {
  TempDir t;
  std::string path;
  Fixture(bool sign = false) {
    // The three files come to 1,000,000 + 1 + 2 = 1,000,003 bytes, which the summary prints as 3
    // files and 1.0 MB.
    write_file(t.path / "run" / "orvane_bb" / "train" / "weights" / "best.pt", std::string(1000000, 'b'));
    write_file(t.path / "run" / "orvane_polygon" / "best_polygon_seg.pt", "p");
    // This file is not among the heads handed to write_bundle below, yet the summary expects it
    // beside the polygon head and in the file count, so the writer has to pick it up from the run
    // folder.
    write_file(t.path / "run" / "orvane_polygon" / "polygon_classes.json", "[]");
    WriteOptions opt{.present_types = {"bbox", "polygon"}, .dataset_format = "coco", .log_fn = [](auto&) {}};
    // The key pair goes to k/, outside run/, so it is not part of the folder being packed.
    if (sign) opt.sign_key = signing::KeyArg::path(signing::generate_keypair(t.str("k/s.key")).first);
    path = *write_bundle(t.str("run"),
                         {{"bbox", t.str("run/orvane_bb/train/weights/best.pt")},
                          {"polygon", t.str("run/orvane_polygon/best_polygon_seg.pt")}},
                         opt);
  }
};

// Exact text for the bundle Fixture makes. Only the signature status varies, so a change to the
// files or heads in Fixture has to be matched here.
std::string summary(const std::string& signature) {
  return "format         : orvane-bundle/v1\n"
         "dataset_format : coco\n"
         "present_types  : ['bbox', 'polygon']\n"
         "tasks:\n"
         "  bbox       yolo  orvane_bb/train/weights/best.pt\n"
         "  polygon    seg   orvane_polygon/best_polygon_seg.pt  (+ orvane_polygon/polygon_classes.json)\n"
         "files          : 3 (1.0 MB)\n"
         "signature      : " + signature + "\n";
}

}  // namespace

TEST(Inspector, SummaryShowsSignatureStatus) {
  Fixture unsigned_bundle, signed_bundle(true);
  EXPECT_EQ(capture([&] { _cli({unsigned_bundle.path}); }).out, summary("unsigned"));
  // No key is passed, so the inspector can only report that a signature is present, not that it
  // holds.
  EXPECT_EQ(capture([&] { _cli({signed_bundle.path}); }).out, summary("signed (not verified by the inspector)"));
}

TEST(Inspector, IntoWithoutUnpackIsAnOptionError) {
  Fixture f;
  // The last case passes an explicit empty value: --into= still counts as given and is refused,
  // although an empty folder together with --unpack means the default one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {f.path, "--into", f.t.str("x")}, {f.path, "--list", "--into", f.t.str("x")}, {f.path, "--into="}}) {
    Captured c;
    // Stays -1 if _cli returns without exiting, so a missing refusal fails the status check.
    int status = -1;
    c = capture([&] {
      // The exit is caught inside the captured lambda. If it left capture, the assignment to c
      // would never happen and the error text could not be checked.
      try {
        _cli(args);
      } catch (const ArgparseExit& e) {
        status = e.status;
      }
    });
    EXPECT_EQ(status, 2);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "usage: orvane-bundle [-h] [--unpack] [--into DIR] [--list] bundle\n"
                     "orvane-bundle: error: argument --into: not allowed without --unpack\n");
  }
  // The refusal has to come before any writing: neither the named folder nor the default one
  // beside the bundle may appear.
  EXPECT_FALSE(fs::exists(f.t.path / "x"));
  EXPECT_FALSE(fs::exists(f.t.path / "run" / "unpacked"));
}

// Asking for help also ends in ArgparseExit, but with status 0 and its text on standard output,
// where option errors use status 2 and standard error.
TEST(Inspector, HelpSaysWhereUnpackWrites) {
  int status = -1;
  const Captured c = capture([&] {
    try {
      _cli({"-h"});
    } catch (const ArgparseExit& e) {
      status = e.status;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(c.out,
            "usage: orvane-bundle [-h] [--unpack] [--into DIR] [--list] bundle\n"
            "\n"
            "Inspect or unpack an orvane model bundle.\n"
            "\n"
            "positional arguments:\n"
            "  bundle      path to orvane_model.pt\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "  --unpack    write the per-task checkpoints back to disk, into --into DIR or\n"
            "              else <bundle's folder>/unpacked\n"
            "  --into DIR  target folder for --unpack (only with --unpack)\n"
            "  --list      list the tasks/files in the bundle\n");
}

TEST(Inspector, UnpackDefaultsBesideTheBundle) {
  Fixture f;
  // An empty --into value combined with --unpack falls back to the default folder. Without --list
  // only the signature line precedes the result, not the whole summary.
  Captured c = capture([&] { _cli({f.path, "--unpack", "--into", ""}); });
  const std::string target = f.t.str("run/unpacked");
  EXPECT_EQ(c.out, "signature      : unsigned\nunpacked → " + target + "\n");
  // Unpacking restores the paths relative to the run folder, including the class list that belongs
  // to the polygon head.
  EXPECT_EQ(tree(target), (std::vector<std::string>{"orvane_bb/train/weights/best.pt",
                                                     "orvane_polygon/best_polygon_seg.pt",
                                                     "orvane_polygon/polygon_classes.json"}));

  // Options may stand on either side of the bundle path. With --list the full summary comes first,
  // and since it already ends in the signature line, that line is not printed twice.
  c = capture([&] { _cli({"--list", f.path, "--unpack", "--into", f.t.str("other")}); });
  EXPECT_EQ(c.out, summary("unsigned") + "unpacked → " + f.t.str("other") + "\n");
}

TEST(Inspector, EmptyBundleAndErrors) {
  TempDir t;
  // A payload with only a format and an empty file table is still readable: the absent fields
  // print as None and the task list stays empty.
  Dict p;
  p.set("format", "orvane-bundle/v1");
  p.set("files", Dict{});
  weights::save(Value(p), t.str("empty.pt"));
  EXPECT_EQ(capture([&] { _cli({t.str("empty.pt")}); }).out,
            "format         : orvane-bundle/v1\ndataset_format : None\npresent_types  : None\ntasks:\n"
            "files          : 0 (0.0 MB)\nsignature      : unsigned\n");

  // A foreign format is refused even with --unpack, and before the default folder next to the file
  // is created.
  Dict other;
  other.set("format", "something-else");
  weights::save(Value(other), t.str("other.pt"));
  Captured c;
  EXPECT_THROW(c = capture([&] { _cli({t.str("other.pt"), "--unpack"}); }), RuntimeError);
  EXPECT_FALSE(fs::exists(t.path / "unpacked"));

  try {
    // Here the exit passes straight through capture, so only the status can be checked, not the
    // message.
    capture([&] { _cli({"--bogus"}); });
    FAIL();
  } catch (const ArgparseExit& e) {
    EXPECT_EQ(e.status, 2);
  }
}
