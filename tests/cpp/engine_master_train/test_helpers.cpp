// The run's helpers: names and the overwrite guard, the split check, the
// version note, metrics, the fp32 retry and the salvage, the run log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/errors.h"
#include "common/output.h"
#include "common/paths.h"
#include "common/pytext.h"
#include "orvane_engine/config/config.h"
#include "orvane_engine/master_train/heads.h"
#include "orvane_engine/master_train/master_train.h"
#include "orvane_engine/master_train/master_train_detail.h"
#include "orvane_engine/master_train/master_train_testing.h"
#include "orvane_engine/orvane_data/split_annotations.h"
#include "temp_dir.h"
#include "test_files.h"
#include "weights/weights_file.h"

namespace mt = orvane::master_train;
namespace cfg = orvane::config;
using orvane::Dict;
using orvane::List;
using orvane::Value;

namespace {

using test_files::write_file;

// Clears both variables on entry, so a value from the caller's shell can't reach the test, and
// again on exit, so what a test sets doesn't leak into the next one. The earlier values are
// dropped, not restored.
struct EnvGuard {
  EnvGuard() {
    unsetenv("ORVANE_MODEL_NAME");
    unsetenv("ORVANE_MODEL_ID");
  }
  ~EnvGuard() {
    unsetenv("ORVANE_MODEL_NAME");
    unsetenv("ORVANE_MODEL_ID");
  }
};

// Turns the outcome of `fn` into text, so a table can hold "no error" as just another expected
// string. Only ValueError is caught: an exception of another type passes through and fails the
// test, so the type is checked along with the message.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const orvane::ValueError& e) {
    return e.what();
  }
  return "<no ValueError>";
}

}  // namespace

TEST(ResolveBundleName, NamesAndIdsTable) {
  // Needed even though this test sets no variable: the first row passes neither name nor id and
  // expects no bundle name, and ORVANE_MODEL_ID=7 left in the environment would make that
  // orvane_7.pt.
  EnvGuard env;
  struct Case {
    Value name, id;
    std::optional<std::string> want;  // nullopt: the error below
    std::string error;
  };
  const std::string name_tail = ": give a plain filename like orvane_lettuce_v3.pt";
  const std::string id_tail = ": use only letters, digits, '.', '_' or '-' (it becomes orvane_<id>.pt)";
  // A name is cut to its last path component, with both '/' and '\' as separators, and gets ".pt"
  // unless it already ends so in either case: "run1.PT" stays as it is. An id is trimmed and put
  // into orvane_<id>.pt, but a separator in it is an error, not cut off: "models/run1.pt" passes
  // as a name while "x/y" fails as an id.
  std::vector<Case> cases = {
      {Value(), Value(), std::nullopt, ""},
      {"run1", Value(), "run1.pt", ""},
      {"run1.PT", Value(), "run1.PT", ""},
      {"models/run1.pt", Value(), "run1.pt", ""},
      {"C:\\models\\run1.pt", Value(), "run1.pt", ""},
      {"a:b.pt", Value(), std::nullopt, "invalid model name 'a:b.pt'" + name_tail},
      {"..", Value(), std::nullopt, "invalid model name '..'" + name_tail},
      {"/", Value(), std::nullopt, "invalid model name '/'" + name_tail},
      {"   ", Value(), std::nullopt, "invalid model name '   '" + name_tail},
      {Value(), " lettuce_3 ", "orvane_lettuce_3.pt", ""},
      {Value(), "a.b-c_d", "orvane_a.b-c_d.pt", ""},
      {Value(), Value(int64_t{7}), "orvane_7.pt", ""},
      {Value(), "lettuce 3", std::nullopt, "invalid model id 'lettuce 3'" + id_tail},
      {Value(), "x/y", std::nullopt, "invalid model id 'x/y'" + id_tail},
      {Value(), "../x", std::nullopt, "invalid model id '../x'" + id_tail},
      {Value(), "it's", std::nullopt, "invalid model id \"it's\"" + id_tail},
      {"run1", "x/y", "run1.pt", ""},  // a name wins; the id is not even checked
      {"a:b", "good", std::nullopt, "invalid model name 'a:b'" + name_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orvane::pytext::repr(c.name) + " / " + orvane::pytext::repr(c.id));
    // An empty `error` selects the comparison of values. It can't be chosen by `want` being
    // nullopt, because in the first row nullopt is itself the expected result, without an error.
    if (c.error.empty()) {
      EXPECT_EQ(mt::_resolve_bundle_name(c.name, c.id), c.want);
    } else {
      EXPECT_EQ(error_of([&] { mt::_resolve_bundle_name(c.name, c.id); }), c.error);
    }
  }
}

