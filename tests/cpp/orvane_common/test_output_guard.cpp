// An output is compared with a command's inputs as the file it leads to
// (device and inode once the kernel followed every link), never as a
// spelling: each way of reaching an input is refused naming both, and each
// name that reaches no input is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/output_guard.h"
#include "common/own_folders.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace og = orvane::output_guard;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// data/in.xml and data/img/a.png are inputs; out/ holds the outputs.
struct World {
  TempDir t;
  og::Inputs inputs;
  World() {
    put(t.path / "data" / "in.xml", "X");
    put(t.path / "data" / "img" / "a.png", "A");
    put(t.path / "elsewhere.txt", "E");
    fs::create_directories(t.path / "out");
    og::add_input(inputs, t.str("data/in.xml"), "the dataset");
    og::add_tree(inputs, t.str("data/img"), "an image");
  }
};

struct Case {
  const char* what;
  std::function<void(World&)> make;  // puts something at out/x
  const char* input;                 // the input named, "" for none
  const char* role;
};

const Case kCases[] = {
    {"a link to an input", [](World& w) { fs::create_symlink(w.t.path / "data" / "in.xml", w.t.path / "out" / "x"); },
     "data/in.xml", "the dataset"},
    {"a relative link through ..",
     [](World& w) { fs::create_symlink("../data/img/../in.xml", w.t.path / "out" / "x"); }, "data/in.xml",
     "the dataset"},
    {"a link to a link to an input",
     [](World& w) {
       fs::create_symlink(w.t.path / "data" / "img" / "a.png", w.t.path / "mid");
       fs::create_symlink(w.t.path / "mid", w.t.path / "out" / "x");
     },
     "data/img/a.png", "an image"},
    {"a hard link to an input",
     [](World& w) { fs::create_hard_link(w.t.path / "data" / "in.xml", w.t.path / "out" / "x"); }, "data/in.xml",
     "the dataset"},
    {"a file of a tree", [](World& w) { fs::create_hard_link(w.t.path / "data" / "img" / "a.png", w.t.path / "out" / "x"); },
     "data/img/a.png", "an image"},
    {"nothing there", [](World&) {}, "", ""},
    {"a file of its own", [](World& w) { put(w.t.path / "out" / "x", "O"); }, "", ""},
    {"a link to a file elsewhere",
     [](World& w) { fs::create_symlink(w.t.path / "elsewhere.txt", w.t.path / "out" / "x"); }, "", ""},
    {"a dangling link", [](World& w) { fs::create_symlink(w.t.path / "nope", w.t.path / "out" / "x"); }, "", ""},
    {"a link the kernel does not follow (missing folder before ..)",
     [](World& w) { fs::create_symlink("nope/../../data/in.xml", w.t.path / "out" / "x"); }, "", ""},
    {"a link through a regular file",
     [](World& w) { fs::create_symlink("../elsewhere.txt/../data/in.xml", w.t.path / "out" / "x"); }, "", ""},
    {"a link loop", [](World& w) { fs::create_symlink("x", w.t.path / "out" / "x"); }, "", ""},
};

TEST(OutputGuard, EachWayOfReachingAnInputIsRefusedNamingBoth) {
  for (const Case& c : kCases) {
    World w;
    c.make(w);
    const std::string out = w.t.str("out/x");
    const og::Input* found = og::input_at(w.inputs, out);
    if (std::string(c.input).empty()) {
      EXPECT_EQ(found, nullptr) << c.what;
      EXPECT_NO_THROW(og::refuse_output(w.inputs, out)) << c.what;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->path, w.t.str(c.input)) << c.what;
    try {
      og::refuse_outputs(w.inputs, {w.t.str("out/other"), out});
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const orvane::ValueError& e) {
      EXPECT_STREQ(e.kind(), "ValueError");
      EXPECT_EQ(std::string(e.what()), "refusing to write '" + out + "': it would replace '" + w.t.str(c.input) +
                                           "', " + c.role + "; choose another output folder")
          << c.what;
    }
  }
}

TEST(OutputGuard, AnOutputThroughALinkedFolderIsTheInputThere) {
  World w;
  fs::create_directory_symlink(w.t.path / "data" / "img", w.t.path / "out" / "annotated");
  EXPECT_NE(og::input_at(w.inputs, w.t.str("out/annotated/a.png")), nullptr);
  EXPECT_EQ(og::input_at(w.inputs, w.t.str("out/annotated/b.png")), nullptr);
}

