// Writing, loading and unpacking bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/pytext.h"
#include "helpers.h"
#include "open_files.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/model/layout.h"
#include "orvane_infer/signing/signing.h"
#include "test_values.h"
#include "weights/weights_file.h"

// The tests set only the options they need with designated initialisers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace orvane;
using namespace orvane::bundle;
using signing::KeyArg;

namespace {

// A finished run folder with every head kind and its sidecars.
struct RunFolder {
  // The paths in `results` point into this folder, so they are good only while the RunFolder
  // lives.
  TempDir t;
  HeadResults results;
  // Being a std::map it iterates in sorted key order, which lets a test compare its keys directly
  // with the sorted list from tree().
  std::map<std::string, std::string> bytes;  // key -> content

  // Writes nine files: five checkpoints and four sidecars. The bbox head gets no sidecar, so both
  // kinds of head are covered.
  RunFolder() {
    // The explicit length 9 keeps the NUL and the 0xff byte. Built from the bare literal, the
    // string would stop after the 7 characters of "yolo-bb", and binary content would go untested.
    add(model::kBboxRel, std::string("yolo-bb\0\xff", 9));
    add(model::kPolygonSegRel, "seg-poly");
    add("orvane_polygon/polygon_classes.json", "[\"leaf\"]");
    add(model::kKeypointSegRel, "seg-kp");
    add("orvane_keypoint/kp_classes.json", "[\"tip\"]");
    add(model::kPolylineSegRel, "seg-line");
    add("orvane_polyline/polyline_classes.json", "[\"vein\"]");
    add(model::kTagRel, "tag");
    add(model::kTagNamesRel, "[\"healthy\"]");
    // Only the checkpoints are handed over. The sidecars are left for write_bundle to find beside
    // them.
    results = {{"bbox", t.str(model::kBboxRel)},
               {"polygon", t.str(model::kPolygonSegRel)},
               {"keypoint", t.str(model::kKeypointSegRel)},
               {"polyline", t.str(model::kPolylineSegRel)},
               {"tag", t.str(model::kTagRel)}};
  }
  // Writes the file and records its content under the same key, so what is on disk and what a test
  // expects back cannot drift apart.
  void add(const std::string& key, const std::string& data) {
    write_file(t.path / key, data);
    bytes[key] = data;
  }
};

// Splits newline-terminated output; the final newline adds no empty item. "a\nb\n" gives "a" (i=0,
// j=1), then "b" (i=2, j=3), and the loop ends at i=4, the size.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Turns the outcome of `fn` into a string so that one EXPECT_EQ checks both that it threw and what
// it said. Anything thrown that does not derive from std::exception passes through to the caller.
template <typename Fn>
std::string error_message(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A marker rather than an empty string, so a call that wrongly succeeds shows up plainly in the
  // failed comparison.
  return "<no error>";
}

// Callers bind the pair as private key path, then public key path. Both files are made inside `t`,
// which therefore has to outlive every use of them.
std::pair<std::string, std::string> make_keys(const TempDir& t) {
  return signing::generate_keypair(t.str("keys/signer.key"));
}

}  // namespace

