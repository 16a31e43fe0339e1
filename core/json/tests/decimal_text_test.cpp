// Decimal numbers read whole, with no hexadecimal form and the same way under any process locale.

#include "core/json/decimal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/test_support.h"

namespace corv::json {
namespace {

// Checks that a whole string is either read as a decimal double or float, or refused. One table of
// texts and expected results goes through the same comparison twice, first under the locale in
// force and then while a comma-decimal locale is held, so a locale-dependent conversion would show
// up as a difference. Separate checks cover the float limits and the power of ten of a text's
// first nonzero digit.
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  std::string_view text;
  // nullopt means the text must be refused. Overflow is not a refusal: "1e400" expects infinity.
  std::optional<double> value;
};

// Equal values, zeros of the right sign and NaN for NaN.
void expect_read(const Case& c) {
  const auto got = read_decimal_double(c.text);
  ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
  if (!got) return;
  if (std::isnan(*c.value)) {
    EXPECT_TRUE(std::isnan(*got)) << c.text;
    return;
  }
  EXPECT_EQ(*got, *c.value) << c.text;
  // == holds between 0.0 and -0.0, so the sign needs its own check; "-1.5e-400" must give -0.0.
  EXPECT_EQ(std::signbit(*got), std::signbit(*c.value)) << c.text;
}

const Case kCases[] = {
    {"250.5", 250.5},   {"+7", 7.0},        {"-0.25", -0.25},   {".5", 0.5},          {"5.", 5.0},
    {"1E+2", 100.0},    {"-0", -0.0},       {"1e400", kInf},    {"-1e400", -kInf},    {"1e-400", 0.0},
    {"-1.5e-400", -0.0}, {"inf", kInf},     {"-Infinity", -kInf}, {"NaN", std::nan("")},
    {"0x10", std::nullopt}, {"0x1p3", std::nullopt}, {"250,5", std::nullopt}, {" 1", std::nullopt},
    {"1 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
    {"1e", std::nullopt}, {"1.2.3", std::nullopt}, {"abc", std::nullopt},
};

TEST(DecimalText, ReadsDecimalNumbersOnly) {
  for (const Case& c : kCases) expect_read(c);
  // Float: the nearest float, subnormals kept, beyond the range infinity or zero of the sign.
  EXPECT_EQ(read_decimal_float("0.1"), 0.1f);
  EXPECT_EQ(read_decimal_float("1e-45"), std::numeric_limits<float>::denorm_min());
  EXPECT_EQ(read_decimal_float("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(read_decimal_float("-1.5e-50"), -0.0f);
  EXPECT_TRUE(std::signbit(*read_decimal_float("-1.5e-50")));
  EXPECT_EQ(read_decimal_float("0x1p3"), std::nullopt);
}

TEST(DecimalText, TheProcessLocaleChangesNothing) {
  const testing::CommaDecimalLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be made here";
  for (const Case& c : kCases) expect_read(c);
  EXPECT_EQ(read_decimal_float("1.5e-50"), 0.0f);
}

TEST(DecimalText, LeadingExponentTellsOverflowFromUnderflow) {
  // 0.0012 is 1.2e-3, and e5 moves it to 1.2e2, hence 2. Digits that are all zero give -1.
  EXPECT_EQ(leading_exponent("-0.0012e5"), 2);
  EXPECT_EQ(leading_exponent("123.4"), 2);
  EXPECT_EQ(leading_exponent(".05"), -2);
  EXPECT_EQ(leading_exponent("+000.000"), -1);
  EXPECT_EQ(leading_exponent("1.5e-50"), -50);
}

}  // namespace
}  // namespace corv::json