TEST(ResolveBundleName, EnvironmentComesLastAndIsReadEveryCall) {
  EnvGuard env;
  // A variable that is set but empty counts as not given. If it were taken as a name it would hide
  // the id and this call would not reach orvane_7.pt.
  setenv("ORVANE_MODEL_NAME", "", 1);
  setenv("ORVANE_MODEL_ID", "7", 1);
  EXPECT_EQ(mt::_resolve_bundle_name(), "orvane_7.pt");
  setenv("ORVANE_MODEL_NAME", "fromenv", 1);
  EXPECT_EQ(mt::_resolve_bundle_name(), "fromenv.pt");
  // An argument wins and an invalid variable is not consulted.
  setenv("ORVANE_MODEL_NAME", "a:b", 1);
  EXPECT_EQ(mt::_resolve_bundle_name(Value(), "X"), "orvane_X.pt");
  // The counterpart of the call above: with no arguments the same "a:b" is read and refused, which
  // shows that the id argument is what kept it from being looked at.
  EXPECT_THROW(mt::_resolve_bundle_name(), orvane::ValueError);
}

TEST(RefuseOverwritingBase, SameFileThroughAnyPathIsRefused) {
  cfg::reset_for_testing();
  TempDir tmp;
  std::string out_dir = tmp.str("F");
  std::string target = out_dir + "/orvane_X.pt";
  write_file(target, "bundle bytes");
  std::filesystem::create_directories(tmp.str("other"));
  std::filesystem::create_symlink(target, tmp.str("other/link.pt"));
  write_file(tmp.str("other/orvane_X.pt"), "bundle bytes");  // an equal copy

  // Another spelling of the same file. The check has to compare what the paths lead to, not their
  // text, or this one and the symbolic link below would get past it.
  std::string rel = orvane::paths::relpath(target);
  const std::string want = "base_bundle " + orvane::pytext::repr_str(target) +
                           " is the file this run would write its new model to (" + target +
                           "). Write the new model elsewhere - another output folder, model_name or model_id - so a "
                           "failed or partial run can never replace your only copy of the base model.";
  // The full text is compared once, for the plain path. It names the file twice, first quoted as
  // the caller gave it and then as the output path; the calls after it check just the type of the
  // error.
  EXPECT_EQ(error_of([&] { mt::_refuse_overwriting_base(target, out_dir, "orvane_X.pt"); }), want);
  EXPECT_THROW(mt::_refuse_overwriting_base(rel, out_dir, "orvane_X.pt"), orvane::ValueError);
  EXPECT_THROW(mt::_refuse_overwriting_base(tmp.str("other/link.pt"), out_dir, "orvane_X.pt"), orvane::ValueError);
  // Without save_dir the current SAVE_DIR is the output folder.
  cfg::set("SAVE_DIR", out_dir);
  EXPECT_THROW(mt::_refuse_overwriting_base(target, std::nullopt, "orvane_X.pt"), orvane::ValueError);

  // Same file name and same bytes in another folder: accepted, since overwriting the output leaves
  // this copy in place. A check by name or by content would wrongly refuse it.
  EXPECT_NO_THROW(mt::_refuse_overwriting_base(tmp.str("other/orvane_X.pt"), out_dir, "orvane_X.pt"));
  EXPECT_NO_THROW(mt::_refuse_overwriting_base(tmp.str("missing.pt"), out_dir, "orvane_X.pt"));
  EXPECT_NO_THROW(mt::_refuse_overwriting_base(target, out_dir, std::nullopt));  // default name, absent file
  EXPECT_NO_THROW(mt::_refuse_overwriting_base(std::nullopt, out_dir, "orvane_X.pt"));
  // An empty path means no base bundle, just like nullopt above, and must not be resolved to the
  // current folder or the output folder.
  EXPECT_NO_THROW(mt::_refuse_overwriting_base(std::string(), out_dir, "orvane_X.pt"));
}

