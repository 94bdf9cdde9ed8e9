// The `orvane` command line as a table of invocations: status, standard
// output and standard error of each, with the training run replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/errors.h"
#include "engine_api/api_test_util.h"
#include "orvane_engine/cli/cli.h"
#include "orvane_infer/bundle/bundle.h"
#include "orvane_infer/cli/cli.h"
#include "temp_dir.h"
#include "test_files.h"
#include "weights/weights_file.h"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

// Holds what one invocation leaves behind, so a test can check the exit status and both streams
// separately. Status starts at 0, which means a test that expects success should also look at the
// output it expects.
struct Outcome {
  int status = 0;
  std::string out, err;
};

// As the `orvane` program runs an invocation.
Outcome invoke(const std::vector<std::string>& argv) {
  // Declared outside the lambdas and captured by reference: the status is assigned while output is
  // being captured, and the two texts are copied in once the capture has ended.
  Outcome o;
  auto cap = api_test::capture([&] {
    o.status = argparse::run_program([&] {
      try {
        // The inner catch sits inside run_program on purpose. A SystemExit is printed as its bare
        // message with status 1, while other errors go on to run_program, whose reports carry the
        // type name, as in "ValueError: --epochs must be ...". Moving the catch outside would
        // change which of the two forms a refusal takes.
        return engine_cli::main(argv);
      } catch (const cli::SystemExit& e) {
        print_err(e.message);
        return 1;
      }
    });
  });
  o.out = cap.out;
  o.err = cap.err;
  return o;
}