// Follows one signed bundle the whole way: written from a full run folder, loaded with and without
// a pinned key, inspected as a payload, then unpacked and compared byte for byte with the files it
// came from.
TEST(WriteBundle, EveryHeadKindRoundTrips) {
  RunFolder run;
  TempDir keys;
  auto [priv, pub] = make_keys(keys);
  WriteOptions opt;
  // The order differs on purpose from that of `results`; the listing expected below runs from bbox
  // to tag, as `results` does.
  opt.present_types = {"tag", "bbox", "polygon", "keypoint", "polyline"};
  opt.dataset_format = "cvat";
  opt.sign_key = KeyArg::path(priv);
  opt.train_meta.set("orvane_version", "0.3.3");
  std::optional<std::string> path;
  // No log_fn is set here, so the report goes to the captured output.
  Captured c = capture([&] { path = write_bundle(run.t.str(), run.results, opt); });
  ASSERT_EQ(path, run.t.str("orvane_model.pt"));
  // The text is compared whole, so it also pins the order of the lines and that sidecars are
  // counted among the nine files without getting a line of their own. The few bytes of content
  // round to 0.0 MB.
  EXPECT_EQ(lines(c.out), (std::vector<std::string>{
                              "  [bundle] wrote 9 file(s) (0.0 MB) → " + *path,
                              "    • bbox       yolo  orvane_bb/train/weights/best.pt",
                              "    • polygon    seg   orvane_polygon/best_polygon_seg.pt",
                              "    • keypoint   seg   orvane_keypoint/best_seg.pt",
                              "    • polyline   seg   orvane_polyline/best_seg.pt",
                              "    • tag        tag   orvane_tag/best.pt",
                              "    • signed (ed25519) — recipients verify with the matching .pub",
                          }));
  EXPECT_EQ(temporaries_in(run.t.path), std::vector<std::string>{});

  Dict p = load_bundle(*path, KeyArg::path(pub));
  // No key is pinned here, so the bundle has to satisfy require_signature by the signature it
  // carries itself.
  EXPECT_NO_THROW(load_bundle(*path, std::nullopt, /*require_signature=*/true));
  // A vector comparison, so the order of the payload's keys matters as well as their presence.
  EXPECT_EQ(test_values::keys(p), (std::vector<std::string>{"format", "dataset_format", "present_types", "tasks",
                                                             "files", "train_meta", "signature"}));
  const Dict& tasks = p.find("tasks")->as<Dict>();
  const Dict& poly = tasks.find("polygon")->as<Dict>();
  EXPECT_EQ(poly.find("kind")->as<std::string>(), "seg");
  // ASSERT rather than EXPECT, because the next line indexes the first item.
  ASSERT_EQ(poly.find("sidecars")->as<List>().items.size(), 1u);
  EXPECT_EQ(poly.find("sidecars")->as<List>().items[0].as<std::string>(), "orvane_polygon/polygon_classes.json");
  // A head without sidecars still carries the field, as an empty list.
  EXPECT_TRUE(tasks.find("bbox")->as<Dict>().find("sidecars")->as<List>().items.empty());
  // Checkpoint first, then its sidecars.
  const Dict& files = p.find("files")->as<Dict>();
  // Index 0 is the bbox checkpoint, which has no sidecar, so the polygon checkpoint comes at 1 and
  // its sidecar at 2.
  EXPECT_EQ(files.items[1].first.as<std::string>(), model::kPolygonSegRel);
  EXPECT_EQ(files.items[2].first.as<std::string>(), "orvane_polygon/polygon_classes.json");

  TempDir out;
  // The return value is the target folder as the caller spelled it.
  EXPECT_EQ(unpack_bundle(*path, out.str("m"), KeyArg::path(pub)), out.str("m"));
  std::vector<std::string> want;
  for (const auto& [key, data] : run.bytes) {
    want.push_back(key);
    EXPECT_EQ(read_file(out.path / "m" / key), data) << key;
  }
  // The loop above proves that each packed file arrived; comparing the whole tree also proves that
  // nothing extra did.
  EXPECT_EQ(tree(out.path / "m"), want);
}

// Three ways to have no checkpoint: no heads at all, a head with an empty path, and a path to a
// file that does not exist. None is an error; the result is nullopt and one line of output.
TEST(WriteBundle, NothingToBundle) {
  TempDir t;
  WriteOptions opt;
  // A name of this form makes write_bundle throw ValueError once there is something to pack, so a
  // plain nullopt here shows that the search for checkpoints comes first.
  opt.bundle_name = Value("c:bad");  // never examined
  for (const HeadResults& results : {HeadResults{}, HeadResults{{"bbox", ""}, {"tag", t.str("missing.pt")}}}) {
    // Starts with a value, so that the nullopt checked below must have come from write_bundle.
    std::optional<std::string> path = std::string("x");
    Captured c = capture([&] { path = write_bundle(t.str(), results, opt); });
    EXPECT_EQ(path, std::nullopt);
    EXPECT_EQ(c.out, "  [bundle] nothing to bundle — no checkpoints found.\n");
  }
  EXPECT_TRUE(tree(t.path).empty());
}