TEST(RefuseOverwritingKeys, AKeyFileIsNeverTheNewModel) {
  cfg::reset_for_testing();
  TempDir tmp;
  const std::string out_dir = tmp.str("F");
  const std::string key = out_dir + "/orvane_X.pt";  // a key file where the model would go
  write_file(key, std::string(32, 'k'));
  std::filesystem::create_symlink(key, tmp.str("key_link"));
  write_file(tmp.str("elsewhere.key"), std::string(32, 'k'));
  using orvane::signing::KeyArg;
  // Builds the expected message: the quoted path is the one the caller passed, the one in
  // parentheses is the output file. For the link row these differ: key_link in quotes,
  // F/orvane_X.pt in parentheses.
  const auto message = [&](const char* name, const std::string& path) {
    return std::string(name) + " " + orvane::pytext::repr_str(path) +
           " is the file this run would write its new model to (" + key +
           "). Write the new model elsewhere - another output folder, model_name or model_id - so the key file is "
           "never replaced.";
  };
  struct Case {
    std::optional<KeyArg> sign_key, verify_key;
    std::string error;
  };
  // Either key is refused when it leads to the output file, and the message uses the argument's
  // own name, so the `verify_key` column appears as "base_verify_key". A key elsewhere, raw key
  // bytes and a path with no file behind it all pass.
  const Case cases[] = {
      {KeyArg::path(key), std::nullopt, message("sign_key", key)},
      {KeyArg::path(tmp.str("key_link")), std::nullopt, message("sign_key", tmp.str("key_link"))},
      {std::nullopt, KeyArg::path(key), message("base_verify_key", key)},
      {KeyArg::path(tmp.str("elsewhere.key")), std::nullopt, "<no ValueError>"},
      {KeyArg::bytes(std::string(32, 'k')), std::nullopt, "<no ValueError>"},  // key material, no file
      {KeyArg::path(tmp.str("missing.key")), std::nullopt, "<no ValueError>"},
      {std::nullopt, std::nullopt, "<no ValueError>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { mt::_refuse_overwriting_keys(c.sign_key, c.verify_key, out_dir, "orvane_X.pt"); }),
              c.error);
  }
  // Another bundle name leaves the key alone.
  EXPECT_EQ(error_of([&] { mt::_refuse_overwriting_keys(KeyArg::path(key), std::nullopt, out_dir, std::nullopt); }),
            "<no ValueError>");
}

namespace {

// Without a ratio the key is left out instead of being stored as None. The "no ratio" row relies
// on this to show that a missing entry is reported as "val_ratio None".
Dict split_rec(Value scheme, Value seed, std::optional<Value> ratio) {
  Dict d;
  d.set("scheme", scheme);
  d.set("seed", seed);
  if (ratio) d.set("val_ratio", *ratio);
  return d;
}

// The version is fixed at 0.3.3, later than the 0.3.2 that the old-split note speaks of. The
// "empty split" row still expects that note, so the missing split record decides, not the version.
Value meta_with(const Value& split) {
  Dict m;
  m.set("orvane_version", "0.3.3");
  m.set("split", split);
  return Value(m);
}

}  // namespace