std::vector<std::string> train_argv(std::vector<std::string> more) {
  std::vector<std::string> argv{"train", "--dataset", "ann.xml", "--images", "imgs"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Strips the trailing newlines first, since otherwise the text after the last newline would be
// empty. For "usage: x\norvane: error: y\n" the result is "orvane: error: y"; a text without a
// newline comes back whole, and an empty one stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  const size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

using CliTrain = api_test::StoreTest;

// Runs rows that must all stop before training. Status 2 marks a command line the parser could not
// accept, and status 1 a line that parsed but whose values or combination of options were refused
// afterwards.
TEST_F(CliTrain, RefusalsAndOptionErrors) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err_last_line;
  };
  // Expected when a base option is given without a base bundle. It is compared with a single line
  // of output, so the constant has to stay one line long.
  const std::string alone = engine_cli::kBaseFlagsAlone;
  // The refusal of an unverified base bundle spans several lines and last_line keeps the final
  // one. The full text is compared in BaseBundleRefusalIsTheWholeMessage.
  const std::string refusal_tail = "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself";
  const std::string known_tasks = " (the tasks are bbox, polygon, keypoint, polyline, tag)";
  // Empty option values count as not given: --base-bundle "" leaves --base-allow-unsigned standing
  // alone, and --base-verify-key "" verifies nothing. Keys of --set are trimmed before they are
  // looked up, so " model_id =v3" is refused as model_id, and the message names --id because the
  // option and its keyword differ. Unknown task names are quoted as typed ('Poly'), joined in one
  // message, and a list of nothing but blanks and commas is reported as the single unknown task
  // ''.
  const Case cases[] = {
      {{}, 2, "orvane: error: the following arguments are required: command"},
      {{"keys"}, 2, "orvane keys: error: the following arguments are required: keys_command"},
      {{"train", "--images", "i"}, 2, "orvane train: error: the following arguments are required: --dataset"},
      // The number options read their text as --set reads a value.
      {train_argv({"--epochs", "x"}), 1, "ValueError: --epochs must be a whole number from 1 to 1000000, got 'x'"},
      {train_argv({"--epochs", "1.5"}), 1, "ValueError: --epochs must be a whole number from 1 to 1000000, got 1.5"},
      {train_argv({"--batch", "0.0"}), 1, "ValueError: --batch must be a whole number of at least 1, got 0.0"},
      {train_argv({"--epochs"}), 2, "orvane train: error: argument --epochs: expected one argument"},
      {train_argv({"--base", "b.pt"}), 2,
       "orvane train: error: ambiguous option: --base could match --base-bundle, --base-verify-key, "
       "--base-require-signature, --base-allow-unsigned"},
      {train_argv({"--amp=1"}), 2, "orvane train: error: argument --amp/--no-amp: ignored explicit argument '1'"},
      {train_argv({"--base-require-signature"}), 1, alone},
      {train_argv({"--base-allow-unsigned"}), 1, alone},
      {train_argv({"--base-verify-key", "k.pub"}), 1, alone},
      {train_argv({"--base-bundle", "", "--base-allow-unsigned"}), 1, alone},
      {train_argv({"--base-bundle", "b.pt"}), 1, refusal_tail},
      {train_argv({"--base-bundle", "b.pt", "--base-verify-key", ""}), 1, refusal_tail},
      {train_argv({"--set", "A=1", "--set", "YOLO_LR"}), 1, "--set expects KEY=VALUE, got: 'YOLO_LR'"},
      // A --set key that is one of train's options: one line naming the option.
      {train_argv({"--set", "epochs=3"}), 1,
       "--set epochs: epochs is no configuration key but train's option --epochs; give --epochs instead"},
      {train_argv({"--set", "sign_key=k"}), 1,
       "--set sign_key: sign_key is no configuration key but train's option --sign-key; give --sign-key instead"},
      {train_argv({"--set", " model_id =v3"}), 1,
       "--set model_id: model_id is no configuration key but train's option --id; give --id instead"},
      {train_argv({"--set", "base_require_signature=1"}), 1,
       "--set base_require_signature: base_require_signature is no configuration key but train's option "
       "--base-require-signature; give --base-require-signature instead"},
      // A task name is one of the five, refused before the run otherwise.
      {train_argv({"--tasks", "tga"}), 1, "--tasks: unknown task 'tga'" + known_tasks},
      {train_argv({"--tasks", "bbox, boxes,tag,Poly"}), 1, "--tasks: unknown tasks 'boxes', 'Poly'" + known_tasks},
      {train_argv({"--tasks", " , "}), 1, "--tasks: unknown task ''" + known_tasks},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The joined arguments label a failure, since the rows have no names of their own.
    for (const auto& a : c.argv) joined += a + " ";
    SCOPED_TRACE(joined);
    // A new fake for each row keeps its record of calls to that row, so the check for an empty
    // record below cannot be upset by an earlier one.
    api_test::FakeRun fake;
    Outcome o = invoke(c.argv);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(last_line(o.err), c.err_last_line);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(fake.calls.empty());
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the usage text opens the error stream and is not merely somewhere in it.
    if (c.status == 2) {
      EXPECT_EQ(o.err.rfind("usage: ", 0), 0u) << o.err;
    }
  }
}

// Needs no fake run, because the refusal comes before training starts. The same arguments appear
// in the table above, where the record of calls stays empty.
TEST_F(CliTrain, BaseBundleRefusalIsTheWholeMessage) {
  Outcome o = invoke(train_argv({"--base-bundle", "b.pt"}));
  EXPECT_EQ(o.err, std::string(engine_cli::kBaseRefusal) + "\n");
  // The wording is spelled out here as well. Comparing the output with the constant alone would
  // still pass after an accidental edit of the constant, so a deliberate change of the text has to
  // be made in both places.
  EXPECT_EQ(std::string(engine_cli::kBaseRefusal),
            "refusing to load an unverified --base-bundle: only a signature proves who made an orvane bundle "
            "and that it is unchanged (loading never runs code from it, but every head starts from its weights).\n"
            "  --base-verify-key <key>.pub   verify it was signed by a key you trust  (recommended)\n"
            "  --base-require-signature      require a valid signature (integrity only, not authenticity)\n"
            "  --base-allow-unsigned         load anyway, e.g. a bundle you trained yourself");
}