// The bbox path leads to no file while two other heads do exist: the missing head is left out and
// the rest is still bundled.
TEST(WriteBundle, MissingHeadSharedFolderAndUnsignedPayload) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", "T");
  write_file(t.path / "orvane_tag" / "best_seg.pt", "S");
  write_file(t.path / "orvane_tag" / "tag_names.json", "[]");
  HeadResults results = {{"bbox", t.str("orvane_bb/train/weights/best.pt")},
                         {"tag", t.str("orvane_tag/best.pt")},
                         {"keypoint", t.str("orvane_tag/best_seg.pt")}};
  std::vector<std::string> logged;
  WriteOptions opt;
  opt.log_fn = [&](const std::string& s) { logged.push_back(s); };
  // Only the last component of the name counts and ".pt" is added: "runs/x/my_model" becomes
  // my_model.pt directly in the run folder.
  opt.bundle_name = Value("runs/x/my_model");
  auto path = write_bundle(t.str(), results, opt);
  ASSERT_EQ(path, t.str("my_model.pt"));
  // One summary line and one for each of the two packed heads; an unsigned bundle gets no line
  // about signing.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "  [bundle] wrote 3 file(s) (0.0 MB) → " + *path);
  Dict p = load_bundle(*path);
  EXPECT_FALSE(p.contains("signature"));
  EXPECT_FALSE(p.contains("train_meta"));
  // Options left unset differ in form: present_types is stored empty and dataset_format as none,
  // while signature and train_meta are absent altogether.
  EXPECT_TRUE(p.find("present_types")->as<List>().items.empty());
  EXPECT_TRUE(p.find("dataset_format")->is_none());
  const Dict& tasks = p.find("tasks")->as<Dict>();
  EXPECT_FALSE(tasks.contains("bbox"));
  // Both heads list the sidecar of their shared folder; it is stored once.
  for (const char* head : {"tag", "keypoint"}) {
    const List& sc = tasks.find(head)->as<Dict>().find("sidecars")->as<List>();
    ASSERT_EQ(sc.items.size(), 1u) << head;
    EXPECT_EQ(sc.items[0].as<std::string>(), "orvane_tag/tag_names.json");
  }
  // Two checkpoints and one shared sidecar.
  EXPECT_EQ(p.find("files")->as<Dict>().size(), 3u);
}

// The two files total 2345678 bytes. Divided by 1000000 that prints as 2.3, while by 1048576 it
// would be 2.24 and print as 2.2, so the size chosen tells the two units apart.
TEST(WriteBundle, SizeLineUsesDecimalMegabytes) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", std::string(2345678 - 2, 'x'));
  write_file(t.path / "orvane_tag" / "tag_names.json", "[]");
  std::vector<std::string> logged;
  WriteOptions opt;
  opt.log_fn = [&](const std::string& s) { logged.push_back(s); };
  write_bundle(t.str(), {{"tag", t.str("orvane_tag/best.pt")}}, opt);
  EXPECT_NE(logged.at(0).find("wrote 2 file(s) (2.3 MB)"), std::string::npos) << logged[0];
}

// The tag head alone could be bundled, yet one checkpoint outside the run folder refuses the whole
// write.
TEST(WriteBundle, CheckpointOutsideTheRunFolderFailsTheWrite) {
  TempDir t;
  write_file(t.path / "run" / "orvane_tag" / "best.pt", "T");
  write_file(t.path / "elsewhere" / "best.pt", "E");
  HeadResults results = {{"tag", t.str("run/orvane_tag/best.pt")}, {"bbox", t.str("elsewhere/best.pt")}};
  EXPECT_EQ(error_message([&] { write_bundle(t.str("run"), results); }),
            "cannot bundle " + t.str("elsewhere/best.pt") + ": it is not inside " + t.str("run") +
                " (bundle keys are relative to the run folder; unpacking would reject it)");
  // Only the original checkpoint is left: neither a bundle nor a temporary file was created.
  EXPECT_EQ(tree(t.path / "run"), std::vector<std::string>{"orvane_tag/best.pt"});
}

