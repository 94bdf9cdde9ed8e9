// data.yaml under hostile and malformed texts: each ends in a ValueError that
// names the file (and the line where the parser gives one), in bounded time
// and memory; the valid files around them read as they always did.
#include "common/errors.h"
#include "common/pytext.h"
#include "orvane_engine/orvane_data/data_yaml.h"
#include "orvane_engine/orvane_data/readers_detail.h"
#include "in_child.h"
#include "readers_test_util.h"

namespace orvane::data {
namespace {

using namespace testing;

const std::string kHostile = std::string(ORVANE_TEST_FIXTURES) + "/yaml_hostile/";

using test_child::in_child;

// The ValueError of the YOLO reader on the description file `path`.
std::string load_error(const std::string& path) {
  return in_child([&] {
    try {
      _load_yolo(path, "", [](const std::string&) {});
    } catch (const ValueError& e) {
      return std::string(e.what());
    }
    return std::string("<no ValueError>");
  });
}

// The document of `text` in the host's repr().
std::string document(const std::string& text) {
  return in_child([&] {
    const YamlDocument doc = load_yaml_text(text, "data.yaml");
    return doc.repr(doc.root());
  });
}

TEST(DataYaml, HostileFilesEndInValueError) {
  ScratchDir d;
  // Too large for a fixture: written here.
  write_file(d / "deep.yaml", std::string(100000, '['));
  write_file(d / "long_number.yaml", "names: [a]\nx: " + std::string(100000, '1') + ".5\n");
  write_file(d / "long_int_text.yaml", "names: [a]\nx: !!int " + std::string(100000, '7') + "z\n");
  struct Case {
    std::string path;
    std::string want;  // {} stands for the path
  };
  const Case cases[] = {
      // yaml-cpp's stream reader pushed a null document per turn, for ever.
      {kHostile + "trailing_comma.yaml",
       "YOLO dataset: cannot parse {}: line 1, column 1: did not find expected node content (while parsing a block "
       "node at line 1, column 1)"},
      {kHostile + "flow_list_then_comma.yaml",
       "YOLO dataset: cannot parse {}: line 1, column 18: did not find expected key (while parsing a block mapping "
       "at line 1, column 1)"},
      // A list holding itself recursed until the stack ran out.
      {kHostile + "alias_inside_its_anchor.yaml",
       "YOLO dataset: cannot parse {}: line 1, column 17: alias *n refers to a collection that holds it"},
      // std::invalid_argument escaped the reader.
      {kHostile + "int_tag_on_text.yaml", "YOLO dataset: cannot parse {}: line 2, column 4: invalid integer 'abc'"},
      {d / "long_int_text.yaml",
       "YOLO dataset: cannot parse {}: line 2, column 4: invalid integer '" + std::string(100000, '7') + "z'"},
      {kHostile + "two_documents.yaml", "YOLO dataset: {} holds more than one YAML document"},
      {kHostile + "nesting_501_deep.yaml",
       "YOLO dataset: cannot parse {}: line 1, column 507: collections nest deeper than 500 levels"},
      {d / "deep.yaml", "YOLO dataset: cannot parse {}: line 1, column 501: collections nest deeper than 500 levels"},
      // The typing patterns recursed once per character and overflowed the
      // stack; this one is a float, so the load goes on to find no image.
      {d / "long_number.yaml", "YOLO dataset: no images found under ['" + d.path + "']"},
  };
  for (const auto& c : cases) {
    std::string want = c.want;
    if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, c.path);
    EXPECT_EQ(load_error(c.path), want) << c.path;
  }
}

TEST(DataYaml, IntegersPastSixtyFourBitsBecomeTheNearestFloat) {
  // Exact within 64 bits; past them the nearest float (inf past the float
  // range), whatever the base: the load goes on.
  struct Case {
    std::string yaml;
    const char* want;
  };
  const Case cases[] = {
      {"[9223372036854775807, -9223372036854775807, 9223372036854775808, -9223372036854775808]",
       "[9223372036854775807, -9223372036854775807, 9.223372036854776e+18, -9.223372036854776e+18]"},
      // 2^64 + 2^11 + 1 rounds up; 2^64 + 2^11 is a tie and rounds to even.
      {"[18446744073709553665, 18446744073709553664, 0x10000000000000801, 0x10000000000000800]",
       "[1.8446744073709556e+19, 1.8446744073709552e+19, 1.8446744073709556e+19, 1.8446744073709552e+19]"},
      {"[0x7fffffffffffffff, 0x8000000000000000, -0x1_0000_0000_0000_0000]",
       "[9223372036854775807, 9.223372036854776e+18, -1.8446744073709552e+19]"},
      {"[0b" + std::string(64, '1') + ", 0b1" + std::string(70, '0') + "]",
       "[1.8446744073709552e+19, 1.1805916207174113e+21]"},
      {"[0777777777777777777777, 01" + std::string(30, '0') + "]",
       "[9223372036854775807, 1.2379400392853803e+27]"},
      {"[1:0:0:0:0:0:0:0:0:0:0:0, -1:0:0:0:0:0:0:0:0:0:0:0, 18446744073709551616:1]",
       "[3.62797056e+19, -3.62797056e+19, 1.1068046444225731e+21]"},
      {"[1" + std::string(400, '0') + ", !!int -1" + std::string(400, '0') + ", 0x1" + std::string(300, '0') + "]",
       "[inf, -inf, inf]"},
  };
  for (const auto& c : cases) EXPECT_EQ(document(c.yaml), c.want) << c.yaml;

  // The recipes as files: both load (signed overflow and an escaping
  // std::out_of_range before), the value being one nobody reads.
  const Case files[] = {
      {"sexagesimal_past_64_bits.yaml", "{'names': ['cat'], 'x': 3.62797056e+19}"},
      {"int_tag_past_float_range.yaml", "{'names': ['cat'], 'x': inf}"},
  };
  for (const auto& c : files) EXPECT_EQ(document(test_files::read_file(kHostile + c.yaml)), c.want) << c.yaml;
}

TEST(DataYaml, ScalarsAliasesAndStructureReadAsBefore) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"", "{}"},
      {"# nothing but a comment\n", "{}"},
      {"---\n", "None"},
      {"names: [cat, dog]\n...\n", "{'names': ['cat', 'dog']}"},
      {"%YAML 1.1\n---\nnames: {0: a, 1: b, 0: c}\n", "{'names': {0: 'c', 1: 'b'}}"},
      // A few aliases; a redefined anchor names its newest node.
      {"base: &b /srv/data\ntrain: *b\nnames: &n [cat, dog]\nclasses: *n\nx: &b 2\ny: *b\n",
       "{'base': '/srv/data', 'train': '/srv/data', 'names': ['cat', 'dog'], 'classes': ['cat', 'dog'], 'x': 2, "
       "'y': 2}"},
      // A merge key is a key like any other here.
      {"d: &d {lr: 1}\nrun: {<<: *d, lr: 2}\n", "{'d': {'lr': 1}, 'run': {'<<': {'lr': 1}, 'lr': 2}}"},
      {"[0b1010, 0x1F, -0x10, 017, 0_7, 1_000, +12, -0, 190:20:30, -1:30, 0o7, 08, 1e3]",
       "[10, 31, -16, 15, 7, 1000, 12, 0, 685230, -90, '0o7', '08', '1e3']"},
      {"[1.5, .5, -.inf, .NaN, 1.5e+3, 1.5e3, 6.8523015e+5, 685_230.15, 190:20:30.15, -.5, +.5]",
       "[1.5, 0.5, -inf, nan, 1500.0, '1.5e3', 685230.15, 685230.15, 685230.15, '-.5', '+.5']"},
      {"[yes, No, ON, off, y, ~, null, NULL, nULL, '', 2001-12-14, 12:30]",
       "[True, False, True, False, 'y', None, None, None, 'nULL', '', '2001-12-14', 750]"},
      {"[!!int '12', !!int ' -12', !!int 1:-5, !!str 12, !!float 1, !!float 1:30.5, !!bool maybe, !!null x, "
       "! 12, '12', \"yes\", !<?> 12, !foo [1]]",
       "[12, -12, 55, '12', 1.0, 90.5, False, None, '12', '12', 'yes', 12, [1]]"},
      {"x: |\n  block\ny: >\n  folded\n  text\n", "{'x': 'block\\n', 'y': 'folded text\\n'}"},
      {"{? b, c: {d: [e, {f: g}]}}", "{'b': None, 'c': {'d': ['e', {'f': 'g'}]}}"},
      // Keys as the host's dict takes them: 1, 1.0 and true are one key, the
      // first one kept and the last value; every NaN is one key (the loader
      // hands out one NaN object); an alias is its anchor's key.
      {"{1: a, 1.0: b, true: c, .nan: d, .NaN: e}", "{1: 'c', nan: 'e'}"},
      {"a: &k kk\nb: {*k : 1, kk: 2, *k : 3}", "{'a': 'kk', 'b': {'kk': 3}}"},
      {std::string(499, '[') + std::string(499, ']'), std::string(499, '[') + std::string(499, ']')},
      {"x: " + std::string(1000000, 'y'), "{'x': '" + std::string(1000000, 'y') + "'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(document(c.yaml), c.want) << c.yaml.substr(0, 200);
}

