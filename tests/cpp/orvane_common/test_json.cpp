// JSON reading and writing; expected texts captured from the host's json
// module (Python 3.11).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "common/pytext.h"
#include "temp_dir.h"

namespace {

using orvane::Dict;
using orvane::List;
using orvane::Value;
namespace json = orvane::json;

TEST(Json, ErrorsCarryTheHostText) {
  struct Case {
    std::string text;
    const char* error;
  };
  // A number ends at its longest valid prefix and the rest is judged separately: "01" reads 0 and
  // then finds extra data at character 1, and "[1.5e]" reads 1.5 and then wants a comma at
  // character 4. The invalid UTF-8 case fails in decoding, so its message gives a byte position
  // and no line or column.
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"x", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[1", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a":1 "b":2})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {R"({"a":[1,2})", "Expecting ',' delimiter: line 1 column 10 (char 9)"},
      {R"("abc)", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("\)", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("a\u12")", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
      {R"("a\u12G4")", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
      {"\"\x01\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"tru", "Expecting value: line 1 column 1 (char 0)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"\n\n  ]", "Expecting value: line 3 column 3 (char 4)"},
      {"\"\xC3\xA9\"x", "Extra data: line 1 column 4 (char 3)"},  // positions count characters
      {"[NaN, -Inf]", "Expecting value: line 1 column 7 (char 6)"},
      {"[1.5e]", "Expecting ',' delimiter: line 1 column 5 (char 4)"},
      {"\xEF\xBB\xBF[]", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"[\"\xFF\"]", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only ValueError is caught. A text that parses is recorded as a failure and the loop goes on,
    // while an exception of an unrelated type leaves the test and skips the remaining cases.
    try {
      json::loads(c.text);
      ADD_FAILURE() << "no error";
    } catch (const orvane::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Comparing repr() rather than values also pins type and order: -0 must come back as the integer
// 0, 1e5 as the float 100000.0, and the repeated key "a" must stay first while holding its later
// value 3.
TEST(Json, ReadsValuesInTheHostForm) {
  struct Case {
    std::string text;
    const char* repr;  // repr() of the result
  };
  const Case cases[] = {
      {"[1, -0, 1.5, 1e5, -1E-2, 0.0]", "[1, 0, 1.5, 100000.0, -0.01, 0.0]"},
      {R"({"a": 1, "b": 2, "a": 3})", "{'a': 3, 'b': 2}"},
      {R"("\ud83d\ude00 \u00e9 \/\n")", "'\xF0\x9F\x98\x80 \xC3\xA9 /\\n'"},
      {"[NaN, Infinity, -Infinity]", "[nan, inf, -inf]"},
      {" {\"k\":[true,false,null]} \n", "{'k': [True, False, None]}"},
      {"9223372036854775807", "9223372036854775807"},
      {"[[], {}]", "[[], {}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(orvane::pytext::repr(json::loads(c.text)), c.repr);
  }
  // A lone surrogate escape is kept as its own code point.
  EXPECT_EQ(json::loads(R"("\ud800x")").as<std::string>(), "\xED\xA0\x80x");
  // Integers beyond 64 bits become the nearest float rather than failing.
  EXPECT_EQ(json::loads("12345678901234567890").as<double>(), 12345678901234567890.0);
}

// Objects of many keys: a repeated key keeps its first place and takes its
// last value, however far apart the two are and however many keys there are.
TEST(Json, RepeatedKeysOfLargeObjects) {
  struct Case {
    std::vector<std::string> keys;  // in the text's order, value = position
  };
  auto range = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("k" + std::to_string(i));
    return out;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {join(range(0, 16), {"k0"})},                        // the repeat is the 17th key
      {join(range(0, 15), {"k3", "k15", "k3"})},           // repeats around the 16th key
      {join(range(0, 100), join(range(50, 60), {"k99"}))},  // many repeats of a large object
      {join(join(range(0, 40), {"k40"}), range(0, 40))},   // every key twice
      // Escapes: "\u00e9" is the same key as the character it names.
      {{"", "\\u0000", "\\u00e9", "\\u00c3\\u00a9", "\u00e9", "a", "a\\u0000", "", "\u00e9", "\\u0000"}},
  };
  for (const auto& c : cases) {
    std::string text = "{";
    // Keys are pasted between the quotes unescaped, so that their escapes reach the parser; each
    // must therefore already be valid inside a JSON string.
    for (size_t i = 0; i < c.keys.size(); ++i) text += (i ? ", \"" : "\"") + c.keys[i] + "\": " + std::to_string(i);
    text += "}";
    SCOPED_TRACE(text.substr(0, 80));
    // The expected dict, built by scanning for each key's first place.
    std::vector<std::pair<std::string, int>> want;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      // Decoding the key alone first makes an escaped and a literal spelling compare equal in the
      // scan.
      const std::string key = json::loads("\"" + c.keys[i] + "\"").as<std::string>();
      auto it = std::find_if(want.begin(), want.end(), [&](const auto& kv) { return kv.first == key; });
      // A new key is appended with its position; a repeat changes only the value, which keeps the
      // first place.
      if (it == want.end()) want.emplace_back(key, static_cast<int>(i));
      else it->second = static_cast<int>(i);
    }
    Value v = json::loads(text);
    const Dict& d = v.as<Dict>();
    // This must stop the test on a mismatch, because the loop below indexes d.items by positions
    // in want.
    ASSERT_EQ(d.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(d.items[i].first.as<std::string>(), want[i].first) << i;
      EXPECT_EQ(d.items[i].second.as<int64_t>(), want[i].second) << i;
      // Lookup by key has to agree with the item order checked above; a null result ends the test
      // before the next line dereferences it.
      ASSERT_NE(d.find(want[i].first), nullptr) << i;
      EXPECT_EQ(d.find(want[i].first)->as<int64_t>(), want[i].second) << i;
    }
  }
}

// The two depths bracket the nesting limit without fixing it: 500 levels must parse and 100000
// must throw. A limit lowered below 500 breaks the second check.
TEST(Json, DeepNestingIsRecursionErrorNotACrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(json::loads(deep), orvane::RecursionError);
  const std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_NO_THROW(json::loads(ok));
}

// Shared by the writer test and the file round trip. The two numeric keys must stay the last
// entries, since the round trip cuts exactly two items off the end.
Value sample() {
  Dict inner;
  inner.set("x", std::nan(""));
  inner.set("y", -INFINITY);
  Dict d;
  d.set("a", List{{Value(1), Value(2.5), Value(), Value(true)}});
  d.set("\xC3\xA9", inner);
  d.set("e", List{});
  d.set("d", Dict{});
  d.set("s", "t\"\\\n\x01\x7f\xF0\x9F\x98\x80");
  // 1e16 and 1e-5 are values that Python's repr writes with an exponent, so they check the sign
  // and the two-digit padding in 1e+16 and 1e-05.
  d.set(Value(3), 1e16);
  d.set(Value(0.1), 1e-5);
  return d;
}

TEST(Json, WritesTheHostForms) {
  const Value v = sample();
  EXPECT_EQ(json::dumps(v),
            R"({"a": [1, 2.5, null, true], "\u00e9": {"x": NaN, "y": -Infinity}, "e": [], "d": {}, )"
            R"("s": "t\"\\\n\u0001\u007f\ud83d\ude00", "3": 1e+16, "0.1": 1e-05})");
  // Without ensure_ascii the DEL byte, the accented key and the emoji pass through as they are,
  // but the quote, backslash, newline and \x01 must still be escaped, as JSON requires.
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json::dumps(v, raw),
            "{\"a\": [1, 2.5, null, true], \"\xC3\xA9\": {\"x\": NaN, \"y\": -Infinity}, \"e\": [], \"d\": {}, "
            "\"s\": \"t\\\"\\\\\\n\\u0001\x7f\xF0\x9F\x98\x80\", \"3\": 1e+16, \"0.1\": 1e-05}");
  // Empty containers stay closed on one line as [] and {} even when indenting.
  EXPECT_EQ(json::dumps_indented(v),
            "{\n  \"a\": [\n    1,\n    2.5,\n    null,\n    true\n  ],\n  \"\\u00e9\": {\n    \"x\": NaN,\n"
            "    \"y\": -Infinity\n  },\n  \"e\": [],\n  \"d\": {},\n"
            "  \"s\": \"t\\\"\\\\\\n\\u0001\\u007f\\ud83d\\ude00\",\n  \"3\": 1e+16,\n  \"0.1\": 1e-05\n}");
  json::DumpOptions compact;
  compact.item_sep = ",";
  compact.key_sep = ":";
  compact.sort_keys = true;
  Dict two;
  // Inserted before "a" so that the expected text can only come out if sort_keys reorders the
  // entries.
  two.set("b", 1);
  two.set("a", List{});
  EXPECT_EQ(json::dumps(two, compact), R"({"a":[],"b":1})");
  // The old entry point writes the same text.
  EXPECT_EQ(orvane::pytext::json_dumps(v), json::dumps(v));
}