// The checkpoint is named through `alias`, the run folder through its real path. As text one is
// not a prefix of the other, so the key can only come out right if links are resolved before the
// two are compared.
TEST(WriteBundle, SecondPathToTheRunFolder) {
  TempDir t;
  write_file(t.path / "run" / "orvane_tag" / "best.pt", "T");
  fs::create_directory_symlink(t.path / "run", t.path / "alias");
  auto path = write_bundle(t.str("run"), {{"tag", t.str("alias/orvane_tag/best.pt")}}, {.log_fn = [](auto&) {}});
  ASSERT_TRUE(path);
  Dict p = load_bundle(*path);
  EXPECT_TRUE(p.find("files")->as<Dict>().contains("orvane_tag/best.pt"));
}

// A sidecar that links outside is dropped with a message and the write goes on, unlike a head's
// checkpoint, for which the next test expects an error.
TEST(WriteBundle, LinkLeadingOutsideIsNotPacked) {
  TempDir t;
  write_file(t.path / "run" / "orvane_tag" / "best.pt", "T");
  write_file(t.path / "secret" / "id_rsa", "PRIVATE");
  // The link bears the name of a sidecar and lies beside the checkpoint, where write_bundle looks
  // for sidecars.
  fs::create_symlink(t.path / "secret" / "id_rsa", t.path / "run" / "orvane_tag" / "tag_names.json");
  std::vector<std::string> logged;
  auto path = write_bundle(t.str("run"), {{"tag", t.str("run/orvane_tag/best.pt")}},
                           {.log_fn = [&](const std::string& s) { logged.push_back(s); }});
  ASSERT_TRUE(path);
  Dict p = load_bundle(*path);
  // Just the checkpoint.
  EXPECT_EQ(p.find("files")->as<Dict>().size(), 1u);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "  [bundle] not packed: " + t.str("run/orvane_tag/tag_names.json") +
                           " is a symbolic link that leads outside " + t.str("run"));
}

// A head's checkpoint reached through a link that leads outside the run
// folder is not packed, and a bundle without that head is not written
// either: the earlier bundle stays, and the error names the head. Every
// head linked so, or only one of two: the same.
TEST(WriteBundle, HeadCheckpointLeadingOutsideFailsTheWriteNamingTheHead) {
  const std::vector<std::vector<std::string>> linked_sets = {{"tag"}, {"bbox", "tag"}};
  for (const auto& linked : linked_sets) {
    TempDir t;
    const std::map<std::string, std::string> rel = {{"bbox", "orvane_bb/train/weights/best.pt"},
                                                    {"tag", "orvane_tag/best.pt"}};
    HeadResults results;
    for (const auto& [head, path] : rel) {
      // Heads in `linked` get a link to a file outside the run folder; the others get a real file
      // inside it.
      if (std::find(linked.begin(), linked.end(), head) == linked.end()) {
        write_file(t.path / "run" / path, "inside");
      } else {
        write_file(t.path / "outside" / (head + ".pt"), "outside");
        fs::create_directories((t.path / "run" / path).parent_path());
        fs::create_symlink(t.path / "outside" / (head + ".pt"), t.path / "run" / path);
      }
      results.emplace_back(head, t.str("run/" + path));
    }
    // Sits under the default bundle name, exactly where a successful write would replace it.
    write_file(t.path / "run" / "orvane_model.pt", "earlier");
    // The heads are given in map order, bbox before tag. With both linked the error names bbox,
    // the first one met.
    const std::string first = linked.front();
    EXPECT_EQ(error_message([&] { write_bundle(t.str("run"), results, {.log_fn = [](auto&) {}}); }),
              "cannot bundle the " + first + " head: its checkpoint " + t.str("run/" + rel.at(first)) +
                  " is a symbolic link that leads outside " + t.str("run") +
                  " (a bundle packs no file from outside its run folder)");
    EXPECT_EQ(read_file(t.path / "run" / "orvane_model.pt"), "earlier");
  }
}