TEST(SplitCheck, LeakTable) {
  cfg::reset_for_testing();
  // Both knobs are pinned because their values appear in the expected notes ("vs 42 now", "vs 0.2
  // now") and in `this_run`.
  cfg::set("RANDOM_SEED", int64_t{42});
  cfg::set("VAL_RATIO", 0.2);
  const std::string old_note =
      "the base bundle was trained before orvane 0.3.2 with the old shuffle-based split: most of this run's "
      "validation images were in the base model's training set, so this run's val metrics will read optimistic. "
      "Retrains from this run's bundle onward are not affected.";
  auto diff_note = [](const std::string& items) {
    return "the base bundle used a different train/val split (" + items +
           "), so this run's validation set can include images the base model trained on - its val metrics may "
           "read optimistic";
  };
  struct Case {
    std::string what;
    Value trained_with;
    bool clean;
    std::string note;  // empty: None
  };
  // The ratio is compared by direction, not for equality: a base that held out 0.3 is clean for a
  // run at 0.2, while one that held out 0.1 trained on images this run may validate on. Seeds
  // compare as numbers, so 42.0 equals 42, but the text "42" differs. Where several entries differ
  // the note lists them in the order scheme, seed, val_ratio.
  std::vector<Case> cases = {
      {"no meta", Value(), false, old_note},
      {"meta without split", Value(Dict{}), false, old_note},
      {"empty split", meta_with(Value(Dict{})), false, old_note},
      {"same", meta_with(split_rec("name-sha1-v1", int64_t{42}, Value(0.2))), true, ""},
      {"seed 42.0", meta_with(split_rec("name-sha1-v1", 42.0, Value(0.2))), true, ""},
      {"larger ratio", meta_with(split_rec("name-sha1-v1", int64_t{42}, Value(0.3))), true, ""},
      {"seed as text", meta_with(split_rec("name-sha1-v1", "42", Value(0.2))), false,
       diff_note("seed '42' vs 42 now")},
      {"smaller ratio", meta_with(split_rec("name-sha1-v1", int64_t{42}, Value(0.1))), false,
       diff_note("val_ratio 0.1 vs 0.2 now")},
      {"no ratio", meta_with(split_rec("name-sha1-v1", int64_t{42}, std::nullopt)), false,
       diff_note("val_ratio None vs 0.2 now")},
      {"all three", meta_with(split_rec("old", int64_t{7}, Value(0.1))), false,
       diff_note("scheme 'old' vs 'name-sha1-v1' now, seed 7 vs 42 now, val_ratio 0.1 vs 0.2 now")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dict r = mt::_split_check(c.trained_with);
    // Has to be an ASSERT: the next line indexes the first item, and going on with an empty result
    // would read out of bounds.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(orvane::pytext::str(r.items[0].first), "clean_val");
    EXPECT_EQ(r.find("clean_val")->as<bool>(), c.clean);
    if (c.note.empty()) {
      EXPECT_TRUE(r.find("note")->is_none());
    } else {
      EXPECT_EQ(r.find("note")->as<std::string>(), c.note);
    }
    // The same for all rows, because `this_run` comes from the current knobs and doesn't depend on
    // what the base recorded.
    EXPECT_EQ(orvane::pytext::json_dumps(*r.find("this_run")),
              "{\"scheme\": \"name-sha1-v1\", \"seed\": 42, \"val_ratio\": 0.2}");
  }
  // With no metadata the "base" entry is still there and holds None, so a reader can look it up
  // without testing for the key first.
  EXPECT_TRUE(mt::_split_check(Value()).find("base")->is_none());
  // A split entry that is not a mapping is the host's attribute error.
  EXPECT_THROW(mt::_split_check(meta_with(Value("x"))), orvane::TypeError);
}

TEST(SplitNow, ConvertsKnobs) {
  cfg::reset_for_testing();
  // Knobs may arrive as text, and the record must hold numbers: "7" becomes 7 and "0.25" becomes
  // 0.25. Left as text, the seed would count as different from a numeric 7 in the split check, as
  // its "seed as text" row shows.
  cfg::set("RANDOM_SEED", "7");
  cfg::set("VAL_RATIO", "0.25");
  EXPECT_EQ(orvane::pytext::json_dumps(Value(mt::_split_now())),
            "{\"scheme\": \"name-sha1-v1\", \"seed\": 7, \"val_ratio\": 0.25}");
  cfg::set("RANDOM_SEED", "seven");
  EXPECT_THROW(mt::_split_now(), orvane::ValueError);
  // Drops the unusable seed "seven", which would otherwise stay in the shared configuration for
  // the tests that run after this one.
  cfg::reset_for_testing();
}

TEST(UltralyticsNote, VersionTable) {
  const std::string diverge_bbox =
      "Ultralytics 8.4.91 is installed. From 8.4.91 on, YOLO training (bbox) diverges on small datasets (measured "
      "on 8.4.108 and 8.4.150); orvane supports >=8.4.52,<8.4.91. Use ultralytics==8.4.90.";
  auto crash = [](const std::string& v) {
    return "Ultralytics " + v +
           " is installed. 8.4.0-8.4.51 crash YOLO-seg polygon training on any batch with no assigned object. Use "
           "ultralytics==8.4.90.";
  };
  struct Case {
    std::vector<std::string> plan;
    bool seg;
    std::optional<std::string> version;
    std::optional<std::string> want;
  };
  // `seg` true takes polygon off the YOLO route, so it vanishes from the list in the divergence
  // note and polygon alone gets no note. The bounds are tested from both sides: 8.4.51 gets the
  // crash note and 8.4.52 none. Versions compare as numbers, since as text "8.4.100" would sort
  // before "8.4.91" and miss its note. "v9.0.0" and "8.4" don't have the expected three-number
  // form and give no note.
  std::vector<Case> cases = {
      {{"bbox"}, false, "8.4.91", diverge_bbox},
      {{"bbox", "polygon"}, false, "8.4.108",
       "Ultralytics 8.4.108 is installed. From 8.4.91 on, YOLO training (bbox, polygon) diverges on small datasets "
       "(measured on 8.4.108 and 8.4.150); orvane supports >=8.4.52,<8.4.91. Use ultralytics==8.4.90."},
      {{"bbox", "polygon"}, true, "8.4.108",
       "Ultralytics 8.4.108 is installed. From 8.4.91 on, YOLO training (bbox) diverges on small datasets (measured "
       "on 8.4.108 and 8.4.150); orvane supports >=8.4.52,<8.4.91. Use ultralytics==8.4.90."},
      {{"polygon", "keypoint"}, true, "8.4.108", std::nullopt},
      {{"bbox"}, false, "8.4.10", std::nullopt},
      {{"polygon"}, false, "8.4.51", crash("8.4.51")},
      {{"polygon"}, false, "8.4.52", std::nullopt},
      {{"bbox", "polygon"}, false, "8.3.200", crash("8.3.200")},
      {{"polygon"}, false, "8.4.90.post1", std::nullopt},
      {{"bbox"}, false, "8.4.100", "Ultralytics 8.4.100 is installed. From 8.4.91 on, YOLO training (bbox) diverges "
                                   "on small datasets (measured on 8.4.108 and 8.4.150); orvane supports "
                                   ">=8.4.52,<8.4.91. Use ultralytics==8.4.90."},
      {{"bbox"}, false, "9.0.0", "Ultralytics 9.0.0 is installed. From 8.4.91 on, YOLO training (bbox) diverges on "
                                 "small datasets (measured on 8.4.108 and 8.4.150); orvane supports >=8.4.52,<8.4.91. "
                                 "Use ultralytics==8.4.90."},
      {{"bbox"}, false, "v9.0.0", std::nullopt},
      {{"bbox"}, false, "8.4", std::nullopt},
      // Our detector layer is not that library: no version, no note.
      {{"bbox", "polygon"}, false, std::nullopt, std::nullopt},
      {{}, false, "8.4.108", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("none"));
    EXPECT_EQ(mt::_ultralytics_note(c.plan, c.seg, c.version), c.want);
  }
}

// The head table names real knobs, in the annotation types' order; only the
// polygon head has a second route, picked by POLYGON_USE_SEG.
TEST(HeadTable, KnobsOrderAndRoutes) {
  cfg::reset_for_testing();
  std::vector<std::string> types;
  for (const auto& h : mt::heads()) {
    SCOPED_TRACE(h.type);
    types.push_back(h.type);
    // The type was pushed just before, so the list's size is this head's position counted from 1;
    // a gap or a swap in the numbering fails here.
    EXPECT_EQ(h.number, static_cast<int>(types.size()));
    EXPECT_TRUE(cfg::is_knob(h.switch_knob));
    EXPECT_TRUE(cfg::is_knob(h.folder_knob));
    EXPECT_EQ(h.switch_knob, "TRAIN_" + h.name);
    // Compares addresses, so the lookup must return the entry of the table itself. A copy with
    // equal contents would fail.
    EXPECT_EQ(mt::find_head(h.type), &h);
    // `rfind` with position 0 tests for a prefix, leaving the rest of the title free. The "/5" is
    // literal: adding a head means changing the titles and this line together.
    EXPECT_EQ(h.route.title.rfind("  [" + std::to_string(h.number) + "/5] " + h.name + " MODEL", 0), 0u);
    EXPECT_EQ(h.seg_route.has_value(), h.type == "polygon");
    // A segmentation route names its class-list line; the others have none.
    for (const mt::Route* r : {&h.route_for(false), &h.route_for(true)}) {
      // This also runs with `route_for(true)` on heads that have no second route, so that call
      // must give them a usable route instead of failing.
      EXPECT_EQ(r->class_prefix.empty(), r->kind != mt::Route::Segmentation);
      EXPECT_NE(r->trainer, nullptr);
    }
  }
  // Checks order as well as contents: a new annotation type needs a head at the same position in
  // the table.
  EXPECT_EQ(types, orvane::data::ALL_TYPES);
  EXPECT_EQ(mt::find_head("mask"), nullptr);
  const mt::Head& polygon = *mt::find_head("polygon");
  EXPECT_EQ(polygon.route_for(false).kind, mt::Route::Detector);
  EXPECT_EQ(polygon.route_for(true).kind, mt::Route::Segmentation);
  cfg::set("POLYGON_USE_SEG", true);
  // Addresses again, to tell which of the two routes was picked. `polygon` was looked up before
  // the knob was set, so the knob is read at each call, not stored in the head.
  EXPECT_EQ(&polygon.current_route(), &polygon.route_for(true));
  cfg::set("POLYGON_USE_SEG", false);
  EXPECT_EQ(&polygon.current_route(), &polygon.route_for(false));
  EXPECT_EQ(mt::find_head("keypoint")->current_route().kind, mt::Route::Segmentation);
  EXPECT_EQ(mt::find_head("tag")->current_route().kind, mt::Route::Tagger);
  cfg::reset_for_testing();
}

TEST(ValidatePaths, LogsEveryProblemThenRaises) {
  cfg::reset_for_testing();
  TempDir tmp;
  std::vector<std::string> printed;
  // The sink is shared by the whole program and this one writes into a local vector, so it must be
  // taken out again before `printed` goes away.
  auto old = orvane::set_output_sink([&](orvane::Stream, std::string_view s) { printed.emplace_back(s); });
  cfg::set("DATASET_PATH", "");
  cfg::set("IMG_DIR", tmp.str("missing"));
  try {
    mt::validate_paths();
    ADD_FAILURE() << "no error";
  } catch (const orvane::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Fix the above path errors before running.");
  }
  // Put back before the checks, because the ASSERT that follows can leave the test early and the
  // sink would stay installed with a dangling reference.
  orvane::set_output_sink(old);
  ASSERT_EQ(printed.size(), 2u);  // two lines, each written with its "\n"
  // Both problems are printed although the first alone would be enough to stop the run, so a user
  // can mend them in one go. The empty path is quoted so that it shows up as ''.
  EXPECT_EQ(printed[0], "  ERROR: Dataset not found        : '' (set DATASET_PATH or CVAT_XML)\n");
  EXPECT_EQ(printed[1], "  ERROR: Images folder not found  : " + orvane::pytext::repr_str(tmp.str("missing")) +
                            " (set IMG_DIR)\n");
  // A folder passes as the dataset.
  cfg::set("DATASET_PATH", tmp.str());
  cfg::set("IMG_DIR", tmp.str());
  EXPECT_NO_THROW(mt::validate_paths());
  cfg::reset_for_testing();
}

namespace {

// The column names are padded with blanks, so they are found only if the reader trims them. The
// polygon table further down uses unpadded names, which covers the other form.
const char* kBoxHeader =
    "                  epoch,      train/box_loss,   metrics/precision(B),      metrics/recall(B),       "
    "metrics/mAP50(B),    metrics/mAP50-95(B)\n";

void save_weights(const std::string& path, const Dict& d) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  orvane::weights::save(Value(d), path);
}

Dict rec(std::initializer_list<std::pair<const char*, Value>> items) {
  Dict d;
  for (const auto& [k, v] : items) d.set(k, v);
  return d;
}

}  // namespace

