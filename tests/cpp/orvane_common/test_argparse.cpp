// Parser behaviour and texts checked against the host's argparse once (Debian
// 12's Python 3.11, COLUMNS=80): values, exit status, standard output and
// standard error for each command line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "common/argparse.h"
#include "common/errors.h"
#include "common/interrupt.h"
#include "common/pytext.h"
#include "capture_output.h"
#include "fork_status.h"

namespace {

namespace ap = orvane::argparse;

// The expected usage, help and error texts in MergeToolCommandLines and ErrorFromTheProgram spell
// out this parser, so a change to an argument, its help or its order must be carried into both.
std::unique_ptr<ap::Parser> merge_parser() {
  auto p = std::make_unique<ap::Parser>("orvane-merge-xml",
                                        "Merge two or more CVAT XML annotation files into one.");
  p->add_argument("xmls").nargs('+').help("CVAT XML files to merge");
  // The placeholder in the help is filled from the default when help is printed: `-h` shows
  // "output file (default: merged.xml)".
  p->add_argument("--out").default_value("merged.xml").help("output file (default: %(default)s)");
  p->add_argument("--images-dir").help("folder of the images");
  return p;
}

// A two-level command tree covering the argument kinds that SubCommandLines and TypedAccessors
// exercise. The options `--format`, `--fast` and `--fax` share a prefix on purpose of the cases:
// `--f` is ambiguous among the three, while `--fo` resolves to `--format`.
std::unique_ptr<ap::Parser> cli_parser() {
  auto p = std::make_unique<ap::Parser>("orvane");
  // The name is both the key the chosen command is stored under and the word used in errors;
  // `true` makes it required, so an empty command line ends with status 2.
  auto& sub = p->add_subparsers("command", true);
  auto& t = sub.add_parser("train", "train heads on a dataset");
  t.add_argument("--dataset").required();
  t.add_argument("--epochs").type(ap::Type::Int);
  // The default is given as text but goes through the option's type, so an unset `--conf` yields
  // the number 0.25 and not the string '0.25'.
  t.add_argument("--conf").type(ap::Type::Float).default_value("0.25");
  // Each use adds one item to a list stored under `overrides`, in command-line order; with no use
  // the value is None, not an empty list.
  t.add_argument("--set").action(ap::Action::Append).metavar("KEY=VALUE").dest("overrides").help("override a knob");
  t.add_argument("--format").choices({"cvat", "coco"});
  t.add_argument("--fast").action(ap::Action::StoreTrue);
  // The value is stored under the long name, `verbose`. Having two short flags without values lets
  // `-vq` set both at once.
  t.add_argument("-v", "--verbose").action(ap::Action::StoreTrue);
  t.add_argument("-q").action(ap::Action::StoreTrue);
  t.add_argument("--fax");
  // Takes one word at most and is None without it. In `train --dataset d x y`, x lands here and y
  // is left over, which the top-level parser reports under its own usage.
  t.add_argument("extra").nargs('?');
  auto& k = sub.add_parser("keys", "key pairs");
  // The second level needs a key of its own: `keys generate --out k` then yields command='keys'
  // and keys_command='generate' side by side.
  auto& ks = k.add_subparsers("keys_command", true);
  ks.add_parser("generate", "make a key pair").add_argument("--out").required();
  auto& pr = sub.add_parser("predict", "run a bundle");
  pr.add_argument("sources").nargs('*');
  pr.add_argument("--model").default_value("orvane_model.pt");
  return p;
}

// One command line and everything it must produce. `values` is the parsed result in the form run()
// writes it, and is empty when parsing ends in help or an error.
struct Case {
  std::vector<std::string> argv;
  int status;
  std::string values, out, err;
};

struct Outcome {
  int status = 0;
  std::string values, out, err;
};

// Parses inside run_main, inside the output capture, so that help and error exits become a status
// and captured text instead of ending the test process. Such an exit leaves the inner lambda
// before the loop, which is why `values` stays empty for it.
Outcome run(const ap::Parser& parser, const std::vector<std::string>& argv) {
  Outcome o;
  auto printed = test_output::capture([&] {
    o.status = ap::run_main([&] {
      ap::Namespace ns = parser.parse_args(argv);
      // The expected strings list the keys alphabetically, so they depend on the namespace being
      // walked in that order.
      for (const auto& [k, v] : ns.values) {
        if (!o.values.empty()) o.values += ' ';
        // The repr form keeps types apart in the comparison: epochs=3 is a number, dataset='d' a
        // string, fax=None an unset option.
        o.values += k + "=" + orvane::pytext::repr(v);
      }
      return 0;
    });
  });
  o.out = std::move(printed.out);
  o.err = std::move(printed.err);
  return o;
}

// One parser serves all the cases in turn, so parsing must leave nothing behind in it, such as
// list items appended by an earlier case. The expectations don't abort, so one failing case still
// lets the others run; the label tells which command line failed.
void check(const ap::Parser& parser, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.argv) label += " " + a;
    Outcome o = run(parser, c.argv);
    EXPECT_EQ(o.status, c.status) << label;
    EXPECT_EQ(o.values, c.values) << label;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.err, c.err) << label;
  }
}

