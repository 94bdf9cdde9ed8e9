// Golden values of the host's text forms, taken once from Debian 12's
// Python 3.11 (str/repr, int()/float(), round, str(timedelta), json.dumps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/pytext.h"
#include "common/rule_line.h"

namespace {

namespace pt = orvane::pytext;
using orvane::Bytes;
using orvane::Dict;
using orvane::List;
using orvane::Tuple;
using orvane::Value;
using namespace std::string_literals;

// Both sides are std::string, and the rows carry the s suffix, so a NUL inside a literal counts as
// data instead of ending the text: "\000\001\037\177"s is four bytes long.
struct TextCase {
  std::string in, out;
};

TEST(PyText, ReprOfStr) {
  const std::vector<TextCase> cases = {
      {""s, "''"s},
      {"abc"s, "'abc'"s},
      {"it's"s, "\"it's\""s},
      {"say \"hi\""s, "'say \"hi\"'"s},
      {"both ' and \""s, "'both \\' and \"'"s},
      {"tab\011here\012nl\015"s, "'tab\\there\\nnl\\r'"s},
      {"back\\slash"s, "'back\\\\slash'"s},
      {"\000\001\037\177"s, "'\\x00\\x01\\x1f\\x7f'"s},
      {"caf\303\251 \303\274 \342\202\254"s, "'caf\303\251 \303\274 \342\202\254'"s},
      {"\302\240nbsp"s, "'\\xa0nbsp'"s},
      {"\302\255"s, "'\\xad'"s},
      {"\342\200\250"s, "'\\u2028'"s},
      {"\357\273\277"s, "'\\ufeff'"s},
      {"\360\237\230\200"s, "'\360\237\230\200'"s},
      {"\356\200\200"s, "'\\ue000'"s},
      {"\363\260\200\200"s, "'\\U000f0000'"s},
      {"a\200b"s, "'a\\udc80b'"s},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::repr_str(c.in), c.out) << c.out;
}

// The quote choice matches repr_str, but nothing is decoded: a byte outside printable ASCII gets
// its own two-digit escape, as with \377 giving \xff.
TEST(PyText, ReprOfBytes) {
  const std::vector<TextCase> cases = {
      {""s, "b''"s},
      {"abc"s, "b'abc'"s},
      {"it's"s, "b\"it's\""s},
      {"\000\377\011\012\015\\"s, "b'\\x00\\xff\\t\\n\\r\\\\'"s},
      {"both ' and \""s, "b'both \\' and \"'"s},
      {"\"q\""s, "b'\"q\"'"s},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::repr_bytes(c.in), c.out) << c.out;
}

// The digits are the shortest that read back to the same double, and whole numbers keep a ".0".
// The rows pin both switches to exponent form: 1e15 is still written out while 1e+16 is not, and
// 0.0001 is written out while 1e-05 is not.
TEST(PyText, FloatStr) {
  struct Case {
    double x;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1234567890123456.0, "1234567890123456.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {0.00012345, "0.00012345"},
      {1.5e-07, "1.5e-07"},
      {1e+22, "1e+22"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.5, "2.5"},
      {100.0, "100.0"},
      {1e+100, "1e+100"},
      {0.3, "0.3"},
      {3.3333333333333335, "3.3333333333333335"},
      {640.0, "640.0"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pt::float_str(c.x), c.text);
    // The same number wrapped in a Value must give the same text, so the two entry points cannot
    // drift apart.
    EXPECT_EQ(pt::repr(Value(c.x)), c.text);
  }
  EXPECT_EQ(pt::float_str(HUGE_VAL), "inf");
  EXPECT_EQ(pt::float_str(-HUGE_VAL), "-inf");
  EXPECT_EQ(pt::float_str(NAN), "nan");
}

// White space around the number, a sign, leading zeros and single underscores between digits are
// accepted; doubled, leading or trailing underscores are not. The last row holds \x1c and \x1f,
// which strip() trims but parse_int refuses. Octal escapes stop after three digits, so
// "\01142\012" is a tab, 42 and a newline.
TEST(PyText, ParseInt) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
    // The default lets the accepted rows leave the message out.
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"12"s, true, 12LL},
      {" 12 "s, true, 12LL},
      {"-3"s, true, -3LL},
      {"+7"s, true, 7LL},
      {"1_000"s, true, 1000LL},
      {"1__0"s, false, 0, "invalid literal for int() with base 10: '1__0'"s},
      {"_1"s, false, 0, "invalid literal for int() with base 10: '_1'"s},
      {"1_"s, false, 0, "invalid literal for int() with base 10: '1_'"s},
      {"12.5"s, false, 0, "invalid literal for int() with base 10: '12.5'"s},
      {""s, false, 0, "invalid literal for int() with base 10: ''"s},
      {" "s, false, 0, "invalid literal for int() with base 10: ' '"s},
      {"abc"s, false, 0, "invalid literal for int() with base 10: 'abc'"s},
      {"0x10"s, false, 0, "invalid literal for int() with base 10: '0x10'"s},
      {"007"s, true, 7LL},
      {"-0"s, true, 0LL},
      {"\01142\012"s, true, 42LL},
      {"9223372036854775807"s, true, 9223372036854775807LL},
      {"-9223372036854775808"s, true, INT64_MIN},
      {"\302\24012\343\200\200"s, true, 12LL},
      {"1 2"s, false, 0, "invalid literal for int() with base 10: '1 2'"s},
      {"+-1"s, false, 0, "invalid literal for int() with base 10: '+-1'"s},
      {"\0345\037"s, false, 0, "invalid literal for int() with base 10: '\\x1c5\\x1f'"s},
  };
  for (const auto& c : cases) {
    auto v = pt::parse_int(c.text);
    // ASSERT ends the test at the first mismatch, so *v below is never read from an empty
    // optional.
    ASSERT_EQ(v.has_value(), c.ok) << pt::repr_str(c.text);
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << pt::repr_str(c.text);
    } else {
      // The message quotes the untrimmed input in repr form, so blanks and control characters in
      // it stay visible.
      EXPECT_EQ(pt::int_error(c.text), c.error);
    }
  }
  // The literal is split because a hex escape swallows every hex digit after it; "\x855" would be
  // a single escape.
  EXPECT_EQ(pt::parse_int("\xc2\x85" "5"), 5);  // non-ASCII white space is stripped
  EXPECT_EQ(pt::parse_float("\xe2\x80\x80" "5"), 5.0);
  // Beyond 64 bits: not representable here.
  EXPECT_FALSE(pt::parse_int("9223372036854775808").has_value());
}