TEST(WriteBundle, ReplacesAtomicallyAndLeavesNoTemporaryFile) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", "T1");
  const HeadResults results = {{"tag", t.str("orvane_tag/best.pt")}};
  const WriteOptions quiet{.log_fn = [](const std::string&) {}};
  auto path = write_bundle(t.str(), results, quiet);
  // A file of the name earlier versions wrote through is the user's: it
  // stays, and so does a link of that name and what it leads to.
  write_file(*path + ".partial", "the user's");
  write_file(t.path / "elsewhere.txt", "not a bundle");
  fs::create_symlink(t.path / "elsewhere.txt", t.str("b.pt.partial"));
  // New content under the same key, so the load below can tell the second bundle ("T2") from the
  // first.
  write_file(t.path / "orvane_tag" / "best.pt", "T2");
  write_bundle(t.str(), results, quiet);
  EXPECT_EQ(read_file(*path + ".partial"), "the user's");
  EXPECT_EQ(read_file(t.path / "elsewhere.txt"), "not a bundle");
  EXPECT_TRUE(fs::is_symlink(t.path / "b.pt.partial"));
  // The finished bundle is a regular file and not a link.
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(temporaries_in(t.path), std::vector<std::string>{});
  EXPECT_EQ(load_bundle(*path).find("files")->as<Dict>().find("orvane_tag/best.pt")->as<Bytes>().data, "T2");

  // A rename that fails (a folder in the way) leaves no temporary file.
  WriteOptions named = quiet;
  named.bundle_name = Value("blocked.pt");
  // Writing a file beneath the name makes blocked.pt a folder, and a file cannot be renamed over a
  // folder.
  write_file(t.path / "blocked.pt" / "inside", "x");
  EXPECT_THROW(write_bundle(t.str(), results, named), OSError);
  EXPECT_EQ(temporaries_in(t.path), std::vector<std::string>{});

  // An invalid name fails before anything is written.
  named.bundle_name = Value("c:x.pt");
  EXPECT_THROW(write_bundle(t.str(), results, named), ValueError);
}

// An interrupt that comes once the temporary file is complete and closed
// (while it is forced to the device, say) still stops short of the move: the
// earlier bundle stays as it was and no temporary file is left.
TEST(WriteBundle, InterruptAfterThePartialFileIsClosedKeepsTheEarlierBundle) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", "T1");
  const HeadResults results = {{"tag", t.str("orvane_tag/best.pt")}};
  const WriteOptions quiet{.log_fn = [](const std::string&) {}};
  const std::string path = *write_bundle(t.str(), results, quiet);
  const std::string earlier = read_file(path);
  // Makes the second bundle differ from the first, so that a replacement would show in the
  // comparison at the end.
  write_file(t.path / "orvane_tag" / "best.pt", "T2");
  bool interrupted = false;
  // Runs whenever write_bundle checks for an interrupt. It lets the write continue until the
  // folder holds exactly one temporary file for this bundle and this process no longer has it
  // open, then throws. That pins the interrupt between closing the file and moving it into place.
  set_interrupt_check([&] {
    const std::vector<std::string> temps = temporaries_in(t.path);
    if (temps.size() != 1 || !temps[0].ends_with("-orvane_model.pt") ||
        open_files::open_here(t.str(temps[0]))) {
      return;
    }
    interrupted = true;
    throw HostInterrupt{};
  });
  EXPECT_THROW(write_bundle(t.str(), results, quiet), HostInterrupt);
  // The check captures this test's locals by reference, so it has to be removed before they go out
  // of scope. The line above uses EXPECT_THROW and not ASSERT_THROW, so this one runs even when
  // that fails.
  set_interrupt_check({});
  // Confirms that the throw came from the moment chosen above.
  EXPECT_TRUE(interrupted);
  // Compared inside EXPECT_TRUE, so a failure prints the short message and not two binary files.
  EXPECT_TRUE(read_file(path) == earlier) << "the earlier bundle was replaced";
  EXPECT_EQ(temporaries_in(t.path), std::vector<std::string>{});
}

