// The latin-1 text codec of bytes values, against a plain byte-at-a-time
// reference: every byte value, every alignment of the word-wise paths, long
// runs, and every way a text can fail to be UTF-8 of latin-1 characters.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "weights/latin1.h"
#include "weights/weights_file.h"

using namespace orvane;
using namespace orvane::weights;

namespace {

std::string ref_encode(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string encode(std::string_view b) {
  std::string out(utf8_size_of_latin1(b), '\0');
  char* end = latin1_to_utf8(b, out.data());
  EXPECT_EQ(static_cast<size_t>(end - out.data()), out.size());
  return out;
}

// Decodes with the stretches reported as consumed checked: in order,
// adjacent, non-empty, covering the whole text on success.
bool decode(std::string_view text, std::string& out) {
  out.assign(latin1_size_of_utf8(text), '\0');
  size_t covered = 0;
  bool ordered = true;
  bool ok = utf8_to_latin1(text, out.data(), out.size(), [&](std::string_view s) {
    ordered &= !s.empty() && s.data() == text.data() + covered;
    covered += s.size();
  });
  EXPECT_TRUE(ordered);
  if (ok) {
    EXPECT_EQ(covered, text.size());
  }
  return ok;
}

void expect_round_trip(const std::string& bytes, const std::string& what) {
  // Compared with == so that a failure on megabytes does not print them.
  std::string text = encode(bytes);
  ASSERT_TRUE(text == ref_encode(bytes)) << what;
  ASSERT_EQ(latin1_size_of_utf8(text), bytes.size()) << what;
  std::string back;
  ASSERT_TRUE(decode(text, back)) << what;
  ASSERT_TRUE(back == bytes) << what;
  ASSERT_TRUE(latin1_from_utf8(text) == bytes) << what;
}

std::string random_bytes(std::mt19937& rng, size_t n, int kind) {
  std::string s(n, '\0');
  for (auto& c : s) {
    unsigned r = rng();
    // 0: ASCII, 1: high bytes, 2: any, 3: mostly ASCII with a few high
    c = static_cast<char>(kind == 0 ? r & 0x7F : kind == 1 ? 0x80 | r : kind == 2 ? r : (r % 13 ? r & 0x7F : r));
  }
  return s;
}

TEST(Latin1Text, EveryByteValue) {
  for (int v = 0; v < 256; ++v) {
    std::string one(1, static_cast<char>(v));
    std::string text = encode(one);
    EXPECT_EQ(text.size(), v < 0x80 ? 1u : 2u);
    EXPECT_EQ(text, ref_encode(one)) << v;
    std::string back;
    ASSERT_TRUE(decode(text, back)) << v;
    EXPECT_EQ(back, one) << v;
  }
  // All values together, at every alignment of the word loops and tails.
  std::string all, reversed;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  reversed.assign(all.rbegin(), all.rend());
  for (size_t shift = 0; shift < 24; ++shift)
    for (size_t tail = 0; tail < 3; ++tail) {
      expect_round_trip(std::string(shift, 'a') + all + std::string(tail, 'z'), "all, shift " + std::to_string(shift));
      expect_round_trip(std::string(shift, '\xe9') + reversed + std::string(tail, '\x80'),
                        "reversed, shift " + std::to_string(shift));
    }
}

TEST(Latin1Text, Empty) {
  EXPECT_EQ(utf8_size_of_latin1(""), 0u);
  EXPECT_EQ(latin1_size_of_utf8(""), 0u);
  char sentinel = 'x';
  EXPECT_EQ(latin1_to_utf8("", &sentinel), &sentinel);
  EXPECT_TRUE(utf8_to_latin1("", &sentinel, 0));
  EXPECT_EQ(sentinel, 'x');
  EXPECT_EQ(latin1_from_utf8(""), "");
}

TEST(Latin1Text, RandomAgainstTheReference) {
  std::mt19937 rng(11);
  for (size_t len = 0; len < 160; ++len)
    for (int kind = 0; kind < 4; ++kind)
      for (int rep = 0; rep < 3; ++rep)
        expect_round_trip(random_bytes(rng, len, kind), "len " + std::to_string(len) + " kind " + std::to_string(kind));
}

TEST(Latin1Text, LongRuns) {
  // Runs longer than the decoder's reporting step, and runs of ASCII and
  // high bytes alternating at lengths around the word and block sizes.
  std::mt19937 rng(5);
  const size_t big = size_t{9} << 20;
  expect_round_trip(std::string(big, 'q'), "ASCII run");
  expect_round_trip(std::string(big / 2, '\xff'), "0xFF run");
  expect_round_trip(std::string(big / 2, '\x80'), "0x80 run");
  expect_round_trip(random_bytes(rng, big / 2, 2), "random run");
  expect_round_trip(random_bytes(rng, big / 2, 3), "mostly ASCII run");
  for (size_t run : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 4095, 4096, 4097}) {
    std::string s;
    for (int k = 0; s.size() < 20000; ++k) s += random_bytes(rng, run, k % 2 ? 1 : 0);
    expect_round_trip(s, "alternating runs of " + std::to_string(run));
  }
}

TEST(Latin1Text, NeverWritesOutsideTheGivenSize) {
  // A size that is not the text's decoded size is refused, and no byte
  // outside the given room is touched.
  std::mt19937 rng(4);
  for (size_t len : {0, 5, 16, 31, 64, 1000}) {
    std::string text = encode(random_bytes(rng, len, 2));
    for (long delta : {-17L, -1L, 1L, 17L}) {
      if (static_cast<long>(len) + delta < 0) continue;
      size_t size = len + delta;
      std::string room(size + 64, '\x5a');
      EXPECT_FALSE(utf8_to_latin1(text, room.data() + 32, size)) << len << " " << delta;
      EXPECT_EQ(room.substr(0, 32), std::string(32, '\x5a'));
      EXPECT_EQ(room.substr(size + 32), std::string(32, '\x5a')) << len << " " << delta;
    }
  }
}

TEST(Latin1Text, RefusesWhatIsNotLatin1Utf8) {
  struct Bad {
    const char* name;
    std::string text;
    bool at_end_only;  // a cut sequence: only at the very end
  };
  const std::vector<Bad> bad = {
      {"stray continuation 80", "\x80", false},
      {"stray continuation BF", "\xbf", false},
      {"continuation after a full sequence", "\xc3\xa9\xa9", false},
      {"lead then ASCII", "\xc3" "A", false},
      {"lead then lead", "\xc3\xc3\xa9", false},
      {"lead then NUL", std::string("\xc2\x00", 2), false},
      {"overlong C0 80", "\xc0\x80", false},
      {"overlong C1 BF", "\xc1\xbf", false},
      {"U+0100", "\xc4\x80", false},
      {"U+07FF", "\xdf\xbf", false},
      {"three bytes", "\xe2\x9c\x93", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"four bytes", "\xf0\x9f\x98\x80", false},
      {"F8", "\xf8\x80", false},
      {"FE", "\xfe", false},
      {"FF", "\xff", false},
      {"cut C3 at the end", "\xc3", true},
      {"cut C2 at the end", "\xc2", true},
      {"cut three-byte lead at the end", "\xe2\x9c", true},
  };
  std::mt19937 rng(9);
  for (const auto& b : bad) {
    // Placed after valid text of every length up to a few blocks, so that
    // the fault meets the word path, the ASCII fast path and the byte tail
    // at every lane; then followed by ASCII (a hanging lead before an ASCII
    // block) or by high bytes.
    for (size_t before = 0; before < 40; ++before)
      for (int after = 0; after < (b.at_end_only ? 1 : 3); ++after) {
        std::string text = encode(random_bytes(rng, before, before % 3 == 0 ? 0 : 2)) + b.text;
        if (after == 1) text += std::string(40, 'a');
        if (after == 2) text += encode(random_bytes(rng, 40, 1));
        std::string out;
        EXPECT_FALSE(decode(text, out)) << b.name << ", " << before << " before, " << after;
        try {
          latin1_from_utf8(text);
          ADD_FAILURE() << b.name << ": accepted";
        } catch (const WeightFileError& e) {
          EXPECT_STREQ(e.what(), "bytes value is not latin-1 text") << b.name;
        }
      }
  }
  // The very first byte, and a fault deep inside a long valid run.
  std::string out;
  EXPECT_FALSE(decode("\xa9" "abc", out));
  std::string long_text = encode(random_bytes(rng, size_t{5} << 20, 2));
  long_text.insert(long_text.size() - 1000, "\xc3\xc3");
  EXPECT_FALSE(decode(long_text, out));
}

}  // namespace