TEST(OutputGuard, ATreeIsEveryFileBelowItButTheFoldersPassedOver) {
  TempDir t;
  put(t.path / "imgs" / "a.png", "A");
  put(t.path / "imgs" / "sub" / "b.png", "B");
  put(t.path / "imgs" / "run" / "log.txt", "L");
  put(t.path / "outside" / "c.png", "C");
  fs::create_directory_symlink(t.path / "outside", t.path / "imgs" / "linked");  // not entered
  fs::create_symlink(t.path / "outside" / "c.png", t.path / "imgs" / "c_link.png");  // followed
  og::Inputs inputs;
  og::add_tree(inputs, t.str("imgs"), "an image", {t.str("imgs/run")});
  std::vector<std::string> found;
  for (const auto& [key, input] : inputs.files) found.push_back(fs::path(input.path).lexically_relative(t.path).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"imgs/a.png", "imgs/c_link.png", "imgs/sub/b.png"}));
  // A missing tree or file adds nothing, and a folder is no input file.
  og::add_tree(inputs, t.str("missing"), "x");
  og::add_input(inputs, t.str("imgs"), "x");
  EXPECT_EQ(inputs.files.size(), 3u);
}

TEST(OutputGuard, ATreeAddsTheCommandsOwnOutputFilesByNameOnly) {
  // The images folder is the output folder: an earlier run's log there is
  // this run's output, but a second name of it elsewhere in the tree, and
  // what a link at an output's name leads to, stay inputs.
  TempDir t;
  put(t.path / "imgs" / "a.png", "A");
  put(t.path / "imgs" / "log.txt", "L");
  put(t.path / "imgs" / "sub" / "log.txt", "S");  // the same name in another folder
  put(t.path / "imgs" / "summary.json", "J");
  fs::create_hard_link(t.path / "imgs" / "summary.json", t.path / "imgs" / "sub" / "kept.json");
  fs::create_symlink("a.png", t.path / "imgs" / "bundle.pt");
  og::Inputs inputs;
  og::add_tree(inputs, t.str("imgs"), "an image", {},
               {t.str("imgs/log.txt"), t.str("imgs/summary.json"), t.str("imgs/bundle.pt"), t.str("imgs/none")});
  std::vector<std::string> found;
  for (const auto& [key, input] : inputs.files) found.push_back(fs::path(input.path).lexically_relative(t.path).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"imgs/a.png", "imgs/sub/kept.json", "imgs/sub/log.txt"}));
  EXPECT_EQ(og::input_at(inputs, t.str("imgs/log.txt")), nullptr);
  EXPECT_NE(og::input_at(inputs, t.str("imgs/summary.json")), nullptr);  // its other name is an input
  EXPECT_NE(og::input_at(inputs, t.str("imgs/bundle.pt")), nullptr);     // leads to an image
  // Spelled through a link to the folder, .. or relative, the name is the same.
  og::Inputs again;
  fs::create_directory_symlink(t.path / "imgs", t.path / "alias");
  og::add_tree(again, t.str("imgs"), "an image", {}, {t.str("alias/log.txt"), t.str("imgs/sub/../log.txt")});
  EXPECT_EQ(og::input_at(again, t.str("imgs/log.txt")), nullptr);
  EXPECT_NE(og::input_at(again, t.str("imgs/sub/log.txt")), nullptr);
}

TEST(OutputGuard, TheInputsCrossToAnotherProcessWhole) {
  World w;
  og::add_input(w.inputs, w.t.str("elsewhere.txt"), "the key");
  w.inputs.advice = "pass another --output";
  const og::Inputs back = og::from_value(orvane::Value(og::to_value(w.inputs)));
  EXPECT_EQ(back.advice, "pass another --output");
  ASSERT_EQ(back.files.size(), w.inputs.files.size());
  for (const auto& [key, input] : w.inputs.files) {
    const auto it = back.files.find(key);
    ASSERT_NE(it, back.files.end()) << input.path;
    EXPECT_EQ(it->second.path, input.path);
    EXPECT_EQ(it->second.role, input.role);
  }
  // Not made by to_value: refused, naming what it is not.
  for (const orvane::Value& bad :
       {orvane::Value(), orvane::Value(std::string("x")), orvane::Value(orvane::Dict{}),
        [] {
          orvane::Dict d;
          d.set("advice", "a");
          orvane::List files;
          files.items.emplace_back(orvane::List{{orvane::Value(int64_t{1}), orvane::Value(std::string("ino"))}});
          d.set("files", orvane::Value(files));
          return orvane::Value(d);
        }()}) {
    try {
      og::from_value(bad);
      ADD_FAILURE() << "taken";
    } catch (const orvane::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "not a set of a command's inputs");
    }
  }
}