// Infinity and nan are matched in any case, but only as whole words. Underscores must sit between
// digits, so 1_0.2_5 is 10.25 while 1_.5 fails. Too large a number is no error and becomes
// infinity, and one too small becomes a zero that keeps its sign. Hex floats are refused, although
// strtod would read them.
TEST(PyText, ParseFloat) {
  struct Case {
    std::string text;
    bool ok;
    double value;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"0.5"s, true, 0.5},
      {" 0.5 "s, true, 0.5},
      {"1e-1"s, true, 0.1},
      {"1E+05"s, true, 100000.0},
      {".5"s, true, 0.5},
      {"5."s, true, 5.0},
      {"-inf"s, true, -HUGE_VAL},
      {"+Infinity"s, true, HUGE_VAL},
      {"nAn"s, true, NAN},
      {"1_0.2_5"s, true, 10.25},
      {"1_.5"s, false, 0, "could not convert string to float: '1_.5'"s},
      {"1._5"s, false, 0, "could not convert string to float: '1._5'"s},
      {"1e1_0"s, true, 10000000000.0},
      {""s, false, 0, "could not convert string to float: ''"s},
      {"abc"s, false, 0, "could not convert string to float: 'abc'"s},
      {"1e"s, false, 0, "could not convert string to float: '1e'"s},
      {"e5"s, false, 0, "could not convert string to float: 'e5'"s},
      {"."s, false, 0, "could not convert string to float: '.'"s},
      {"1.2.3"s, false, 0, "could not convert string to float: '1.2.3'"s},
      {"0x1p3"s, false, 0, "could not convert string to float: '0x1p3'"s},
      {"1e400"s, true, HUGE_VAL},
      {"-1e-400"s, true, -0.0},
      {"10.0"s, true, 10.0},
      {"in"s, false, 0, "could not convert string to float: 'in'"s},
      {"infinit"s, false, 0, "could not convert string to float: 'infinit'"s},
      {"1 e5"s, false, 0, "could not convert string to float: '1 e5'"s},
  };
  for (const auto& c : cases) {
    auto v = pt::parse_float(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << pt::repr_str(c.text);
    if (!c.ok) {
      EXPECT_EQ(pt::float_error(c.text), c.error);
    } else if (std::isnan(c.value)) {
      // NaN is unequal to itself, so EXPECT_EQ would fail here even on a right result.
      EXPECT_TRUE(std::isnan(*v));
    } else {
      EXPECT_EQ(*v, c.value) << pt::repr_str(c.text);
      // -0.0 == 0.0 holds, so only the sign bit shows whether "-1e-400" kept its minus.
      EXPECT_EQ(std::signbit(*v), std::signbit(c.value)) << pt::repr_str(c.text);
    }
  }
}