TEST(Json, WriterErrors) {
  json::DumpOptions strict;
  strict.allow_nan = false;
  try {
    json::dumps(List{{Value(INFINITY)}}, strict);
    ADD_FAILURE();
  } catch (const orvane::ValueError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
  try {
    json::dumps(orvane::Bytes{"x"});
    ADD_FAILURE();
  } catch (const orvane::TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type bytes is not JSON serializable");
  }
}

TEST(Json, RoundTripsThroughAFile) {
  TempDir dir;
  Value v = sample();
  // A reference, so that the resize below shortens v itself and the later comparison uses the same
  // shortened dict that was written.
  auto& items = v.as<Dict>().items;
  items.resize(items.size() - 2);  // numeric keys come back as text
  const std::string path = dir.str("v.json");
  {
    // The inner block closes the file before load_file opens it, so no text is left in the
    // stream's buffer. Binary mode keeps the newlines as written.
    FILE* f = std::fopen(path.c_str(), "wb");
    const std::string text = json::dumps_indented(v);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Texts are compared because the sample holds a NaN, which never equals itself as a number,
  // while its repr does.
  EXPECT_EQ(orvane::pytext::repr(json::load_file(path)), orvane::pytext::repr(v));
  EXPECT_THROW(json::load_file(dir.str("missing.json")), orvane::FileNotFoundError);
}

}  // namespace