TEST(OutputGuard, TheActiveInputsHoldForTheirScopeOnly) {
  World w;
  fs::create_symlink(w.t.path / "data" / "in.xml", w.t.path / "out" / "x");
  EXPECT_NO_THROW(og::check(w.t.str("out/x")));
  {
    const og::ActiveInputs active(w.inputs);
    EXPECT_THROW(og::check(w.t.str("out/x")), og::OutputIsInput);
    EXPECT_NO_THROW(og::check(w.t.str("out/y")));
    EXPECT_EQ(og::active(), &w.inputs);
  }
  EXPECT_EQ(og::active(), nullptr);
  EXPECT_NO_THROW(og::check(w.t.str("out/x")));
}

bool refused(const std::string& output) {
  try {
    og::check(output);
    return false;
  } catch (const og::OutputIsInput&) {
    return true;
  }
}

// Two commands at once in one process, each on its own thread: the one reads
// data/in.xml, the other data/img/a.png, and out/x and out/y lead to those.
// Each checks against its own inputs only, and the one that ends first
// leaves the other's in place.
TEST(OutputGuard, EachThreadChecksAgainstItsOwnCommand) {
  World w;
  fs::create_symlink(w.t.path / "data" / "in.xml", w.t.path / "out" / "x");
  fs::create_symlink(w.t.path / "data" / "img" / "a.png", w.t.path / "out" / "y");
  og::Inputs first, second;
  og::add_input(first, w.t.str("data/in.xml"), "the dataset");
  og::add_input(second, w.t.str("data/img/a.png"), "an image");
  const std::string x = w.t.str("out/x"), y = w.t.str("out/y");

  enum Phase { kBoth, kSecondEnded, kPhases };
  struct Seen {
    bool x = false, y = false;
  };
  Seen one[kPhases], two[kPhases];
  std::barrier sync(2);
  std::thread a([&] {
    const og::ActiveInputs active(first);
    sync.arrive_and_wait();  // both set
    one[kBoth] = {refused(x), refused(y)};
    sync.arrive_and_wait();
    sync.arrive_and_wait();  // the second has ended
    one[kSecondEnded] = {refused(x), refused(y)};
  });
  std::thread b([&] {
    {
      const og::ActiveInputs active(second);
      sync.arrive_and_wait();
      two[kBoth] = {refused(x), refused(y)};
      sync.arrive_and_wait();
    }
    sync.arrive_and_wait();
    two[kSecondEnded] = {refused(x), refused(y)};
  });
  a.join();
  b.join();

  const struct {
    const char* what;
    Seen seen;
    bool x, y;
  } cases[] = {
      {"the first, both running", one[kBoth], true, false},
      {"the second, both running", two[kBoth], false, true},
      {"the first, once the second ended", one[kSecondEnded], true, false},
      {"the second's thread, once it ended", two[kSecondEnded], false, false},
      {"a thread running neither", {refused(x), refused(y)}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.seen.x, c.x) << c.what;
    EXPECT_EQ(c.seen.y, c.y) << c.what;
  }
}

// Every door a write goes through refuses an input of the command in
// progress before anything is made: the input keeps its bytes and no
// temporary file is left beside it; a name that is no input is written.
TEST(OutputGuard, EveryWriteDoorRefusesAnInput) {
  namespace files = orvane::files;
  const struct {
    const char* what;
    std::function<void(const std::string&)> write;
  } doors[] = {
      {"write_file", [](const std::string& p) { files::write_file(p, "new"); }},
      {"write_file, no_follow", [](const std::string& p) { files::write_file(p, "new", false, true); }},
      {"replace_atomically, bytes",
       [](const std::string& p) { files::replace_atomically(p, std::string_view("new"), {.as_overwrite = true}); }},
      {"replace_atomically, by path",
       [](const std::string& p) {
         files::replace_atomically(p, files::TempWriter([](const std::string& t) { files::write_file(t, "new"); }));
       }},
      {"replace_atomically, by descriptor",
       [](const std::string& p) {
         files::replace_atomically(
             p, files::DescriptorWriter([](int fd, const std::string& named) { files::write_all(fd, "new", named); }));
       }},
      {"GrowingFile", [](const std::string& p) { files::GrowingFile(p, false).write("new"); }},
      {"GrowingFile, appended", [](const std::string& p) { files::GrowingFile(p, true).write("new"); }},
      {"append_file", [](const std::string& p) { files::append_file(p, "new"); }},
  };
  for (const auto& door : doors) {
    World w;
    fs::create_hard_link(w.t.path / "data" / "in.xml", w.t.path / "out" / "x");
    const og::ActiveInputs active(w.inputs);
    try {
      door.write(w.t.str("out/x"));
      ADD_FAILURE() << door.what << ": not refused";
    } catch (const og::OutputIsInput& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to write '" + w.t.str("out/x") + "': it would replace '" +
                                           w.t.str("data/in.xml") + "', the dataset; choose another output folder")
          << door.what;
    }
    EXPECT_EQ(files::read_file(w.t.str("data/in.xml")), "X") << door.what;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(w.t.path / "out")) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"x"}) << door.what;
    door.write(w.t.str("out/fresh"));
    EXPECT_TRUE(files::read_file(w.t.str("out/fresh")).ends_with("new")) << door.what;
  }
}