class Argparse : public ::testing::Test {
 protected:
  // Help and usage are wrapped to the terminal width taken from COLUMNS; the expected line breaks
  // hold for 80 only, so a value inherited from the caller's environment is overwritten.
  void SetUp() override { setenv("COLUMNS", "80", 1); }
};

TEST_F(Argparse, MergeToolCommandLines) {
  auto p = merge_parser();
  // Some rules the cases pin down: `--ou` is accepted as a unique prefix of `--out`; after `--`,
  // words starting with a dash are plain file names; and `xmls` takes one unbroken run of words,
  // so in `a.xml --out o b.xml` the last word is unrecognized.
  check(*p, {
      {{}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: the following arguments are required: xmls\n"},
      {{"a.xml"}, 0, "images_dir=None out='merged.xml' xmls=['a.xml']", "", ""},
      {{"a.xml", "b.xml", "--out", "m.xml"}, 0, "images_dir=None out='m.xml' xmls=['a.xml', 'b.xml']", "", ""},
      {{"--out=m.xml", "a.xml", "b.xml", "--images"}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: argument --images-dir: expected one argument\n"},
      {{"a.xml", "--ou", "x", "--images-dir", "imgs"}, 0, "images_dir='imgs' out='x' xmls=['a.xml']", "", ""},
      {{"a.xml", "--out"}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: argument --out: expected one argument\n"},
      {{"a.xml", "--bogus", "b"}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: unrecognized arguments: --bogus b\n"},
      {{"--", "-a.xml", "--out"}, 0, "images_dir=None out='merged.xml' xmls=['-a.xml', '--out']", "", ""},
      {{"-h"}, 0, "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\n\nMerge two or more CVAT XML annotation files into one.\n\npositional arguments:\n  xmls                  CVAT XML files to merge\n\noptions:\n  -h, --help            show this help message and exit\n  --out OUT             output file (default: merged.xml)\n  --images-dir IMAGES_DIR\n                        folder of the images\n", ""},
      {{"a.xml", "--images-dir=", "-3"}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: unrecognized arguments: -3\n"},
      {{"a.xml", "--out", "o", "b.xml"}, 2, "", "", "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n                        xmls [xmls ...]\norvane-merge-xml: error: unrecognized arguments: b.xml\n"},
  });
}

TEST_F(Argparse, SubCommandLines) {
  auto p = cli_parser();
  // The usage line shows which parser reports: a missing `--dataset` comes from `orvane train`, a
  // missing command from `orvane`. For `-x` alone the missing command is reported before the
  // unknown option. In `--conf -0.5` the negative number is taken as a value, since no option here
  // looks like one.
  check(*p, {
      {{}, 2, "", "", "usage: orvane [-h] {train,keys,predict} ...\norvane: error: the following arguments are required: command\n"},
      {{"-h"}, 0, "", "usage: orvane [-h] {train,keys,predict} ...\n\npositional arguments:\n  {train,keys,predict}\n    train               train heads on a dataset\n    keys                key pairs\n    predict             run a bundle\n\noptions:\n  -h, --help            show this help message and exit\n", ""},
      {{"bogus"}, 2, "", "", "usage: orvane [-h] {train,keys,predict} ...\norvane: error: argument command: invalid choice: 'bogus' (choose from 'train', 'keys', 'predict')\n"},
      {{"train"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: the following arguments are required: --dataset\n"},
      {{"train", "-h"}, 0, "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\n\npositional arguments:\n  extra\n\noptions:\n  -h, --help            show this help message and exit\n  --dataset DATASET\n  --epochs EPOCHS\n  --conf CONF\n  --set KEY=VALUE       override a knob\n  --format {cvat,coco}\n  --fast\n  -v, --verbose\n  -q\n  --fax FAX\n", ""},
      {{"train", "--dataset", "d", "--epochs", "3", "--set", "a=1", "--set", "B=2", "--format", "coco", "--fast", "-vq", "x"}, 0, "command='train' conf=0.25 dataset='d' epochs=3 extra='x' fast=True fax=None format='coco' overrides=['a=1', 'B=2'] q=True verbose=True", "", ""},
      {{"train", "--dataset", "d", "--f", "1"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: ambiguous option: --f could match --format, --fast, --fax\n"},
      {{"train", "--dataset", "d", "--fo", "yolo"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: argument --format: invalid choice: 'yolo' (choose from 'cvat', 'coco')\n"},
      {{"train", "--dataset", "d", "--epochs", "x"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: argument --epochs: invalid int value: 'x'\n"},
      {{"train", "--dataset", "d", "--conf", "abc"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: argument --conf: invalid float value: 'abc'\n"},
      {{"train", "--dataset", "d", "--fast=1"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: argument --fast: ignored explicit argument '1'\n"},
      {{"train", "--dataset", "d", "x", "y"}, 2, "", "", "usage: orvane [-h] {train,keys,predict} ...\norvane: error: unrecognized arguments: y\n"},
      {{"keys"}, 2, "", "", "usage: orvane keys [-h] {generate} ...\norvane keys: error: the following arguments are required: keys_command\n"},
      {{"keys", "generate", "--out", "k"}, 0, "command='keys' keys_command='generate' out='k'", "", ""},
      {{"keys", "generate"}, 2, "", "", "usage: orvane keys generate [-h] --out OUT\norvane keys generate: error: the following arguments are required: --out\n"},
      {{"predict", "a.jpg", "b.jpg", "--model", "m.pt"}, 0, "command='predict' model='m.pt' sources=['a.jpg', 'b.jpg']", "", ""},
      {{"predict"}, 0, "command='predict' model='orvane_model.pt' sources=[]", "", ""},
      {{"train", "--dataset=d", "--conf", "-0.5", "--epochs=-2"}, 0, "command='train' conf=-0.5 dataset='d' epochs=-2 extra=None fast=False fax=None format=None overrides=None q=False verbose=False", "", ""},
      {{"train", "--dataset", "d", "--verbose", "--set"}, 2, "", "", "usage: orvane train [-h] --dataset DATASET [--epochs EPOCHS] [--conf CONF]\n                    [--set KEY=VALUE] [--format {cvat,coco}] [--fast] [-v]\n                    [-q] [--fax FAX]\n                    [extra]\norvane train: error: argument --set: expected one argument\n"},
      {{"predict", "--mod", "x", "--", "--weird"}, 0, "command='predict' model='x' sources=['--weird']", "", ""},
      {{"-x"}, 2, "", "", "usage: orvane [-h] {train,keys,predict} ...\norvane: error: the following arguments are required: command\n"},
  });
}

// Widths count characters, not bytes: "—" and "é" are one column each.
TEST_F(Argparse, HelpWrapsByCharacters) {
  // Lines hold 78 columns, two less than COLUMNS. The text up to "quatre" is 23 + 30 + 21 = 74
  // characters and fits; " cinq" would make 79, so it wraps there. Counted in bytes, the thirty
  // accented letters alone would add 30 and move the break.
  std::string description = "R\u00e9glages \u2014 \u00e0 v\u00e9rifier: ";
  for (int i = 0; i < 30; ++i) description += "\u00e9";
  description += " un deux trois quatre cinq six sept";
  // The program name is 10 characters but 12 bytes. The second usage line is indented by "usage: "
  // + name + space, 7 + 10 + 1 = 18 columns.
  ap::Parser q("orvane-\u00fcn\u00ef", description);
  // Help text starts at column 24, leaving 78 - 24 = 54 columns: up to "--verify-key" it takes 52,
  // and " to" would make 55, so the break falls before "to".
  q.add_argument("--verify-key")
      .help("Ed25519 public key of the signer \u2014 pass --verify-key to refuse bundles signed by anyone "
            "else (\u00e9\u00e9\u00e9)");
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += "\u00c9";
  // On one line the usage would take 81 columns, over the 78, so this option moves to the second
  // line. In the option list its name and metavar reach column 32, past the help column, so "x"
  // gets a line of its own.
  q.add_argument("--na\u00efve-\u00e9").metavar(wide).help("x");
  std::string e20 = wide, e30;
  for (int i = 0; i < 30; ++i) e30 += "\u00e9";
  EXPECT_EQ(q.format_help(),
            "usage: orvane-\u00fcn\u00ef [-h] [--verify-key VERIFY_KEY]\n"
            "                  [--na\u00efve-\u00e9 " + e20 + "]\n\n"
            "R\u00e9glages \u2014 \u00e0 v\u00e9rifier: " + e30 + " un deux trois quatre\ncinq six sept\n\n"
            "options:\n"
            "  -h, --help            show this help message and exit\n"
            "  --verify-key VERIFY_KEY\n"
            "                        Ed25519 public key of the signer \u2014 pass --verify-key\n"
            "                        to refuse bundles signed by anyone else (\u00e9\u00e9\u00e9)\n"
            "  --na\u00efve-\u00e9 " + e20 + "\n"
            "                        x\n");
}

TEST_F(Argparse, TypedAccessors) {
  auto p = cli_parser();
  ap::Namespace ns = p->parse_args({"train", "--dataset", "d", "--epochs", "7", "--set", "a=1"});
  EXPECT_EQ(ns.text("dataset"), "d");
  // An option that was declared but not given reads as nullopt, and as an empty list through
  // texts() below; neither throws.
  EXPECT_EQ(ns.text("fax"), std::nullopt);
  EXPECT_EQ(ns.integer("epochs"), 7);
  EXPECT_DOUBLE_EQ(ns.number("conf"), 0.25);
  EXPECT_FALSE(ns.flag("fast"));
  EXPECT_EQ(ns.texts("overrides"), std::vector<std::string>{"a=1"});
  EXPECT_TRUE(ns.texts("format").empty());
  // Only a name that the parser never stored is an error, unlike a stored None.
  EXPECT_THROW(ns.get("nope"), orvane::KeyError);
}

TEST_F(Argparse, ErrorFromTheProgram) {
  auto p = merge_parser();
  int status = 0;
  const std::string err = test_output::capture([&] {
    // The return type is written out because the body has no return statement: error() leaves by
    // unwinding to run_main, which turns it into status 2.
    status = ap::run_main([&]() -> int { p->error("need two files"); });
  }).err;
  EXPECT_EQ(status, 2);
  EXPECT_EQ(err,
            "usage: orvane-merge-xml [-h] [--out OUT] [--images-dir IMAGES_DIR]\n"
            "                        xmls [xmls ...]\n"
            "orvane-merge-xml: error: need two files\n");
}

// A program's body: its status, the parser's exit status, and an escaping
// error printed as the host's last traceback line with status 1.
TEST_F(Argparse, RunProgramEndings) {
  struct Ending {
    std::function<int()> body;
    int status;
    std::string err;
  };
  // A KeyError prints its key quoted, as Python does, while a ValueError prints its message bare.
  // An exception from outside the project's own types gets the generic "Error" prefix. The last
  // row's 130 is 128 + 2, the number of SIGINT.
  const Ending endings[] = {
      {[] { return 3; }, 3, ""},
      {[]() -> int { throw orvane::ArgparseExit{2}; }, 2, ""},
      {[]() -> int { throw orvane::KeyError("names"); }, 1, "KeyError: 'names'\n"},
      {[]() -> int { throw orvane::ValueError("bad bundle"); }, 1, "ValueError: bad bundle\n"},
      {[]() -> int { throw std::runtime_error("disk full"); }, 1, "Error: disk full\n"},
      // An interrupt without a recorded signal: as Ctrl-C.
      {[]() -> int { throw orvane::HostInterrupt{}; }, 130, ""},
  };
  for (const auto& e : endings) {
    int status = 0;
    const std::string err = test_output::capture([&] { status = ap::run_program(e.body); }).err;
    EXPECT_EQ(status, e.status) << e.err;
    EXPECT_EQ(err, e.err);
  }
}

using test_process::status_of;

// A native training program: SIGINT/SIGTERM are only recorded, the next
// interrupt check unwinds through the body's cleanup, and the program ends
// with 128 + the signal; a second signal ends it at once, as the default
// action does (test_temp_folders.cpp: what it removes first).
TEST(SignalInterrupts, CleanupThenConventionalStatus) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The body runs in a child process, so the signal handlers and the raised signals don't touch
    // the test runner. Each way of going wrong has its own small code (3, 5, 6 or 7), which a
    // failure then shows in place of 128 + the signal.
    const int status = status_of([sig] {
      orvane::install_signal_interrupts();
      bool cleaned = false;
      const int code = ap::run_program([&]() -> int {
        // Stands for a program's cleanup. The flag it sets lives outside the body, so it can still
        // be read after run_program has unwound the body and returned.
        struct Cleanup {
          bool& done;
          ~Cleanup() { done = true; }
        } cleanup{cleaned};
        ::raise(sig);
        // raise() returns only after the handler has run, so the signal must already be recorded
        // here.
        if (orvane::received_signal() != sig) return 3;
        try {
          orvane::check_interrupt();
        } catch (const std::exception&) {
          return 5;  // an ordinary catch-all must not stop it
        }
        // Reached only if the check returned although a signal was recorded.
        return 6;
      });
      return cleaned ? code : 7;
    });
    EXPECT_EQ(status, 128 + sig);
  }
  // A second signal ends the process at once.
  EXPECT_EQ(status_of([] {
              // status_of reports death by a signal as 1000 + its number, apart from a normal
              // exit: with SIGTERM as 15, the second signal must give 1015, whereas an orderly end
              // would give 143.
              orvane::install_signal_interrupts();
              ::raise(SIGTERM);
              ::raise(SIGTERM);
              return 0;
            }),
            1000 + SIGTERM);
}

// A signal recorded after the body's last interrupt check is not lost: the
// program still ends with 128 + the signal, as the signal's own action
// would have ended it.
TEST(SignalInterrupts, SignalAfterTheLastCheckStillSetsTheStatus) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(status_of([sig] {
                orvane::install_signal_interrupts();
                return ap::run_program([sig] {
                  // Nothing is recorded yet, so this check must return. The body then finishes
                  // with 0, and run_program has to replace that: for SIGTERM with 128 + 15 = 143.
                  orvane::check_interrupt();
                  ::raise(sig);
                  return 0;
                });
              }),
              128 + sig);
  }
}

// A per-task child ends at once when the process that started it is no
// longer its parent; it runs on while it is.
TEST(SignalInterrupts, ChildEndsWithoutItsParent) {
  // Starts a child that is told `parent` is the process that started it, and returns its status: 0
  // when it ran on, 9 when it ran on but the variable was still set. Left in the environment, the
  // variable would be inherited by programs the child starts, for which that pid is not the
  // parent.
  auto child_with = [](const std::string& parent) {
    return status_of([parent] {
      ::setenv(orvane::kParentPidEnv, parent.c_str(), 1);
      orvane::end_with_parent();
      return std::getenv(orvane::kParentPidEnv) == nullptr ? 0 : 9;
    });
  };
  // getpid() is evaluated here, before the child exists, so it names the child's real parent and
  // the child runs on.
  EXPECT_EQ(child_with(std::to_string(::getpid())), 0);
  // A pid other than the real parent's looks like a parent that has gone: the child ends inside
  // end_with_parent() with status 1.
  EXPECT_EQ(child_with(std::to_string(::getpid() + 100000)), 1);
  EXPECT_EQ(status_of([] {
              ::unsetenv(orvane::kParentPidEnv);
              // Without the variable there is no parent to compare with, and the call must let the
              // process run on. It is unset first in case the test run inherited one.
              orvane::end_with_parent();
              return 0;
            }),
            0);
}

}  // namespace
