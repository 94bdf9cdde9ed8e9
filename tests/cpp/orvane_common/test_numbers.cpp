// int()/float() of values, the pairwise float sum and the image extension
// list; expected values captured from Python 3.11 and NumPy.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/image_exts.h"
#include "common/numbers.h"
#include "common/pairwise_sum.h"

namespace {

using orvane::Value;
namespace numbers = orvane::numbers;

TEST(Numbers, ConvertLikeTheHost) {
  struct Case {
    Value v;
    int64_t as_int;
    double as_float;
  };
  // Floats are cut toward zero, so -2.7 gives -2 and not -3. Texts may carry outer spaces and
  // single underscores between digits, and bytes are read like text.
  const Case cases[] = {
      {Value(true), 1, 1.0},      {Value(int64_t{-7}), -7, -7.0}, {Value(-2.7), -2, -2.7},
      {Value(" 12 "), 12, 12.0},  {Value("1_0"), 10, 10.0},      {Value(orvane::Bytes{"42"}), 42, 42.0},
      {Value(1e18), 1000000000000000000, 1e18},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers::to_int(c.v), c.as_int);
    EXPECT_EQ(numbers::to_float(c.v), c.as_float);
  }
  EXPECT_TRUE(std::isinf(numbers::to_float(Value("-Infinity"))));
}

// E is named by the caller and F deduced. An exception that is not an E passes through and fails
// the calling test, so the kind is checked as well as the text.
template <typename E, typename F>
void expect_error(F f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, wanted: " << text;
  } catch (const E& e) {
    EXPECT_EQ(e.what(), text);
  }
}

TEST(Numbers, ErrorsCarryTheHostKindAndText) {
  using orvane::OverflowError;
  using orvane::TypeError;
  using orvane::ValueError;
  // Each helper returns a callable holding its own copy of the value, which delays the conversion
  // until expect_error runs it inside its try block.
  auto to_int = [](Value v) { return [v] { numbers::to_int(v); }; };
  auto to_float = [](Value v) { return [v] { numbers::to_float(v); }; };
  expect_error<TypeError>(to_int(Value()),
                          "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'");
  expect_error<TypeError>(to_float(orvane::List{}), "float() argument must be a string or a real number, not 'list'");
  expect_error<ValueError>(to_int(Value("1.5")), "invalid literal for int() with base 10: '1.5'");
  expect_error<ValueError>(to_int(Value(orvane::Bytes{"x"})), "invalid literal for int() with base 10: b'x'");
  expect_error<ValueError>(to_float(Value("abc")), "could not convert string to float: 'abc'");
  expect_error<ValueError>(to_int(Value(std::nan(""))), "cannot convert float NaN to integer");
  expect_error<OverflowError>(to_int(Value(INFINITY)), "cannot convert float infinity to integer");
  // Beyond 64 bits (the host would grow the integer).
  expect_error<OverflowError>(to_int(Value(1e300)), "Python int too large to convert to C long");
  expect_error<OverflowError>(to_int(Value("99999999999999999999")), "Python int too large to convert to C long");
}

// Float addition rounds at each step, so the exact comparisons pin the order of the additions and
// not just the total.
TEST(PairwiseSum, MatchesTheArrayLibrary) {
  std::vector<float> x(10000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = 1.0f + static_cast<float>(i) * 0.001f;
  // A plain loop gives 59994.9921875 here; the pairwise order gives 59995.
  EXPECT_EQ(orvane::pairwise_sum(x.data(), x.size()), 59995.0f);
  EXPECT_EQ(orvane::pairwise_mean(x.data(), x.size()), 5.999499797821045f);
  // With a step of 3 the count is (10000 + 2) / 3 = 3334, and the last element read is 3333 * 3 =
  // 9999, still inside the array.
  EXPECT_EQ(orvane::pairwise_sum(x.data(), (x.size() + 2) / 3, 3), 20002.333984375f);
  EXPECT_EQ(orvane::pairwise_sum(x.data(), 100), 104.94999694824219f);
  EXPECT_EQ(orvane::pairwise_sum(x.data(), 7), 7.020999431610107f);
  // Copied from the already rounded floats, so the double sum shows their rounding errors and is
  // not 59995 exactly.
  std::vector<double> xd(x.begin(), x.end());
  EXPECT_EQ(orvane::pairwise_sum(xd.data(), xd.size()), 59995.00237047672);
  EXPECT_EQ(orvane::pairwise_sum(x.data(), 0), 0.0f);
}

TEST(ImageExtensions, CaseInsensitiveLastExtension) {
  // The names accepted below use seven different extensions, so a size of 7 also catches an
  // addition to the list.
  EXPECT_EQ(orvane::kImageExtensions.size(), 7u);
  for (const char* yes : {"a.jpg", "b.JPEG", "c.Png", "d/e.bmp", "f.tif", "g.TIFF", "h.webp", "\xFF.png"}) {
    EXPECT_TRUE(orvane::has_image_extension(yes)) << yes;
  }
  // A name that is only ".png" has no extension, and a dot in a directory name does not count.
  for (const char* no : {"a.gif", ".png", "png", "a.png.txt", "a.jp g", "dir.png/x", "a.dng"}) {
    EXPECT_FALSE(orvane::has_image_extension(no)) << no;
  }
}

}  // namespace