TEST(CollectMetrics, CheckpointsAndTables) {
  TempDir tmp;
  // Segmentation and tag checkpoints.
  save_weights(tmp.str("kp/best.pt"), rec({{"best_miou", 0.734567}, {"epoch", int64_t{3}}}));
  // `val_loss` has one decimal too many on purpose: the expected output shows it rounded to four,
  // 0.12345 as 0.1235.
  save_weights(tmp.str("tag/best.pt"), rec({{"val_loss", 0.12345}, {"val_f1", 0.8}}));
  save_weights(tmp.str("pl/best.pt"), rec({{"epoch", int64_t{1}}}));  // no metric
  // A detector checkpoint our reader loads: its figures still come from the table.
  Dict model = rec({{"class", "DetectionModel"}, {"yaml", Dict{}}, {"state_dict", Dict{}}});
  // The extra `best_miou` is a trap: if a detector's checkpoint were read like a segmentation one,
  // "bbox" would report an mIoU of 0.5 instead of the box figures.
  save_weights(tmp.str("bb/train/weights/best.pt"), rec({{"model", model}, {"best_miou", 0.5}}));
  // The rows are ranked by mAP50-95: 0.2, 0.25, 0.25, and 0 for the row with the empty cell,
  // however good its other figures are. Row 2 wins the tie, which gives the expected mAP50 of
  // 0.45; taking the last of equals would report 0.55 from row 3.
  write_file(tmp.str("bb/train/results.csv"),
             std::string(kBoxHeader) +
                 "1, 1.0, 0.5, 0.4, 0.3, 0.2\n"
                 "2, 1.0, 0.6, 0.5, 0.45, 0.25\n"
                 "3, 1.0, 0.7, 0.6, 0.55, 0.25\n"  // equal fitness: the earlier row stays
                 "4, 1.0, 0.9, 0.9, 0.9,\n");      // empty cell: fitness 0
  // YOLO polygon head: unreadable checkpoint, table with mask columns and a
  // duplicate precision(B) column (the first one counts); row 2 has the best
  // fitness once the mask columns count.
  write_file(tmp.str("pg/train/weights/best.pt"), "not a weight file");
  // By the box column alone row 1 would win, 0.4 against 0.3. With the mask column added it is 0.4
  // + 0.1 against 0.3 + 0.3, so row 2 is reported. Its precision must come out as 0.1, not as the
  // 0.99 of the last column, whose name has the same ending.
  write_file(tmp.str("pg/train/results.csv"),
             "epoch,metrics/precision(B),metrics/recall(B),metrics/mAP50(B),metrics/mAP50-95(B),"
             "metrics/precision(M),metrics/recall(M),metrics/mAP50(M),metrics/mAP50-95(M),x/precision(B)\n"
             "1,,0.2,0.3,0.4,0.5,0.6,0.7,0.1,0.99\n"
             "2,0.1,0.2,0.3,0.3,0.5,0.6,0.7,0.3,0.99\n");
  // A checkpoint deleted after training: its table is still read.
  write_file(tmp.str("gone/train/results.csv"), std::string(kBoxHeader) + "1,1,0.1,0.2,0.3,0.00015\n");
  // A table with only its header.
  write_file(tmp.str("hdr/train/weights/best.pt"), "x");
  write_file(tmp.str("hdr/train/results.csv"), kBoxHeader);

  // The heads appear in the output in this order. "polyline" (no metric in its checkpoint), "hdr"
  // (no data row) and "none" (no checkpoint path) must be left out entirely, not listed with empty
  // values.
  mt::HeadResults results = {{"bbox", tmp.str("bb/train/weights/best.pt")},
                             {"polygon", tmp.str("pg/train/weights/best.pt")},
                             {"keypoint", tmp.str("kp/best.pt")},
                             {"polyline", tmp.str("pl/best.pt")},
                             {"tag", tmp.str("tag/best.pt")},
                             {"gone", tmp.str("gone/train/weights/best.pt")},
                             {"hdr", tmp.str("hdr/train/weights/best.pt")},
                             {"none", std::nullopt}};
  Dict m = mt::_collect_metrics(results);
  // The 0.00015 of "gone" is expected as 0.0001: the nearest double lies just below the half, so
  // rounding must work on the exact value. Multiplying by 10000 first could land on 1.5 and give
  // 0.0002.
  EXPECT_EQ(orvane::pytext::json_dumps(Value(m)),
            "{\"bbox\": {\"mAP50\": 0.45, \"mAP50_95\": 0.25, \"precision\": 0.6, \"recall\": 0.5}, "
            "\"polygon\": {\"mAP50\": 0.3, \"mAP50_95\": 0.3, \"precision\": 0.1, \"recall\": 0.2, \"mask_mAP50\": 0.7, "
            "\"mask_mAP50_95\": 0.3, \"mask_precision\": 0.5, \"mask_recall\": 0.6}, "
            "\"keypoint\": {\"mIoU\": 0.7346}, \"tag\": {\"f1\": 0.8, \"val_loss\": 0.1235}, "
            "\"gone\": {\"mAP50\": 0.3, \"mAP50_95\": 0.0001, \"precision\": 0.1, \"recall\": 0.2}}");
  EXPECT_EQ(mt::_collect_metrics({}).size(), 0u);
}