TEST(WriteBundle, FailingLogAfterTheBundleIsInPlaceIsNotAFailure) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", "T");
  // Throws on its very first call. The path must still be returned, since by then the bundle is
  // already on disk.
  WriteOptions opt{.log_fn = [](const std::string&) { throw std::runtime_error("log closed"); }};
  std::optional<std::string> path;
  EXPECT_NO_THROW(path = write_bundle(t.str(), {{"tag", t.str("orvane_tag/best.pt")}}, opt));
  ASSERT_TRUE(path);
  EXPECT_TRUE(fs::exists(*path));
}

// Three readable files that are not bundles (a list, a dict without a format, another version's
// format) give the same message. A path with no file gives FileNotFoundError instead.
TEST(LoadBundle, RefusesWhatIsNoBundle) {
  TempDir t;
  List top;
  // The list holds the right format text, so it is refused for its type alone.
  top.items.emplace_back("orvane-bundle/v1");
  weights::save(Value(top), t.str("list.pt"));
  Dict no_format;
  no_format.set("files", Dict{});
  weights::save(Value(no_format), t.str("noformat.pt"));
  Dict v2;
  v2.set("format", "orvane-bundle/v2");
  weights::save(Value(v2), t.str("v2.pt"));
  for (const char* name : {"list.pt", "noformat.pt", "v2.pt"}) {
    EXPECT_EQ(error_message([&] { load_bundle(t.str(name)); }),
              t.str(name) + " is not an orvane bundle (expected format 'orvane-bundle/v1').");
  }
  EXPECT_THROW(load_bundle(t.str("missing.pt")), FileNotFoundError);
}

TEST(LoadBundle, VerificationChoices) {
  TempDir t, keys;
  auto [priv, pub] = make_keys(keys);
  write_file(t.path / "orvane_tag" / "best.pt", "T");
  const HeadResults results = {{"tag", t.str("orvane_tag/best.pt")}};
  auto unsigned_path = *write_bundle(t.str(), results, {.log_fn = [](auto&) {}});

  // With no key pinned, the refusal names the path and the option that asked for a signature.
  EXPECT_EQ(error_message([&] { load_bundle(unsigned_path, std::nullopt, true); }),
            unsigned_path + ": bundle is not signed (require_signature=True)");
  // With a key pinned as well, the message is the one of the pinned check, even though
  // require_signature is also set.
  EXPECT_EQ(error_message([&] { load_bundle(unsigned_path, KeyArg::path(pub), true); }),
            "bundle is not signed, but a verification key was supplied — refusing to load");
  EXPECT_NO_THROW(load_bundle(unsigned_path));

  // A second bundle name keeps this write from replacing the unsigned bundle.
  WriteOptions signed_opt{.log_fn = [](auto&) {}, .sign_key = KeyArg::path(priv), .bundle_name = Value("s.pt")};
  auto signed_path = *write_bundle(t.str(), results, signed_opt);
  // A signed bundle loaded unchecked keeps its block.
  EXPECT_TRUE(signing::is_signed(load_bundle(signed_path)));
  // The format text is stored as given; every form the dataset loader takes
  // verifies under the signature.
  for (const char* fmt : {"COCO", " yolo ", "LabelMe"}) {
    WriteOptions o{.dataset_format = fmt, .log_fn = [](auto&) {}, .sign_key = KeyArg::path(priv),
                   .bundle_name = Value("f.pt")};
    const std::string path = *write_bundle(t.str(), results, o);
    Dict loaded;
    EXPECT_NO_THROW(loaded = load_bundle(path, KeyArg::path(pub), true)) << fmt;
    // Neither case nor spaces are normalised: " yolo " comes back with both its spaces.
    EXPECT_EQ(loaded.find("dataset_format")->as<std::string>(), fmt);
  }
  // An empty key still counts as a key.
  EXPECT_THROW(load_bundle(signed_path, KeyArg::bytes("")), Error);
  // Another signer's key: the pinned check runs alone, even with require_signature.
  TempDir other;
  // A valid pair that did not sign this bundle.
  auto [opriv, opub] = make_keys(other);
  EXPECT_EQ(error_message([&] { load_bundle(signed_path, KeyArg::path(opub), true); }),
            "bundle was signed by a different key than the one you pinned — refusing to load");

  // A rewrapped self-check failure names the path and keeps its cause.
  Dict p = load_bundle(signed_path);
  // Changes one file's content but leaves the signature block as it was, so the digest recomputed
  // from the contents no longer matches the signed one.
  p.find("files")->as<Dict>().set("orvane_tag/best.pt", Bytes{"X"});
  weights::save(Value(p), t.str("tampered.pt"));
  // Written out instead of using error_message, because the exception object itself is needed to
  // look at its cause.
  try {
    load_bundle(t.str("tampered.pt"), std::nullopt, true);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), t.str("tampered.pt") +
                                         ": bundle contents do not match its signed digest — tampered "
                                         "(require_signature=True)");
    EXPECT_TRUE(e.cause());
  }
}