TEST(DataYaml, NestingUpToTheLimitLoads) {
  const std::string deepest = std::string(kYamlMaxDepth, '[') + std::string(kYamlMaxDepth, ']');
  EXPECT_EQ(document(deepest), deepest);
  EXPECT_EQ(document("a: " + deepest.substr(1, 2 * kYamlMaxDepth - 2)), "{'a': " + deepest.substr(1, 2 * kYamlMaxDepth - 2) + "}");
}

TEST(DataYaml, ValueErrorsOfTagsAndAliases) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const std::string zeros(400, '0');
  const Case cases[] = {
      {"x: !!int\n", "YOLO dataset: cannot parse data.yaml: line 1, column 4: invalid integer ''"},
      {"x: !!int 1:x\n", "YOLO dataset: cannot parse data.yaml: line 1, column 4: invalid integer '1:x'"},
      {"x: !!int 0x\n", "YOLO dataset: cannot parse data.yaml: line 1, column 4: invalid integer '0x'"},
      {"x: !!float abc\n",
       "YOLO dataset: cannot parse data.yaml: line 1, column 4: could not convert string to float: 'abc'"},
      {"x: !!binary aGk=\n",
       "YOLO dataset: cannot parse data.yaml: line 1, column 4: could not determine a constructor for the tag "
       "'tag:yaml.org,2002:binary'"},
      {"x: *nowhere\n", "YOLO dataset: cannot parse data.yaml: line 1, column 4: found undefined alias *nowhere"},
      // The host's dict takes no list or mapping as a key (an alias of one
      // included): compared by content, such keys cost without bound.
      {"{[1, 2]: a}", "YOLO dataset: cannot parse data.yaml: line 1, column 2: found unhashable key"},
      {"a: &x {k0: 0, k1: 1}\nb:\n  ? *x\n  : 0\n  ? *x\n  : 1\n",
       "YOLO dataset: cannot parse data.yaml: line 3, column 5: found unhashable key"},
      {"? - a\n  - b\n: c\n", "YOLO dataset: cannot parse data.yaml: line 1, column 3: found unhashable key"},
      // Parts of both signs past every float: their sum cannot be told.
      {"x: !!int 1:-1" + zeros + "\n",
       "YOLO dataset: cannot parse data.yaml: line 1, column 4: integer too large to convert: '1:-1" + zeros + "'"},
      // The document's own faults come after its syntax and its count.
      {"x: !!int abc\n---\ny: 1\n", "YOLO dataset: data.yaml holds more than one YAML document"},
      {"x: !!int abc\ny: [\n",
       "YOLO dataset: cannot parse data.yaml: line 3, column 1: did not find expected node content (while parsing a "
       "flow node at line 3, column 1)"},
      {"x: \x01\n", "YOLO dataset: cannot parse data.yaml: line 1: control characters are not allowed (#x1)"},
  };
  for (const auto& c : cases) {
    std::string got = in_child([&] {
      try {
        load_yaml_text(c.yaml, "data.yaml");
      } catch (const ValueError& e) {
        return std::string(e.what());
      }
      return std::string("<no ValueError>");
    });
    EXPECT_EQ(got, c.want) << c.yaml;
  }
}