TEST(Fp32Retry, Table) {
  cfg::reset_for_testing();
  mt::Images images(2);
  std::vector<std::string> lines;
  orvane::LogFn log = [&](const std::string& s) { lines.push_back(s); };
  const std::vector<std::string> retry_lines = {
      "  AMP (fp16) training failed: nan loss",
      "  Retrying once in fp32 (amp=False) \xE2\x80\x94 the standard fix for the AMP NaN val-loss on newer GPUs..."};

  // First attempt succeeds: nothing logged.
  int calls = 0;
  // The size check shows that the caller's images reach the trainer unchanged.
  auto ok = [&](const mt::Images& imgs, const orvane::LogFn&) -> std::optional<std::string> {
    ++calls;
    EXPECT_EQ(imgs.size(), 2u);
    return "a.pt";
  };
  EXPECT_EQ(mt::_train_yolo_with_fp32_fallback(ok, images, log), "a.pt");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines.empty());

  // Fails under AMP, passes in fp32.
  std::vector<bool> amp_seen;
  // The trainer learns of the retry through the YOLO_AMP knob, not through an argument, so it has
  // to read the knob on each attempt. The two values it sees, true and then false, are compared
  // below.
  auto amp_only_fails = [&](const mt::Images&, const orvane::LogFn& lf) -> std::optional<std::string> {
    bool amp = cfg::get("YOLO_AMP").truthy();
    amp_seen.push_back(amp);
    lf("attempt");
    if (amp) throw orvane::RuntimeError("nan loss");
    return "fp32.pt";
  };
  cfg::set("YOLO_AMP", true);
  EXPECT_EQ(mt::_train_yolo_with_fp32_fallback(amp_only_fails, images, log), "fp32.pt");
  EXPECT_EQ(amp_seen, (std::vector<bool>{true, false}));
  // The order matters: the failed attempt's own line, the two retry lines, then the second
  // attempt's line. Both attempts are handed a log that reaches the caller's.
  EXPECT_EQ(lines, (std::vector<std::string>{"attempt", retry_lines[0], retry_lines[1], "attempt"}));
  // The fp32 setting is meant for the one retry. If it stayed switched off, the heads trained
  // afterwards would lose AMP as well.
  EXPECT_EQ(cfg::get("YOLO_AMP").as<bool>(), true);

  // Both fail: the second error passes, the knob is back.
  lines.clear();
  int n = 0;
  // Each call throws a different text, so the caught message tells which attempt it came from. The
  // first error isn't lost: it is in the log lines, compared below with `retry_lines`.
  auto always = [&](const mt::Images&, const orvane::LogFn&) -> std::optional<std::string> {
    throw orvane::RuntimeError(++n == 1 ? "nan loss" : "second");
  };
  try {
    mt::_train_yolo_with_fp32_fallback(always, images, log);
    ADD_FAILURE();
  } catch (const orvane::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(lines, retry_lines);
  EXPECT_EQ(cfg::get("YOLO_AMP").as<bool>(), true);

  // AMP off: the first error at once, no retry, no line.
  lines.clear();
  n = 0;
  // With AMP already off a second attempt would run under the same settings, so the error must
  // come straight through; `n` stays at 1.
  cfg::set("YOLO_AMP", false);
  EXPECT_THROW(mt::_train_yolo_with_fp32_fallback(always, images, log), orvane::RuntimeError);
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(lines.empty());

  // An interrupt is not retried.
  cfg::set("YOLO_AMP", true);
  n = 0;
  auto interrupted = [&](const mt::Images&, const orvane::LogFn&) -> std::optional<std::string> {
    ++n;
    // HostInterrupt stands for the user stopping the run. Handling it like a training failure
    // would start a second training instead of stopping.
    throw orvane::HostInterrupt{};
  };
  EXPECT_THROW(mt::_train_yolo_with_fp32_fallback(interrupted, images, log), orvane::HostInterrupt);
  EXPECT_EQ(n, 1);
  cfg::reset_for_testing();
}