// Follows one full command line to the arguments that the training run receives, and checks the
// two output streams separately: the bundle path goes to standard output and the warning to
// standard error.
TEST_F(CliTrain, SuccessLinesAndWhatReachesTheRun) {
  api_test::FakeRun fake;
  fake.result = [](const auto&) { return std::optional<std::string>("/r/orvane_model.pt"); };
  // --base-b is accepted as a short form because --base-bundle is the one option it can begin,
  // whereas --base alone is ambiguous. The blanks in " RANDOM_SEED = 7 " disappear on both sides,
  // so the key is RANDOM_SEED and the value the whole number 7.
  Outcome o = invoke(train_argv({"--output", "/r", "--epochs", "2", "--no-amp", "--tasks", "bbox, polygon",
                                 "--set", "YOLO_LR=0.005", "--set", " RANDOM_SEED = 7 ", "--id", "v3",
                                 "--base-b", "b.pt", "--base-allow-unsigned", "--device", "cpu"}));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "\nModel bundle -> /r/orvane_model.pt\n");
  EXPECT_EQ(o.err,
            "! --base-allow-unsigned: loading the base bundle with NO verification \u2014 only do this for "
            "bundles you trust.\n");
  // Asserted rather than expected, because the next line indexes the first call and must not run
  // on an empty record.
  ASSERT_EQ(fake.calls.size(), 1u);
  const master_train::RunArgs& r = fake.calls[0];
  EXPECT_EQ(r.dataset, "ann.xml");
  EXPECT_EQ(r.images, "imgs");
  EXPECT_EQ(r.save_dir, "/r");
  EXPECT_FALSE(r.log_fn);  // the run prints and keeps its master log
  EXPECT_FALSE(r.sign_key);
  EXPECT_EQ(pytext::repr(r.model_name), "None");
  EXPECT_EQ(pytext::repr(r.model_id), "'v3'");
  EXPECT_EQ(r.base_bundle, "b.pt");
  EXPECT_FALSE(r.base_verify_key);
  EXPECT_FALSE(r.base_require_signature);
  // The order is part of the check. The --set items come first, followed by the entries made from
  // the options in a fixed order, not in that of the command line: --device was typed last yet
  // stands before the TRAIN_ entries. One --epochs 2 becomes five epoch settings, and --tasks
  // writes all five switches, so tasks left out are turned off explicitly.
  EXPECT_EQ(api_test::show(r.overrides),
            (std::vector<std::string>{"YOLO_LR=0.005", "RANDOM_SEED=7", "YOLO_EPOCHS=2", "POLY_SEG_EPOCHS=2",
                                      "KP_SEG_EPOCHS=2", "POLYGON_SEG_EPOCHS=2", "TAG_EPOCHS=2", "YOLO_AMP=False",
                                      "DEVICE='cpu'", "TRAIN_BBOX=True", "TRAIN_POLYGON=True",
                                      "TRAIN_KEYPOINT=False", "TRAIN_POLYLINE=False", "TRAIN_TAG=False"}));
}