TEST(DataYaml, AnAliasIsItsAnchorsNode) {
  // Ten aliases of ten aliases of ...: each alias is its anchor's node, so
  // the document costs what its text costs, as the host's loader's does.
  for (const char* file : {"alias_bomb_7_levels.yaml", "alias_bomb_9_levels.yaml"}) {
    const std::string text = test_files::read_file(kHostile + file);
    EXPECT_EQ(in_child([&] {
                const YamlDocument doc = load_yaml_text(text, "data.yaml");
                const YamlNode& top = doc.root();
                std::string out = doc.repr(*doc.find(top, "names"));
                const YamlNode* a1 = doc.find(top, "a1");
                const YamlNode* a0 = doc.find(top, "a0");
                for (const YamlNode* item : a1->items()) out += item == a0 ? " a0" : " copy";
                return out;
              }),
              "['cat'] a0 a0 a0 a0 a0 a0 a0 a0 a0 a0")
        << file;
    // Its loader goes on to look for images.
    EXPECT_EQ(load_error(kHostile + file), "YOLO dataset: no images found under ['" + kHostile.substr(0, kHostile.size() - 1) + "']") << file;
  }
  // Spelt out, the same nodes make texts without bound: they stop at a
  // budget in proportion to the file.
  ScratchDir d;
  std::string bomb = test_files::read_file(kHostile + "alias_bomb_9_levels.yaml");
  bomb.replace(bomb.find("names: [cat]"), 12, "names: [*a8]");
  write_file(d / "data.yaml", bomb);
  EXPECT_EQ(load_error(d / "data.yaml"), "YOLO dataset: the values of " + d / "data.yaml" +
                                             " spell texts far longer than the file (aliases repeat what it holds once)");
}