// Rounding works on the exact value of the double, and true halves go to the even digit. 2.675 is
// stored slightly below the half and gives 2.67, while 0.125 is exact and gives 0.12. Negative
// ndigits round left of the point: at -2, 1250 lies midway and goes to 1200, 1350 goes to 1400 and
// 50 to 0. With 400 digits the value comes back unchanged.
TEST(PyText, Round) {
  struct Case {
    double x;
    int ndigits;
    double expected;
  };
  const std::vector<Case> cases = {
      {2.675, 2, 2.67},
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-0.4, 0, -0.0},
      {1234.5, -2, 1200.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {50.0, -2, 0.0},
      {51.0, -2, 100.0},
      {150.0, -2, 200.0},
      {49.9, -2, 0.0},
      {0.30000000000000004, 3, 0.3},
      {1.23456789, 4, 1.2346},
      {1e+300, 5, 1e+300},
      {5e-324, 400, 5e-324},
      {123.456, -5, 0.0},
      {-2.5, 0, -2.0},
      {1000000000000000.5, 0, 1000000000000000.0},
      {0.5, 1, 0.5},
      {1000.0, -3, 1000.0},
      {999.0, -3, 1000.0},
      {0.04, -1, 0.0},
  };
  for (const auto& c : cases) {
    double r = pt::round(c.x, c.ndigits);
    EXPECT_EQ(r, c.expected) << c.x << " " << c.ndigits;
    // A result that rounds to zero keeps the sign of its input: -0.4 gives -0.0, which EXPECT_EQ
    // alone cannot tell from 0.0.
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.x << " " << c.ndigits;
  }
}

TEST(PyText, TimedeltaStr) {
  struct Case {
    double seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0, "0:00:00"},
      {5.0, "0:00:05"},
      {59.9, "0:00:59.900000"},
      {3600.0, "1:00:00"},
      {86399.0, "23:59:59"},
      {86400.0, "1 day, 0:00:00"},
      {90061.0, "1 day, 1:01:01"},
      {172801.0, "2 days, 0:00:01"},
      {1.5, "0:00:01.500000"},
      {5e-07, "0:00:00"},
      {1.5e-06, "0:00:00.000002"},
      {-1.0, "-1 day, 23:59:59"},
      {-86401.0, "-2 days, 23:59:59"},
      {123.456789, "0:02:03.456789"},
      {1000000.0, "11 days, 13:46:40"},
  };
  for (const auto& c : cases) EXPECT_EQ(pt::timedelta_str(c.seconds), c.text) << c.seconds;
}