// Covers the extra lines printed after a signed run, then reuses the same fake with another result
// to show that --sign-key does not turn a run without a bundle into a success.
TEST_F(CliTrain, SignedRunAndRunWithoutBundle) {
  api_test::FakeRun fake;
  fake.result = [](const auto&) { return std::optional<std::string>("out/orvane_model.pt"); };
  Outcome o = invoke(train_argv({"--sign-key", "me.key", "--base-bundle", "b.pt", "--base-allow-unsigned",
                                 "--base-require-signature"}));
  EXPECT_EQ(o.out,
            "\nModel bundle -> out/orvane_model.pt\nSigned. Recipients should verify with the matching .pub:\n"
            "  orvane predict --model out/orvane_model.pt --verify-key <key>.pub ...\n");
  EXPECT_EQ(o.err, "");  // a signature requirement makes the unsigned warning moot
  ASSERT_EQ(fake.calls.size(), 1u);
  // Stops the test if no key arrived, since the next line reads through it.
  ASSERT_TRUE(fake.calls[0].sign_key);
  EXPECT_EQ(fake.calls[0].sign_key->value, "me.key");
  EXPECT_TRUE(fake.calls[0].base_require_signature);

  // A run that reports no plan (a replaced run fills none) trained nothing.
  fake.result = [](const auto&) { return std::optional<std::string>(); };
  o = invoke(train_argv({"--sign-key", "me.key"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "No model produced: the run planned no head.\n");
}

// The fake plays the training run: it fills in the report the command passes and returns a bundle
// path or nothing. From these two the command has to choose its status and explain a missing
// bundle.
TEST_F(CliTrain, NoBundleIsAFailureWhenHeadsWerePlanned) {
  using Failures = std::vector<std::pair<std::string, std::string>>;
  // The middle fields are copied into the report or returned by the fake, and the last three are
  // what the command must then produce. The label in the first field goes into the failure trace.
  struct Case {
    const char* what;
    std::vector<std::string> plan;
    Failures failures;
    std::optional<std::string> bundle_error;
    std::optional<std::string> bundle;
    std::optional<std::string> no_head;
    int status;
    std::string out, err;
  };
  const std::string failed = "No model produced: the training run failed.\n";
  // A reason for having no head to train replaces the general headline. Otherwise the headline is
  // followed by indented details: one line for each failed head, a line for a bundling error, or a
  // general line when the report gives no cause. A returned bundle means status 0 even though a
  // head failed, and in that case the command prints nothing about the failure on standard error.
  const Case cases[] = {
      {"nothing trainable", {}, {}, std::nullopt, std::nullopt,
       "No model produced: no annotations found in a.xml read as voc", 1, "",
       "No model produced: no annotations found in a.xml read as voc\n"},
      {"every head failed", {"bbox", "tag"},
       Failures{{"bbox", "CUDA is not available"}, {"tag", "out of memory"}}, std::nullopt, std::nullopt,
       std::nullopt, 1, "", failed + "  bbox: CUDA is not available\n  tag: out of memory\n"},
      {"bundling failed", {"tag"}, {}, "OSError: [Errno 28] No space left on device", std::nullopt, std::nullopt, 1,
       "", failed + "  bundle: OSError: [Errno 28] No space left on device\n"},
      {"no checkpoint", {"tag"}, {}, std::nullopt, std::nullopt, std::nullopt, 1, "",
       failed + "  no planned head produced a checkpoint\n"},
      {"a failed head beside a bundle", {"bbox", "tag"}, Failures{{"tag", "boom"}}, std::nullopt,
       "o/orvane_model.pt", std::nullopt, 0, "\nModel bundle -> o/orvane_model.pt\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    api_test::FakeRun fake;
    fake.result = [&](const master_train::RunArgs& a) {
      // The report arrives as a pointer, so it is checked before use. ADD_FAILURE is used because
      // the ASSERT macros return without a value, which a lambda that returns a bundle path cannot
      // do.
      if (a.report == nullptr) {
        ADD_FAILURE() << "no report asked for";
      } else {
        a.report->plan = c.plan;
        a.report->failures = c.failures;
        a.report->bundle_error = c.bundle_error;
        a.report->no_head = c.no_head;
      }
      return c.bundle;
    };
    // The task given here does not need to match the row. The plan the command sees is the one the
    // fake wrote into the report, for example "tag" in the bundling row.
    Outcome o = invoke(train_argv({"--tasks", "bbox"}));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

// `log` is no keyword the command passes: --set log=... is an ordinary key
// (the run reports it as unknown), not a keyword given twice.
TEST_F(CliTrain, SetLogIsAnOrdinaryKey) {
  // A bundle path has to be returned for the command to end with status 0; what matters here is
  // that the key shows up among the overrides while the log function stays unset.
  api_test::FakeRun fake;
  fake.result = [](const auto&) { return std::optional<std::string>("b.pt"); };
  Outcome o = invoke(train_argv({"--set", "log=3"}));
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_FALSE(fake.calls[0].log_fn);
  EXPECT_EQ(api_test::show(fake.calls[0].overrides), std::vector<std::string>{"log=3"});
}

TEST_F(CliTrain, TasksAndAmpForms) {
  struct Case {
    std::vector<std::string> more;
    std::vector<std::string> expected;  // the shortcut entries that reach the run
  };
  // Naming one task switches the other four off, so the expected list has five entries and not
  // one.
  const std::vector<std::string> bbox_on = {"TRAIN_BBOX=True", "TRAIN_POLYGON=False", "TRAIN_KEYPOINT=False",
                                            "TRAIN_POLYLINE=False", "TRAIN_TAG=False"};
  // An empty --tasks adds no switches, unlike " , ", which is refused in the table of refusals.
  // "--no" is a short form of --no-amp, and when both forms of the switch are given the later one
  // decides. " Tag ,,bbox" shows that the entries keep their fixed order whatever order the names
  // were typed in.
  const Case cases[] = {
      {{}, {}},
      {{"--tasks", ""}, {}},
      // Names in any case, blanks around them and empty names beside a name
      // left out.
      {{"--tasks", "BBOX"}, bbox_on},
      {{"--tasks", "bbox,"}, bbox_on},
      {{"--tasks", " Tag ,,bbox"},
       {"TRAIN_BBOX=True", "TRAIN_POLYGON=False", "TRAIN_KEYPOINT=False", "TRAIN_POLYLINE=False",
        "TRAIN_TAG=True"}},
      {{"--amp"}, {"YOLO_AMP=True"}},
      {{"--no"}, {"YOLO_AMP=False"}},
      {{"--no-amp", "--amp"}, {"YOLO_AMP=True"}},
  };
  for (const Case& c : cases) {
    api_test::FakeRun fake;
    fake.result = [](const auto&) { return std::optional<std::string>("b.pt"); };
    Outcome o = invoke(train_argv(c.more));
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(api_test::show(fake.calls[0].overrides), c.expected);
  }
}

// --epochs, --batch and --imgsz read 1.0, 1e0 and " 4 " as the whole
// numbers --set reads them as.
TEST_F(CliTrain, NumberOptionsReadAsSetReadsAValue) {
  // Each number is written in a form that is not a plain integer, and must still arrive as one:
  // "4e0" becomes 4 and " 32 " becomes 32. The options spread differently, with --epochs setting
  // five entries, --batch two and --imgsz four. The key save_dir is let through in the letter case
  // it was typed in, because the option for it is called --output.
  api_test::FakeRun fake;
  fake.result = [](const auto&) { return std::optional<std::string>("b.pt"); };
  Outcome o = invoke(train_argv({"--epochs", "1.0", "--batch", "4e0", "--imgsz", " 32 ", "--set", "save_dir=x"}));
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(api_test::show(fake.calls[0].overrides),
            (std::vector<std::string>{"save_dir='x'", "YOLO_EPOCHS=1", "POLY_SEG_EPOCHS=1", "KP_SEG_EPOCHS=1",
                                      "POLYGON_SEG_EPOCHS=1", "TAG_EPOCHS=1", "YOLO_BATCH_SIZE=4",
                                      "TAG_BATCH_SIZE=4", "INPUT_SIZE=32", "POLYGON_SEG_INPUT_SIZE=32",
                                      "POLY_SEG_INPUT_SIZE=32", "KP_SEG_INPUT_SIZE=32"}));
  EXPECT_EQ(fake.calls[0].channel, "--set");
}

// Tests both edges of the range from each side: 1 and 8192 reach the run, while 0 and 8193 are
// refused. "-640" must be taken as the value of --imgsz and not as another option, since the range
// message quotes it.
TEST_F(CliTrain, ImageSizeIsBoundedBeforeTheRun) {
  struct Case {
    std::string imgsz;
    std::string err_last_line;  // "" when the run is reached
  };
  const std::string bound = "ValueError: --imgsz must be a whole number of pixels from 1 to 8192, got ";
  const Case cases[] = {
      {"0", bound + "0"}, {"-640", bound + "-640"}, {"8193", bound + "8193"},
      {"100000", bound + "100000"}, {"1", ""}, {"8192", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imgsz);
    api_test::FakeRun fake;
    fake.result = [](const auto&) { return std::optional<std::string>("b.pt"); };
    Outcome o = invoke(train_argv({"--imgsz", c.imgsz}));
    // An empty expected error doubles as the sign of success, so the four checks derive the
    // output, the status and the number of calls from that one field.
    EXPECT_EQ(o.out, c.err_last_line.empty() ? "\nModel bundle -> b.pt\n" : "");
    EXPECT_EQ(last_line(o.err), c.err_last_line);
    EXPECT_EQ(o.status, c.err_last_line.empty() ? 0 : 1);
    EXPECT_EQ(fake.calls.size(), c.err_last_line.empty() ? 1u : 0u);
  }
}

TEST(CliSet, ItemsBecomeTypedOverrides) {
  // A repeated key keeps its last value and yields one entry, so A=1 and A=2 leave A=2. The item
  // is split at its first equals sign, which makes "Q==B" the key Q with the text "=B". Blanks are
  // dropped around keys, numbers and truth words but kept in text, as in "  two words ". "0x10" is
  // not read as a number and stays text.
  const config::Overrides got = engine_cli::_parse_set(
      {"A=1", "A=2", " B =x", "T1=True", "T2=FALSE", "T3= true ", "I=1", "Y=yes", "F1=1.5", "F2=1e-3", "I2= 7 ",
       "I3=1_000", "H=0x10", "E=", "W=  two words ", "Q==B"});
  EXPECT_EQ(api_test::show(got),
            (std::vector<std::string>{"A=2", "B='x'", "T1=True", "T2=False", "T3=True", "I=1", "Y='yes'", "F1=1.5",
                                      "F2=0.001", "I2=7", "I3=1000", "H='0x10'", "E=''", "W='  two words '",
                                      "Q='=B'"}));
  EXPECT_TRUE(engine_cli::_parse_set({}).empty());
}

TEST(CliHelp, TrainHelpShowsTheSwitchPair) {
  // Help that was asked for counts as success and is written to standard output, in contrast to
  // the usage text of an error, which goes to standard error with status 2.
  Outcome o = invoke({"train", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("[--amp | --no-amp]"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  --amp, --no-amp "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("--set KEY=VALUE"), std::string::npos) << o.out;
  o = invoke({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("{train,predict,keys,sign,verify}"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Universal auto-annotator \u2014 train on your dataset and detect."), std::string::npos);
}

// ---- predict, keys, sign, verify ----

TEST(CliPredict, RefusesBeforeTheModelIsOpened) {
  TempDir tmp;
  // The path is never created, and that makes the order visible: if the model were opened before
  // the signature options were checked, the first call would report a missing file instead of the
  // refusal.
  const std::string missing = tmp.str("absent.pt");
  Outcome o = invoke({"predict", "--model", missing, "--source", tmp.str()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, std::string(cli::REFUSAL) + "\n");
  EXPECT_EQ(o.out, "");

  // With unsigned models allowed, the same command gets past the refusal, prints its warning first
  // and then fails on the missing file.
  o = invoke({"predict", "--model", missing, "--source", tmp.str(), "--allow-unsigned"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind(std::string(cli::UNSIGNED_WARNING) + "\n", 0), 0u) << o.err;
  EXPECT_EQ(last_line(o.err).rfind("FileNotFoundError: model source not found: ", 0), 0u) << o.err;
}

// A bundle with one small file: enough to load, sign and verify.
std::string write_tiny_bundle(const std::string& path) {
  // Nested dictionaries: the inner one maps a file name to its raw bytes, and the outer one adds
  // the format marker and the types present. The path is returned so that a caller can create and
  // name the bundle in one line.
  Dict files;
  files.set(Value("orvane_tag/tag_names.json"), Value(Bytes{"[\"night\"]"}));
  Dict payload;
  payload.set(Value("format"), Value(bundle::BUNDLE_FORMAT));
  payload.set(Value("dataset_format"), Value("cvat"));
  payload.set(Value("present_types"), Value(List{{Value("tag")}}));
  payload.set(Value("files"), Value(files));
  weights::save(Value(payload), path);
  return path;
}

using test_files::read_file;

TEST(CliKeys, SignVerifyRoundTrip) {
  TempDir tmp;
  // The first key goes into a folder this test does not make, so generating it also covers
  // creating the folder.
  const std::string k1 = tmp.str("keys/one"), k2 = tmp.str("two");
  Outcome o = invoke({"keys", "generate", "--out", k1});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "private key -> " + k1 + "   (keep secret; never distribute)\npublic  key -> " + k1 +
                       ".pub    (give to anyone who runs your models)\n");
  EXPECT_EQ(invoke({"keys", "gen", "--out", k2}).status, 2);  // sub-commands are not abbreviated
  ASSERT_EQ(invoke({"keys", "generate", "--out", k2}).status, 0);

  const std::string b = write_tiny_bundle(tmp.str("orvane_model.pt"));
  // Supplying a key makes a signature compulsory: an unsigned bundle is an error here, not a pass
  // with a warning.
  o = invoke({"verify", b, "--key", k1 + ".pub"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(last_line(o.err),
            "RuntimeError: bundle is not signed, but a verification key was supplied \u2014 refusing to load");

  o = invoke({"sign", b, "--key", k1});  // in place
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "signed -> " + b + "\n");
  EXPECT_EQ(o.err, std::string(engine_cli::kSignWarning) + "\n");
  o = invoke({"verify", b, "--key", k1 + ".pub"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "OK: " + b + " is signed by " + k1 + ".pub\n");

  // A second signature replaces the first; an empty --out also means in place.
  ASSERT_EQ(invoke({"sign", b, "--key", k2, "--out", ""}).status, 0);
  EXPECT_EQ(invoke({"verify", b, "--key", k2 + ".pub"}).status, 0);
  o = invoke({"verify", b, "--key", k1 + ".pub"});
  EXPECT_EQ(last_line(o.err),
            "RuntimeError: bundle was signed by a different key than the one you pinned \u2014 refusing to load");

  // Signing to another path must leave the input alone. The input still verifies with the second
  // key while the copy verifies with the first, which could not both hold if the input had been
  // signed again.
  const std::string copy = tmp.str("copy.pt");
  ASSERT_EQ(invoke({"sign", b, "--key", k1, "--out", copy}).status, 0);
  EXPECT_EQ(invoke({"verify", copy, "--key", k1 + ".pub"}).status, 0);
  EXPECT_EQ(invoke({"verify", b, "--key", k2 + ".pub"}).status, 0);  // the input is untouched
}

TEST(CliSign, FailureLeavesTheBundleAndNoTemporaryFile) {
  TempDir tmp;
  const std::string b = write_tiny_bundle(tmp.str("orvane_model.pt"));
  // The bytes are kept from before the first attempt and compared after each failure, so a partial
  // rewrite of the bundle would show.
  const std::string before = read_file(b);
  Outcome o = invoke({"sign", b, "--key", tmp.str("no_such_key")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(read_file(b), before);

  // Saving fails (the output folder is missing): nothing half-written anywhere.
  ASSERT_EQ(invoke({"keys", "generate", "--out", tmp.str("k")}).status, 0);
  o = invoke({"sign", b, "--key", tmp.str("k"), "--out", tmp.str("missing/out.pt")});
  EXPECT_EQ(o.status, 1);
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  // Listing the folder in full catches a leftover temporary file whatever its name is.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"k", "k.pub", "orvane_model.pt"}));
  EXPECT_EQ(read_file(b), before);
}

// Refused outputs leave every file of the folder as it was.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The status is taken from the link itself, not its target, because a link to nothing cannot
    // be read. Links are recorded by their target with "-> " in front, so replacing a link with a
    // regular file changes the snapshot.
    out[e.path().filename().string()] = fs::is_symlink(e.symlink_status()) ? "-> " + fs::read_symlink(e).string()
                                                                           : read_file(e.path().string());
  }
  return out;
}

TEST(CliKeys, AnExistingKeyFileIsNeverReplaced) {
  TempDir tmp;
  const std::string k = tmp.str("k");
  ASSERT_EQ(invoke({"keys", "generate", "--out", k}).status, 0);
  test_files::write_file(tmp.str("lone.pub"), "a public key whose private key is elsewhere");
  // An ordinary existence test follows links and would call this path free, so the refusal has to
  // notice the link itself.
  fs::create_symlink(tmp.str("nowhere"), tmp.str("dangling"));
  const auto before = folder_files(tmp.path);
  struct Case {
    std::string out;
    std::string named;  // the existing file the refusal names
  };
  const Case cases[] = {
      {k, k},                                    // the pair itself
      {k + ".pub", k + ".pub"},                  // its public key taken for a private key's path
      {tmp.str("lone"), tmp.str("lone.pub")},    // only the public key's name is taken
      {tmp.str("dangling"), tmp.str("dangling")},  // a link, even to nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Outcome o = invoke({"keys", "generate", "--out", c.out});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(last_line(o.err), "FileExistsError: refusing to replace the existing key file '" + c.named +
                                    "': a key pair is never written over an existing file. Choose another path, "
                                    "or move the old key pair away first.");
  }
  EXPECT_EQ(folder_files(tmp.path), before);
}

TEST(CliSign, TheSignedBundleNeverGoesOverItsInputs) {
  TempDir tmp;
  const std::string k = tmp.str("k");
  ASSERT_EQ(invoke({"keys", "generate", "--out", k}).status, 0);
  const std::string b = write_tiny_bundle(tmp.str("b.pt"));
  // Gives the key and the bundle further names. Comparing path strings would miss these, so the
  // refusal has to recognise the same file behind a symbolic or a hard link.
  fs::create_symlink(k, tmp.str("key_link"));
  fs::create_hard_link(k, tmp.str("key_hard"));
  fs::create_symlink(b, tmp.str("b_link.pt"));
  const auto before = folder_files(tmp.path);
  const auto over_key = [](const std::string& out, const std::string& key) {
    return "refusing to write the signed bundle to " + out + ": it is the private key --key " + key +
           ". Write the signed bundle elsewhere with --out.";
  };
  const auto over_bundle = [&](const std::string& out) {
    return "refusing to write the signed bundle to --out " + out + ": it is the bundle being signed (" + b +
           "). To sign it in place, leave out --out.";
  };
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  // Messages quote the paths as they were typed, not resolved: in the third row the key is given
  // through its symbolic link and the output through a hard link, and both names appear. Naming
  // the bundle itself with --out is refused, although leaving --out away or empty signs it in
  // place.
  const Case cases[] = {
      {{"sign", b, "--key", k, "--out", k}, over_key(k, k)},
      {{"sign", b, "--key", k, "--out", tmp.str("key_link")}, over_key(tmp.str("key_link"), k)},
      {{"sign", b, "--key", tmp.str("key_link"), "--out", tmp.str("key_hard")},
       over_key(tmp.str("key_hard"), tmp.str("key_link"))},
      {{"sign", k, "--key", k}, over_key(k, k)},  // in place, but the bundle named is the key
      {{"sign", b, "--key", k, "--out", b}, over_bundle(b)},
      {{"sign", b, "--key", k, "--out", tmp.str("b_link.pt")}, over_bundle(tmp.str("b_link.pt"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome o = invoke(c.argv);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err + "\n");  // refused before the warning, before anything is read
  }
  // The snapshot was taken after the links were made, so one comparison over all the rows shows
  // that neither the key, the bundle nor a link was changed.
  EXPECT_EQ(folder_files(tmp.path), before);
}

}  // namespace