TEST(OutputGuard, SameFileFollowsLinksBothWays) {
  World w;
  fs::create_symlink(w.t.path / "data" / "in.xml", w.t.path / "out" / "x");
  fs::create_hard_link(w.t.path / "data" / "in.xml", w.t.path / "out" / "h");
  EXPECT_TRUE(og::same_file(w.t.str("out/x"), w.t.str("out/h")));
  EXPECT_TRUE(og::same_file(w.t.str("data/img"), w.t.str("data/img/")));
  EXPECT_FALSE(og::same_file(w.t.str("out/missing"), w.t.str("out/missing")));
  EXPECT_FALSE(og::same_file(w.t.str("elsewhere.txt"), w.t.str("out/x")));
}

}  // namespace

namespace {

// A folder a command empties (out/e, with a file of its own in it), and
// each way it can hold or reach an input.
struct RemovalCase {
  const char* what;
  std::function<void(World&, og::Inputs&)> make;
  const char* input;  // the input the refusal names, "" for none
  const char* role;
};

const RemovalCase kRemovals[] = {
    {"an input inside it",
     [](World& w, og::Inputs& in) {
       put(w.t.path / "out" / "e" / "sub" / "mine.xml", "M");
       og::add_input(in, w.t.str("out/e/sub/mine.xml"), "the dataset of this run");
     },
     "out/e/sub/mine.xml", "the dataset of this run"},
    {"a hard link to an input",
     [](World& w, og::Inputs&) { fs::create_hard_link(w.t.path / "data" / "in.xml", w.t.path / "out" / "e" / "copy"); },
     "data/in.xml", "the dataset"},
    {"a link to an input",
     [](World& w, og::Inputs&) { fs::create_symlink(w.t.path / "data" / "img" / "a.png", w.t.path / "out" / "e" / "l"); },
     "data/img/a.png", "an image"},
    {"an input named through a linked folder in it",
     [](World& w, og::Inputs& in) {
       put(w.t.path / "kept" / "k.txt", "K");
       fs::create_directory_symlink(w.t.path / "kept", w.t.path / "out" / "e" / "via");
       og::add_input(in, w.t.str("out/e/via/k.txt"), "the key");
     },
     "out/e/via/k.txt", "the key"},
    {"an image of the images folder it is",
     [](World& w, og::Inputs& in) {
       put(w.t.path / "out" / "e" / "b.png", "B");
       og::add_input(in, w.t.str("out/e/b.png"), "an image of the folder");
     },
     "out/e/b.png", "an image of the folder"},
    {"a file of its own", [](World& w, og::Inputs&) { put(w.t.path / "out" / "e" / "own.txt", "O"); }, "", ""},
    {"a link to a file elsewhere",
     [](World& w, og::Inputs&) { fs::create_symlink(w.t.path / "elsewhere.txt", w.t.path / "out" / "e" / "l"); }, "",
     ""},
    {"a linked folder leading to the inputs' folder, not entered",
     [](World& w, og::Inputs&) { fs::create_directory_symlink(w.t.path / "data", w.t.path / "out" / "e" / "d"); }, "",
     ""},
    {"an input beside it, not in it",
     [](World& w, og::Inputs& in) {
       put(w.t.path / "out" / "beside.txt", "S");
       og::add_input(in, w.t.str("out/beside.txt"), "the list");
     },
     "", ""},
};

}  // namespace