// A NaN prints without a sign even when its sign bit is set, where C's printf may write "-nan";
// infinity keeps its minus. The exponent has at least two digits and grows to three when needed.
TEST(PyText, FixedAndExponentFormats) {
  struct Case {
    double x;
    int decimals;
    bool exponent;
    const char* text;
  };
  const std::vector<Case> cases = {
      {2.675, 2, false, "2.67"},  // the double lies below the half
      {0.125, 2, false, "0.12"},  // an exact half goes to even
      {1.5, 0, false, "2"},
      {0.5, 0, false, "0"},
      {-0.0, 1, false, "-0.0"},
      {1e20, 1, false, "100000000000000000000.0"},
      {0.000123, 2, true, "1.23e-04"},
      {1e100, 2, true, "1.00e+100"},
      {-12345.678, 3, true, "-1.235e+04"},
      {0.0, 2, true, "0.00e+00"},
      {-std::nan(""), 4, false, "nan"},
      {std::nan(""), 2, true, "nan"},
      {-HUGE_VAL, 4, false, "-inf"},
      {HUGE_VAL, 2, true, "inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exponent ? pt::sci(c.x, c.decimals) : pt::fixed(c.x, c.decimals), c.text) << c.x;
  }
  // 301 digits before the point, the point and one decimal make 303.
  EXPECT_EQ(pt::fixed(1.5e300, 1).size(), 303u);  // longer than any first guess of room
}

TEST(PyText, StripLowerUpper) {
  // The literal is split before "a b" so that the hex escape does not take in the a. The inner
  // space stays; U+00A0 and U+3000 at the end go as whole characters.
  EXPECT_EQ(pt::strip(" \t\n\v\f\r\x1c\x1d\x1e\x1f" "a b\xc2\xa0\xe3\x80\x80"), "a b");
  EXPECT_EQ(pt::strip("   "), "");
  EXPECT_EQ(pt::rstrip("  a b \t\n"), "  a b");
  EXPECT_EQ(pt::rstrip(" \xe3\x80\x80"), "");
  EXPECT_EQ(pt::strip("\xc3\xa9x\xc3\xa9"), "\xc3\xa9x\xc3\xa9");
  // Only ASCII letters change case: the two bytes of the capital E with acute come back untouched.
  EXPECT_EQ(pt::lower("YeS On \xc3\x89"), "yes on \xc3\x89");
  EXPECT_EQ(pt::upper("yolo_epochs-1"), "YOLO_EPOCHS-1");
}

// One value with text, numbers, constants, empty and nested containers, shared by the four layouts
// in JsonDumps. The expected texts list its keys in the order they are set here, so reordering
// these calls breaks all four.
Value sample_value() {
  Dict inner;
  inner.set("x", Value(List{{Value(2)}}));
  Dict d;
  d.set("name", "caf\xc3\xa9 \"q\" \\ \n\t\x01\x7f \xf0\x9f\x98\x80");
  d.set("n", 3);
  d.set("f", Value(List{{Value(0.1), Value(1e16), Value(-0.0), Value(NAN), Value(HUGE_VAL), Value(-HUGE_VAL)}}));
  d.set("b", Value(List{{Value(true), Value(false), Value()}}));
  d.set("e", Value(List{}));
  d.set("d", Value(Dict{}));
  d.set("t", Value(Tuple{{Value(1), Value(inner)}}));
  return Value(d);
}

TEST(PyText, JsonDumps) {
  const Value v = sample_value();
  EXPECT_EQ(pt::json_dumps(v), "{\"name\": \"caf\\u00e9 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f \\ud83d\\ude00\", \"n\": 3, \"f\": [0.1, 1e+16, -0.0, NaN, Infinity, -Infinity], \"b\": [true, false, null], \"e\": [], \"d\": {}, \"t\": [1, {\"x\": [2]}]}");
  pt::JsonOptions raw;
  // Non-ASCII characters and DEL now pass through as raw bytes, but control characters such as
  // U+0001 are still escaped.
  raw.ensure_ascii = false;
  EXPECT_EQ(pt::json_dumps(v, raw), "{\"name\": \"caf\303\251 \\\"q\\\" \\\\ \\n\\t\\u0001\177 \360\237\230\200\", \"n\": 3, \"f\": [0.1, 1e+16, -0.0, NaN, Infinity, -Infinity], \"b\": [true, false, null], \"e\": [], \"d\": {}, \"t\": [1, {\"x\": [2]}]}");
  pt::JsonOptions indent2;
  // With an indent each item gets its own line and no blank follows the comma, unlike the one-line
  // form. Empty containers stay closed as [] and {}.
  indent2.indent = 2;
  EXPECT_EQ(pt::json_dumps(v, indent2), "{\012  \"name\": \"caf\\u00e9 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f \\ud83d\\ude00\",\012  \"n\": 3,\012  \"f\": [\012    0.1,\012    1e+16,\012    -0.0,\012    NaN,\012    Infinity,\012    -Infinity\012  ],\012  \"b\": [\012    true,\012    false,\012    null\012  ],\012  \"e\": [],\012  \"d\": {},\012  \"t\": [\012    1,\012    {\012      \"x\": [\012        2\012      ]\012    }\012  ]\012}");
  pt::JsonOptions compact0;
  // Zero is not the same as no indent: line breaks are still written, just with nothing in front
  // of the items.
  compact0.indent = 0;
  compact0.item_sep = ",";
  compact0.key_sep = ":";
  EXPECT_EQ(pt::json_dumps(v, compact0), "{\012\"name\":\"caf\\u00e9 \\\"q\\\" \\\\ \\n\\t\\u0001\\u007f \\ud83d\\ude00\",\012\"n\":3,\012\"f\":[\0120.1,\0121e+16,\012-0.0,\012NaN,\012Infinity,\012-Infinity\012],\012\"b\":[\012true,\012false,\012null\012],\012\"e\":[],\012\"d\":{},\012\"t\":[\0121,\012{\012\"x\":[\0122\012]\012}\012]\012}");

  Dict keys;
  keys.set(1, "a");
  // As in Python, true equals 1 as a key, so this replaces the value "a" but keeps the first key
  // and its place; the output shows "1": "c".
  keys.set(2.5, "b");
  keys.set(true, "c");
  keys.set(Value(), "d");
  EXPECT_EQ(pt::json_dumps(Value(keys)), "{\"1\": \"c\", \"2.5\": \"b\", \"null\": \"d\"}");

  Dict k;
  k.set("k", Value(List{}));
  pt::JsonOptions indent4;
  indent4.indent = 4;
  EXPECT_EQ(pt::json_dumps(Value(List{{Value(1), Value(List{{Value(2), Value(k)}})}}), indent4), "[\012    1,\012    [\012        2,\012        {\012            \"k\": []\012        }\012    ]\012]");
}

TEST(PyText, JsonDumpsRefusals) {
  EXPECT_THROW(pt::json_dumps(Value(Bytes{"x"})), orvane::TypeError);
  Dict bad;
  bad.set(Value(Tuple{}), 1);
  try {
    pt::json_dumps(Value(bad));
    // Reached only if nothing was thrown. The try block is used instead of EXPECT_THROW because
    // the message is checked too.
    FAIL();
  } catch (const orvane::TypeError& e) {
    EXPECT_STREQ(e.what(), "keys must be str, int, float, bool or None, not tuple");
  }
  pt::JsonOptions strict;
  // Without this the same NaN is written as the bare word NaN, as JsonDumps expects.
  strict.allow_nan = false;
  try {
    pt::json_dumps(Value(List{{Value(NAN)}}), strict);
    FAIL();
  } catch (const orvane::ValueError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
  }
}

// Elements inside a container are written in repr form even under str(), so 'x' is quoted there,
// while a text on its own is not. A tuple of one keeps its trailing comma.
TEST(PyText, StrAndReprOfContainers) {
  Dict d;
  d.set("a", Value(List{{Value(1), Value(2.5), Value(), Value(true), Value("x")}}));
  d.set("b", Value(Tuple{{Value(1)}}));
  d.set("c", Value(Tuple{}));
  // Built by count, since "\0" taken as a C string would be empty.
  d.set("d", Value(Bytes{std::string(1, '\0')}));
  d.set("it's", Value(Dict{}));
  EXPECT_EQ(pt::str(Value(d)), "{'a': [1, 2.5, None, True, 'x'], 'b': (1,), 'c': (), 'd': b'\\x00', \"it's\": {}}");
  EXPECT_EQ(pt::str(Value("plain 'text'")), "plain 'text'");
  EXPECT_EQ(pt::repr(Value("plain")), "'plain'");
  EXPECT_EQ(pt::str(Value()), "None");
  EXPECT_EQ(pt::str(Value(false)), "False");
  EXPECT_EQ(pt::str(Value(-12)), "-12");
  Dict od;
  // The flag changes the printed form to a list of pairs, and an empty one prints no list at all.
  od.ordered_dict = true;
  EXPECT_EQ(pt::repr(Value(od)), "OrderedDict()");
  od.set("a", 1);
  od.set("b", Value(List{{Value(2)}}));
  EXPECT_EQ(pt::repr(Value(od)), "OrderedDict([('a', 1), ('b', [2])])");
}

// The list-of-texts form agrees with repr() of the same list, whatever the
// texts hold (quotes, escapes, non-ASCII).
TEST(PyText, ReprOfTextList) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"cvat"}, "['cvat']"},
      {{"a", "b c"}, "['a', 'b c']"},
      {{"it's", "say \"hi\"", "both '\""}, "[\"it's\", 'say \"hi\"', 'both \\'\"']"},
      {{"tab\there", "caf\u00e9", ""}, "['tab\\there', 'caf\u00e9', '']"},
  };
  for (const auto& [items, text] : cases) {
    EXPECT_EQ(pt::repr_texts(items), text);
    List l;
    for (const auto& s : items) l.items.emplace_back(s);
    // Both forms are held to the same golden text, so a shared mistake would show as well as a
    // disagreement.
    EXPECT_EQ(pt::repr(Value(l)), text);
  }
}

