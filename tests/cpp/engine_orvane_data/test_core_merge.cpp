// The CVAT XML merge tool.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/errors.h"
#include "orvane_engine/orvane_data/merge_xml_annotations.h"
#include "test_core_util.h"

namespace orvane::data::merge {
namespace {

namespace fs = std::filesystem;
using testing::Capture;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// Ends in a slash so that file names can be appended directly.
const std::string kDir = std::string(ORVANE_TEST_FIXTURES) + "/data/merge/";
// The banner rule is 55 box-drawing characters, built once at start-up. Each takes three bytes in
// UTF-8, so the string is 165 bytes long, not 55.
const std::string kHeavy = [] {
  std::string s;
  for (int i = 0; i < 55; ++i) s += "\u2550";
  return s;
}();

TEST(CoreMerge, TwoInputsByteForByte) {
  ScratchDir d;
  Capture cap;
  // The folders nested/dir do not exist yet; the tool has to create them before it saves. The
  // argument list starts with the first input, without a program name.
  auto res = main({kDir + "part_a.xml", kDir + "part_b.xml", "--out", d / "nested/dir/merged.xml"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(read_file(d / "nested/dir/merged.xml"), read_file(kDir + "expected_merged.xml"));

  const std::string want_head =
      "\n" + kHeavy + "\n  CVAT XML Merger\n" + kHeavy + "\n\n--- Step 1: Parsing XML files ---\n" +
      "  part_a.xml                \u2192   2 images |    3 annotations\n" +
      "  part_b.xml                \u2192   1 images |    2 annotations\n" +
      "\n  Total images across all XMLs : 3\n" +
      "\n--- Step 2: Checking for duplicate image names ---\n" +
      "  No duplicates found \u2014 all image names are unique.\n" +
      "\n--- Step 3: skipped (no --images-dir given) ---\n" +
      "\n--- Step 4: Merging label definitions ---\n" + "  Unique labels (3): ['car', ' person ', 'bike']\n" +
      "\n--- Step 5: Building merged XML ---\n" + "--- Step 6: Saving to " + (d / "nested/dir/merged.xml") +
      " ---\n";
  // The output up to the save line must match exactly, including the spaces kept in ' person '.
  // What follows is only searched for the parts that matter.
  EXPECT_EQ(cap.out.substr(0, want_head.size()), want_head);
  std::string tail = cap.out.substr(want_head.size());
  EXPECT_NE(tail.find("  Images merged     : 3\n  Unique labels     : 3\n"), std::string::npos);
  // The five types add up to the 3 + 2 annotations reported in step 1, and they are listed in
  // alphabetical order.
  EXPECT_NE(tail.find("  Annotations by type:\n    box            : 1\n    points         : 1\n"
                      "    polygon        : 1\n    polyline       : 1\n    tag            : 1\n"),
            std::string::npos)
      << tail;
  EXPECT_TRUE(cap.err.empty());
}

TEST(CoreMerge, SharedNamesRefusedWithStatusOne) {
  ScratchDir d;
  // An image without a name counts as having an empty one, so the bare image in each file is a
  // duplicate too and sorts ahead of same.jpg. In the second file other.jpg occurs once and must
  // stay out of the report.
  write_file(d / "x.xml", "<annotations><image name='same.jpg'/><image/></annotations>");
  write_file(d / "y.xml", "<annotations><image name='same.jpg'/><image/><image name='other.jpg'/></annotations>");
  Capture cap;
  auto res = main({d / "x.xml", d / "y.xml", "--out", d / "out.xml"});
  EXPECT_EQ(res.status, 1);
  EXPECT_FALSE(fs::exists(d / "out.xml"));
  std::string rule;
  for (int i = 0; i < 70; ++i) rule += "\u2500";
  // The name column is 40 wide: "Image Name" takes 10 plus 30 spaces, the empty name 40 spaces,
  // and same.jpg 8 plus 32.
  const std::string want = "\n  DUPLICATES FOUND \u2014 merge aborted.\n\n  " + std::string("Image Name") +
                           std::string(30, ' ') + " Found In\n  " + rule + "\n  " + std::string(40, ' ') +
                           "\n    \u2192 x.xml\n    \u2192 y.xml\n  same.jpg" + std::string(32, ' ') +
                           "\n    \u2192 x.xml\n    \u2192 y.xml\n\n"
                           "  ACTION: Rename the duplicate images in CVAT and re-export before merging.\n\n";
  // Must stop the test, since the subtraction on the next line would wrap if the output were
  // shorter than the expected ending.
  ASSERT_GE(cap.out.size(), want.size());
  EXPECT_EQ(cap.out.substr(cap.out.size() - want.size()), want);
}

TEST(CoreMerge, SameFileTwiceIsAllDuplicates) {
  ScratchDir d;
  Capture cap;
  // Inputs are not reduced to distinct paths: the same file given twice is two sources, and the
  // report names it twice.
  auto res = main({kDir + "part_b.xml", kDir + "part_b.xml", "--out", d / "o.xml"});
  EXPECT_EQ(res.status, 1);
  // Padding counts characters, not bytes: the name has 13 characters but 14 bytes in UTF-8, and 27
  // spaces fill the column to 40.
  EXPECT_NE(cap.out.find("b/frame_\u00fc.png" + std::string(40 - 13, ' ') + "\n    \u2192 part_b.xml\n    \u2192 part_b.xml\n"),
            std::string::npos)
      << cap.out;
}

TEST(CoreMerge, ArgumentErrorsExitTwoBeforeTheBanner) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // None of these input files exist, yet the argument errors are what is reported, so the
  // arguments are checked before any file is opened.
  const Case cases[] = {
      {{"a.xml", "--out", "o.xml"}, "need at least two input XMLs to merge"},
      {{"a.xml", "b.xml"}, "the following arguments are required: --out"},
      {{"--out", "o.xml"}, "the following arguments are required: XML"},
      {{"a.xml", "b.xml", "--out"}, "argument --out: expected one argument"},
      {{"a.xml", "b.xml", "--out", "o", "--bogus"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& c : cases) {
    Capture cap;
    // The second argument is the program name that the usage and error lines begin with.
    auto res = main(c.args, "merge");
    EXPECT_EQ(res.status, 2);
    EXPECT_TRUE(res.parser_exit);
    EXPECT_TRUE(cap.out.empty());
    EXPECT_NE(cap.err.find("merge: error: " + c.message + "\n"), std::string::npos) << cap.err;
    // Searching backwards from position 0 can only match at the start, so this checks that the
    // usage line comes first.
    EXPECT_EQ(cap.err.rfind("usage: merge ", 0), 0u);
  }
}

TEST(CoreMerge, MissingInputRaisesAfterEarlierLines) {
  ScratchDir d;
  Capture cap;
  try {
    // Also covers the joined --out=path form. The first input is valid, so its line is already
    // printed when the second one is found missing; nothing is saved.
    main({kDir + "part_a.xml", d / "nope.xml", "--out=" + (d / "o.xml")});
    ADD_FAILURE();
  } catch (const AssertionError& e) {
    EXPECT_EQ(std::string(e.what()), "XML not found: " + (d / "nope.xml"));
  }
  EXPECT_NE(cap.out.find("  part_a.xml"), std::string::npos);
  EXPECT_FALSE(fs::exists(d / "o.xml"));
}

TEST(CoreMerge, ImagesDirCheckAndEdgeCases) {
  ScratchDir d;
  std::string many;
  for (int i = 0; i < 12; ++i) many += "<image name='m" + std::to_string(i) + ".jpg'/>";
  write_file(d / "x.xml", "<annotations>" + many + "</annotations>");
  // No meta: no labels; image without size; a folder counts as present.
  write_file(d / "y.xml", "<root><image name='dir' width='5'><box label='q'/></image><image name='ok.jpg'/></root>");
  fs::create_directories(d / "imgs/dir");
  write_file(d / "imgs/ok.jpg", "");
  Capture cap;
  auto res = main({d / "x.xml", d / "y.xml", "--images-dir", d / "imgs", "--out", d / "o.xml"});
  // Missing image files only cause a warning; the merge still runs and succeeds.
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(cap.out.find("  WARNING: 12 image(s) not found in " + (d / "imgs") + ":\n    \u2717 m0.jpg\n"),
            std::string::npos);
  // At most ten names are listed: m0 to m9 are shown and the other two of the twelve are only
  // counted.
  EXPECT_NE(cap.out.find("    \u2717 m9.jpg\n    ... and 2 more\n  Proceeding with merge anyway.\n"), std::string::npos);
  // Labels come from the meta block alone, so the label q used on a box is not collected.
  EXPECT_NE(cap.out.find("  Unique labels (0): []\n"), std::string::npos);
  std::string out = read_file(d / "o.xml");
  EXPECT_NE(out.find("      <labels/>\n"), std::string::npos);
  // Ids are renumbered across the inputs: the twelve images of x.xml take 0 to 11, so the first of
  // y.xml gets 12. A missing width or height is written as 0.
  EXPECT_NE(out.find("  <image id=\"12\" name=\"dir\" width=\"5\" height=\"0\">\n    <box label=\"q\"/>\n  </image>\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  <image id=\"13\" name=\"ok.jpg\" width=\"0\" height=\"0\"/>\n"), std::string::npos);
}

TEST(CoreMerge, EmptyImagesDirIsSkipped) {
  ScratchDir d;
  write_file(d / "x.xml", "<annotations><image name='a'/></annotations>");
  write_file(d / "y.xml", "<annotations><image name='b'/></annotations>");
  Capture cap;
  // The inputs and the output below are bare file names, so they resolve against the scratch
  // folder.
  testing::ChangeDir cd(d.path);
  EXPECT_EQ(main({"x.xml", "y.xml", "--images-dir", "", "--out", "merged.xml"}).status, 0);
  EXPECT_NE(cap.out.find("--- Step 3: skipped (no --images-dir given) ---"), std::string::npos);
  EXPECT_TRUE(fs::exists(d / "merged.xml"));
}

// Annotations are counted by their tag as the host names it: "{uri}local"
// where a namespace is in scope, the name as written otherwise.
TEST(CoreMerge, CountsNamespacedTagsByTheirUri) {
  ScratchDir d;
  std::string many;
  for (int i = 0; i < 40; ++i) many += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  // Each child of the image tests one scope rule. p:box takes urn:p from the root, q:box has no
  // declaration and keeps its written name, and p:tag uses its own inner declaration over the
  // root's. The nested p:x is not counted, as only direct children of an image are. The label in
  // urn:l is not a plain label, so hidden is left out.
  write_file(d / "x.xml",
             "<annotations xmlns:p='urn:p'" + many + "><meta><task><labels><label><name>car</name></label>"
             "<label xmlns='urn:l'><name>hidden</name></label></labels></task></meta>"
             "<image name='a'" + many + "><p:box/><box/><box xmlns='urn:d'/><q:box/>"
             "<p:tag xmlns:p='urn:inner'/><tag xmlns='urn:d' xmlns:p='urn:x'><p:x/></tag></image></annotations>");
  write_file(d / "y.xml", "<annotations><image name='b'><box/></image></annotations>");
  Capture cap;
  ASSERT_EQ(main({d / "x.xml", d / "y.xml", "--out", d / "o.xml"}).status, 0);
  EXPECT_NE(cap.out.find("  Unique labels (1): ['car']\n"), std::string::npos) << cap.out;
  // The plain box count is one from each file. Names starting with a brace sort after the letters.
  EXPECT_NE(cap.out.find("  Annotations by type:\n"
                         "    box            : 2\n"
                         "    q:box          : 1\n"
                         "    {urn:d}box     : 1\n"
                         "    {urn:d}tag     : 1\n"
                         "    {urn:inner}tag : 1\n"
                         "    {urn:p}box     : 1\n"),
            std::string::npos)
      << cap.out;
}

// Nesting is walked without recursion: an input as deep as the limit is
// copied and laid out level by level (texts and tails included), and a far
// deeper one is refused with a clear error instead of overflowing the stack.
TEST(CoreMerge, DeepNesting) {
  ScratchDir d;
  // Gives nested elements with a text after every closing tag: nested(2) is "<n><n></n>t</n>t".
  auto nested = [](size_t levels) {
    std::string open, close;
    for (size_t i = 0; i < levels; ++i) {
      open += "<n>";
      close = "</n>t" + close;
    }
    return open + close;
  };
  const size_t deep = kMaxDepth - 1;  // below <image>, itself one level below the root
  write_file(d / "x.xml", "<annotations><image name='a'>" + nested(deep) + "</image></annotations>");
  write_file(d / "y.xml", "<annotations><image name='b'/></annotations>");
  {
    Capture cap;
    ASSERT_EQ(main({d / "x.xml", d / "y.xml", "--out", d / "o.xml"}).status, 0);
    // Only the outermost n is a direct child of the image, so the whole chain counts as one
    // annotation.
    EXPECT_NE(cap.out.find("    n              : 1\n"), std::string::npos) << cap.out;
  }
  std::string want = "  <image id=\"0\" name=\"a\" width=\"0\" height=\"0\">\n";
  // Writes the opening tags of all but the innermost element, which is empty and so self-closing.
  // The outermost n is two levels below the root and gets 4 spaces; each further level adds 2.
  for (size_t i = 0; i + 1 < deep; ++i) want += std::string(2 * (i + 2), ' ') + "<n>\n";
  want += std::string(2 * (deep + 1), ' ') + "<n/>\n";
  // Runs from deep - 2 down to 0; testing before the decrement keeps the unsigned index from
  // wrapping. For each element, the tail of its child comes first, one level further in, and then
  // its own closing tag.
  for (size_t i = deep - 1; i-- > 0;) {
    want += std::string(2 * (i + 3), ' ') + "t\n";
    want += std::string(2 * (i + 2), ' ') + "</n>\n";
  }
  want += "    t\n  </image>\n";
  std::string out = read_file(d / "o.xml");
  EXPECT_NE(out.find(want), std::string::npos);

  write_file(d / "z.xml", "<annotations><image name='c'>" + nested(50000) + "</image></annotations>");
  // The earlier capture ended with its block, so this one holds the output of the refused run
  // alone.
  Capture cap;
  try {
    main({d / "y.xml", d / "z.xml", "--out", d / "deep.xml"});
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "XML nested too deeply: " + (d / "z.xml") + " has elements more than " +
                                         std::to_string(kMaxDepth) + " levels below its root");
  }
  // The input before the deep one was read and reported, but no merged file is left behind.
  EXPECT_NE(cap.out.find("  y.xml "), std::string::npos);
  EXPECT_FALSE(fs::exists(d / "deep.xml"));
}

}  // namespace
}  // namespace orvane::data::merge