// The file is loaded before the target folder is made, so a bundle cut in half leaves no folder
// behind.
TEST(LoadBundle, TruncatedFileIsRefusedAndNothingIsWritten) {
  TempDir t;
  write_file(t.path / "orvane_tag" / "best.pt", std::string(5000, 't'));
  auto path = *write_bundle(t.str(), {{"tag", t.str("orvane_tag/best.pt")}}, {.log_fn = [](auto&) {}});
  std::string data = read_file(path);
  write_file(t.path / "cut.pt", data.substr(0, data.size() / 2));
  EXPECT_THROW(unpack_bundle(t.str("cut.pt"), t.str("out")), Error);
  EXPECT_FALSE(fs::exists(t.path / "out"));
}

TEST(SafeDest, Table) {
  TempDir t;
  // This folder is not created: a destination can be worked out before its target exists.
  const std::string root = t.str("target");
  struct Case {
    std::string key;
    std::string want;  // relative destination, or the error message
  };
  // The first rows are accepted, with empty and "." components dropped. "..hidden" and "x.." only
  // contain dots and stay; a component that is exactly ".." is refused, as are empty results,
  // absolute paths, colons, backslashes and NUL bytes.
  const Case cases[] = {
      {"orvane_tag/best.pt", "orvane_tag/best.pt"},
      {"a//b", "a/b"},
      {"./a/b", "a/b"},
      {"a/./b/", "a/b"},
      {"..hidden/x", "..hidden/x"},
      {"x../y", "x../y"},
      {"", "unsafe path in bundle: ''"},
      {".", "unsafe path in bundle: '.'"},
      {"./", "unsafe path in bundle: './'"},
      {"/etc/passwd", "unsafe path in bundle: '/etc/passwd'"},
      {"\\\\server\\share\\x", "unsafe path in bundle: '\\\\\\\\server\\\\share\\\\x'"},
      {"C:/x", "unsafe path in bundle: 'C:/x'"},
      {"a:b", "unsafe path in bundle: 'a:b'"},
      {"a\\b", "unsafe path in bundle: 'a\\\\b'"},
      {"a/../b", "unsafe path in bundle: 'a/../b'"},
      {"..", "unsafe path in bundle: '..'"},
      {std::string("a\0/b", 4), "unsafe path in bundle: 'a\\x00/b'"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = _safe_dest(root, c.key);
      // The destination comes back with links resolved, so it is compared against the canonical
      // temporary folder. ASSERT guards the substr below.
      ASSERT_EQ(got.rfind(fs::canonical(t.path).string() + "/target/", 0), 0u) << got;
      // Cuts the canonical folder and the 8 characters of "/target/", leaving the relative part.
      // For "/tmp/d/target/a/b" that is 6 + 8 = 14, and "a/b" remains.
      got = got.substr(fs::canonical(t.path).string().size() + 8);
    } catch (const RuntimeError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.key;
  }
}

// What decides is where a link leads: one that stays within the target is followed, one that
// leaves it is refused.
TEST(Unpack, LinksInTheTarget) {
  TempDir t;
  fs::create_directories(t.path / "target" / "real");
  fs::create_directories(t.path / "outside");
  fs::create_directory_symlink(t.path / "outside", t.path / "target" / "link");
  fs::create_directory_symlink(t.path / "target" / "real", t.path / "target" / "inner");
  // `outside/f` does not exist, so this covers a dangling link as well.
  fs::create_symlink(t.path / "outside" / "f", t.path / "target" / "filelink");
  EXPECT_EQ(error_message([&] { _safe_dest(t.str("target"), "link/x"); }),
            "bundle path escapes target dir: 'link/x'");
  EXPECT_EQ(error_message([&] { _safe_dest(t.str("target"), "filelink"); }),
            "bundle path escapes target dir: 'filelink'");
  // The returned path has the link already resolved: `inner` has become `real`.
  EXPECT_EQ(_safe_dest(t.str("target"), "inner/x"), fs::canonical(t.path).string() + "/target/real/x");

  // The target itself through a link works the same.
  fs::create_directory_symlink(t.path / "target", t.path / "via");
  Dict files;
  files.set("inner/x", Bytes{"X"});
  Dict p;
  p.set("files", files);
  // Returns the path through the link, as it was passed in.
  EXPECT_EQ(unpack_payload(p, t.str("via")), t.str("via"));
  EXPECT_EQ(read_file(t.path / "target" / "real" / "x"), "X");
  EXPECT_TRUE(tree(t.path / "outside").empty());
}

// Entries are written in the dict's order, each checked just before its own write. The two before
// the refused key stay on disk, and the one after it is never reached.
TEST(Unpack, HostileKeyStopsAtItsEntry) {
  TempDir t;
  Dict files;
  files.set("a/one", Bytes{"1"});
  files.set("a//two", Bytes{"2"});
  files.set("../escape", Bytes{"E"});
  files.set("b/four", Bytes{"4"});
  Dict p;
  p.set("files", files);
  EXPECT_EQ(error_message([&] { unpack_payload(p, t.str("target")); }), "unsafe path in bundle: '../escape'");
  EXPECT_EQ(tree(t.path), (std::vector<std::string>{"target/a/one", "target/a/two"}));

  // Two spellings of one destination: both become a/b, and the later entry overwrites the earlier.
  Dict later;
  later.set("a/b", Bytes{"first"});
  later.set("./a//b", Bytes{"second"});
  Dict q;
  q.set("files", later);
  unpack_payload(q, t.str("t2"));
  EXPECT_EQ(read_file(t.path / "t2" / "a" / "b"), "second");

  // The target folder is created before the payload's files are looked up, so it exists even
  // though the call throws.
  EXPECT_THROW(unpack_payload(Dict{}, t.str("t3")), KeyError);
  EXPECT_TRUE(fs::is_directory(t.path / "t3"));
}

// The same refusals through a real file, so that loading and unpacking are covered together.
TEST(Unpack, HostileBundleFilesWriteNothingOutside) {
  const std::vector<std::string> hostile = {"/tmp/orvane_abs_escape", "../escape", "a/../../escape", "..",
                                            "C:/escape", "\\\\host\\share"};
  for (const auto& key : hostile) {
    TempDir t;
    Dict files;
    files.set("ok/first", Bytes{"1"});
    files.set(key, Bytes{"E"});
    Dict p;
    // Without the right format load_bundle would refuse the file first, and the key would never be
    // examined.
    p.set("format", "orvane-bundle/v1");
    p.set("files", files);
    // Saved directly, since write_bundle makes its keys relative to the run folder and could not
    // produce these.
    weights::save(Value(p), t.str("hostile.pt"));
    // The target lies two levels down so that an escape would still land inside `t`: "../escape"
    // and "a/../../escape" would both become a/escape, which the tree comparison would show.
    EXPECT_EQ(error_message([&] { unpack_bundle(t.str("hostile.pt"), t.str("a/target")); }),
              "unsafe path in bundle: " + pytext::repr_str(key));
    EXPECT_EQ(tree(t.path), (std::vector<std::string>{"a/target/ok/first", "hostile.pt"})) << key;
    // The absolute key points outside `t`, where the tree comparison cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/orvane_abs_escape"));
  }
}