TEST(DataYaml, DepthCountsThroughAliases) {
  // 498 levels under the top mapping: 499 in all.
  const std::string deep = "a: &a " + std::string(498, '[') + "x" + std::string(498, ']') + "\n";
  EXPECT_EQ(document(deep + "b: [*a]\n").substr(0, 40), "{'a': " + std::string(34, '['));
  // Told at once, as the parser's own depth check is: text after it is not
  // read (deep text is what costs the parser most).
  for (const char* rest : {"", "c: [\n"}) {
    EXPECT_EQ(document(deep + "b: [[*a]]\n" + rest),
              "<exception: YOLO dataset: cannot parse data.yaml: line 2, column 6: alias *a nests collections deeper "
              "than 500 levels>");
  }

  // Anchors of anchors, each as deep as the text may nest: the built value
  // would nest 28,000 levels, and a walk of it ran out of stack.
  ScratchDir d;
  std::string text = "a0: &a0 " + std::string(498, '[') + "x" + std::string(498, ']') + "\n";
  for (int n = 1; n <= 55; ++n) {
    text += "a" + std::to_string(n) + ": &a" + std::to_string(n) + " " + std::string(498, '[') + "*a" +
            std::to_string(n - 1) + std::string(498, ']') + "\n";
  }
  text += "names: [*a55]\n# " + std::string(50000, '#') + "\n";
  write_file(d / "data.yaml", text);
  EXPECT_EQ(load_error(d / "data.yaml"), "YOLO dataset: cannot parse " + d / "data.yaml" +
                                             ": line 2, column 507: alias *a0 nests collections deeper than 500 "
                                             "levels");
}

TEST(DataYaml, FanOutCostsOneNode) {
  // A list of 1,000 items named 48,949 times, and a long text named as many
  // times as a class name and an image source: one node each, one text each.
  ScratchDir d;
  std::string text = "a: &a\n";
  for (int i = 0; i < 1000; ++i) text += "- \n";
  text += "s: &s " + std::string(4000, 's') + "\nnames:\n";
  for (int i = 0; i < 48949; ++i) text += "- *a\n";
  text += "- *s\ntrain:\n";
  for (int i = 0; i < 20000; ++i) text += "- *s\n";
  write_file(d / "data.yaml", text);
  EXPECT_EQ(load_error(d / "data.yaml"), "YOLO dataset: no images found under ['" + d / std::string(4000, 's') + "']");
  EXPECT_EQ(in_child([&] {
              const YamlDocument doc = load_yaml_text(text, "data.yaml");
              const auto& names = doc.find(doc.root(), "names")->items();
              const SharedText first = doc.str(*names[0]);
              for (const YamlNode* n : names) {
                if (n != names[0] && n != names.back()) return std::string("another node");
                if (n == names[0] && doc.str(*n).identity() != first.identity()) return std::string("another text");
              }
              return std::to_string(names.size()) + " " + std::to_string(first.size());
            }),
            "48950 6000");
}

}  // namespace
}  // namespace orvane::data
