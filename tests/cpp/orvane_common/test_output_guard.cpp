// An output is compared with a command's inputs as the file it leads to
// (device and inode once the kernel followed every link), never as a
// spelling: each way of reaching an input is refused naming both, and each
// name that reaches no input is not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/output_guard.h"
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

TEST(OutputGuard, TheActiveInputsHoldForTheirScopeOnly) {
  World w;
  fs::create_symlink(w.t.path / "data" / "in.xml", w.t.path / "out" / "x");
  EXPECT_NO_THROW(og::check(w.t.str("out/x")));
  {
    const og::ActiveInputs active(w.inputs);
    EXPECT_THROW(og::check(w.t.str("out/x")), og::OutputIsInput);
    EXPECT_NO_THROW(og::check(w.t.str("out/y")));
  }
  EXPECT_NO_THROW(og::check(w.t.str("out/x")));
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