TEST(PyText, JustifyCountsCharacters) {
  EXPECT_EQ(orvane::pytext::ljust("ab", 4), "ab  ");
  EXPECT_EQ(orvane::pytext::rjust("ab", 4), "  ab");
  EXPECT_EQ(orvane::pytext::ljust("\u00e9t\u00e9", 4), "\u00e9t\u00e9 ");  // three characters, five bytes
  EXPECT_EQ(orvane::pytext::rjust("\u2192", 2), " \u2192");
  EXPECT_EQ(orvane::pytext::ljust("abcdef", 3), "abcdef");  // never cuts
  EXPECT_EQ(orvane::pytext::rjust("", 0), "");
}

// The rule lines the logs draw, counted in characters, not bytes.
TEST(RuleLine, RepeatsTheUnit) {
  EXPECT_EQ(orvane::rule_line("-", 50), std::string(50, '-'));
  const std::string heavy = orvane::rule_line("\u2550", 55);
  // U+2550 takes three bytes in UTF-8, so 55 units make 165 bytes.
  EXPECT_EQ(heavy.size(), 55u * 3);
  EXPECT_EQ(heavy.substr(0, 6), "\u2550\u2550");
  EXPECT_EQ(orvane::rule_line("\u2500", 0), "");
}

}  // namespace