// A folder to be emptied is judged as an output is: one that holds an input
// under any name, or lies on an input's path, is refused naming both, and
// nothing is removed by the judging.
TEST(OutputGuard, AFolderToEmptyThatHoldsOrReachesAnInputIsRefused) {
  for (const RemovalCase& c : kRemovals) {
    World w;
    put(w.t.path / "out" / "e" / "own" / "f", "F");
    og::Inputs inputs = w.inputs;
    c.make(w, inputs);
    const std::string folder = w.t.str("out/e");
    const auto count = [&] {
      return std::distance(fs::recursive_directory_iterator(folder), fs::recursive_directory_iterator());
    };
    const auto before = count();
    if (std::string(c.input).empty()) {
      EXPECT_NO_THROW(og::refuse_removals(inputs, {w.t.str("out/missing"), folder})) << c.what;
    } else {
      try {
        og::refuse_removals(inputs, {w.t.str("out/missing"), folder});
        ADD_FAILURE() << c.what << ": not refused";
      } catch (const og::OutputIsInput& e) {
        EXPECT_EQ(std::string(e.what()), "refusing to empty '" + folder + "': it holds '" + w.t.str(c.input) + "', " +
                                             c.role + "; choose another output folder")
            << c.what;
      }
    }
    EXPECT_EQ(count(), before) << c.what;
    EXPECT_TRUE(fs::exists(w.t.path / "data" / "in.xml")) << c.what;
  }
}

// Without inputs nothing is looked at; a folder that does not exist holds
// nothing.
TEST(OutputGuard, NoInputsOrNoFolderRefusesNoRemoval) {
  World w;
  put(w.t.path / "out" / "e" / "x", "X");
  EXPECT_NO_THROW(og::refuse_removals(og::Inputs{}, {w.t.str("out/e")}));
  EXPECT_NO_THROW(og::refuse_removal(w.inputs, w.t.str("out/none")));
}

// A run's own folders are emptied only once none of them holds an input of
// the command in progress: a clash is refused before any folder is emptied.
TEST(OutputGuard, OwnFoldersAreNotEmptiedOverAnInput) {
  World w;
  put(w.t.path / "out" / "train" / "images" / "old.jpg", "old export");
  put(w.t.path / "out" / "val" / "labels" / "mine.xml", "M");
  og::Inputs inputs = w.inputs;
  og::add_input(inputs, w.t.str("out/val/labels/mine.xml"), "the dataset of this run");
  {
    const og::ActiveInputs active(inputs);
    try {
      orvane::own_folders::empty(w.t.str("out"), {"train/images", "val/labels"});
      ADD_FAILURE() << "not refused";
    } catch (const og::OutputIsInput& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to empty '" + w.t.str("out/val/labels") + "': it holds '" +
                                           w.t.str("out/val/labels/mine.xml") +
                                           "', the dataset of this run; choose another output folder");
    }
  }
  EXPECT_TRUE(fs::exists(w.t.path / "out" / "train" / "images" / "old.jpg"));
  EXPECT_TRUE(fs::exists(w.t.path / "out" / "val" / "labels" / "mine.xml"));
  // Without the clash both are emptied.
  fs::remove(w.t.path / "out" / "val" / "labels" / "mine.xml");
  {
    const og::ActiveInputs active(inputs);
    orvane::own_folders::empty(w.t.str("out"), {"train/images", "val/labels"});
  }
  EXPECT_TRUE(fs::is_empty(w.t.path / "out" / "train" / "images"));
}

// What a reader opens while a log is in scope is noted as the file it is,
// in the innermost scope only; nothing is noted outside one.
TEST(OutputGuard, AReadLogNotesEveryFileRead) {
  World w;
  orvane::files::read_file(w.t.str("elsewhere.txt"));
  orvane::files::ReadLog outer;
  {
    orvane::files::ReadLog inner;
    EXPECT_EQ(orvane::files::read_file(w.t.str("data/in.xml")), "X");
    ASSERT_EQ(inner.entries().size(), 1u);
    EXPECT_EQ(inner.entries()[0].path, w.t.str("data/in.xml"));
    const auto id = orvane::paths::file_id(w.t.str("data/in.xml"));
    ASSERT_TRUE(id);
    EXPECT_EQ(inner.entries()[0].dev, static_cast<uint64_t>(id->dev));
    EXPECT_EQ(inner.entries()[0].ino, static_cast<uint64_t>(id->ino));
  }
  EXPECT_TRUE(outer.entries().empty());
  EXPECT_THROW(orvane::files::read_file(w.t.str("nope")), orvane::OSError);
  bool whole = false;
  orvane::files::read_file_head(w.t.str("data/img/a.png"), 1, &whole);
  ASSERT_EQ(outer.entries().size(), 1u);
  EXPECT_EQ(outer.entries()[0].path, w.t.str("data/img/a.png"));
}