TEST(Salvage, ModificationTimeAgainstRunStart) {
  TempDir tmp;
  // The folder is still empty, so there is nothing to salvage even with the earliest start time.
  EXPECT_EQ(mt::_salvage_yolo_best(tmp.str(), 0.0), std::nullopt);
  std::string best = tmp.str("train/weights/best.pt");
  write_file(best, "ckpt");
  // Half and quarter seconds are exact in a double, so the comparison at the very start isn't
  // blurred by rounding. They also show that fractions count: in whole seconds the file and `t +
  // 0.25` would be equal and the older file would be accepted.
  const double t = 1700000000.5;
  // The first entry is the access time, the second the modification time, both 1700000000.5 to
  // match `t`. The temporary folder's file system must keep fractions of a second, or the file
  // would look older than `t`.
  timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, best.c_str(), times, 0), 0);
  EXPECT_EQ(mt::_salvage_yolo_best(tmp.str(), t), best);         // exactly at the start
  EXPECT_EQ(mt::_salvage_yolo_best(tmp.str(), t - 10), best);    // later than the start
  EXPECT_EQ(mt::_salvage_yolo_best(tmp.str(), t + 0.25), std::nullopt);  // older than the run
}

TEST(RunLog, OutsideARunPrintsOnly) {
  std::vector<std::string> printed;
  // Keeps standard output alone, so a line sent to the error stream would be missing from the
  // comparison.
  auto old = orvane::set_output_sink([&](orvane::Stream s, std::string_view t) {
    if (s == orvane::Stream::Out) printed.emplace_back(t);
  });
  mt::log("\xE2\x95\x90 line");
  mt::log();
  orvane::set_output_sink(old);
  // Two entries for two calls: text and line end arrive in one write, with the multi-byte
  // character intact, and a call without an argument gives an empty line.
  EXPECT_EQ(printed, (std::vector<std::string>{"\xE2\x95\x90 line\n", "\n"}));
}

TEST(SetSeed, RepeatsDraws) {
  mt::_set_seed(42);
  int a = std::rand();
  mt::_set_seed(42);
  // Seeding twice with 42 must give the same first draw, so `_set_seed` has to reach the C
  // library's generator too, not just the project's own.
  EXPECT_EQ(std::rand(), a);
  EXPECT_NO_THROW(mt::_free_gpu());
}
