// The writers' number text against std::to_chars: floats in their shortest digits laid out by the
// writers' rules, and integers.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "core/json/decimal_digits.h"
#include "core/json/float_text.h"

#ifndef CORV_FLOAT_TEXT_SAMPLES
// Compares the number writers with text built from std::to_chars. For floats, to_chars supplies
// the shortest digits and the exponent, a reference function lays them out by the same rules, and
// the writer's text must match byte for byte. Fixed literals pin the layout itself, then powers,
// their neighbours and random bit patterns widen the range. Integers need no layout, so their text
// is held directly against to_chars. The random seeds are fixed, so a failing input comes up again
// on the next run.
#define CORV_FLOAT_TEXT_SAMPLES 6'000'000
#endif

namespace corv::json::detail {
namespace {

// The layout rules applied to std::to_chars's shortest scientific text ("-1.2345e+02"): positional
// when the exponent of the first digit lies in [-5, 15], scientific otherwise.
std::string reference_text(double value, bool plus_sign) {
  // Zero returns early because value < 0 is false for -0.0 and its sign would be lost. The input
  // must be finite: infinity and NaN have no exponent to split at.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char sci[64];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const std::string_view text(sci, static_cast<std::size_t>(end - sci));
  const std::size_t e = text.find('e');
  std::string out = value < 0 ? "-" : "";
  std::string digits;
  for (const char c : text.substr(0, e)) {
    // Drops the sign and the point, so "-1.2345" leaves "12345"; the sign is already in out.
    if (c >= '0' && c <= '9') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  const std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over; otherwise "+02"
  // would leave exponent at 0.
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+'), exponent_text.data() + exponent_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    // The digits end at or before the units place: 100.0 has the digit "1" and exponent 2, so two
    // zeros and ".0" follow.
    if (exponent >= n - 1) return out + digits + std::string(static_cast<std::size_t>(exponent - n + 1), '0') + ".0";
    // The point falls inside the digits: "12345" with exponent 2 gets it at index 3, giving
    // 123.45.
    if (exponent >= 0) return out + digits.insert(static_cast<std::size_t>(exponent + 1), ".");
    // 1.2345e-5 has exponent -5, so four zeros go between "0." and the digits, giving 0.000012345.
    return out + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  if (n > 1) digits.insert(1, ".");
  out += digits + "e";
  if (exponent < 0) out += '-';
  else if (plus_sign) out += '+';
  // Going through an integer drops the padding of to_chars, so "e-06" becomes "e-6".
  return out + std::to_string(std::abs(exponent));
}

std::string float_text(double value, bool plus_sign) {
  char buffer[kFloatTextMax];
  // The writer returns the end of its text, and that pointer sets the length, so no terminator is
  // needed.
  return std::string(buffer, write_float_text(buffer, value, plus_sign));
}

// Compares both forms of `value`'s text with the reference; false (after one failure) on a mismatch.
bool matches_reference(double value) {
  for (const bool plus : {true, false}) {
    const std::string expected = reference_text(value, plus);
    const std::string written = float_text(value, plus);
    EXPECT_EQ(written, expected) << "bits " << std::bit_cast<std::uint64_t>(value);
    // EXPECT_EQ records the failure, and false lets a caller's ASSERT_TRUE end a long loop at the
    // first mismatch.
    if (written != expected) return false;
  }
  return true;
}

TEST(FloatText, EdgeValues) {
  struct Case {
    double value;
    const char* text;
  };
  constexpr double kMax = std::numeric_limits<double>::max();
  const Case cases[] = {
      {5e-324, "5e-324"},                          // the smallest subnormal
      {-5e-324, "-5e-324"},
      {1e-323, "1e-323"},
      {2.225073858507201e-308, "2.225073858507201e-308"},  // the largest subnormal
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {kMax, "1.7976931348623157e+308"},
      {-kMax, "-1.7976931348623157e+308"},
      {1e308, "1e+308"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {2.0 / 3.0, "0.6666666666666666"},
      {1e-5, "0.00001"},
      {1.2345e-5, "0.000012345"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {9.999999999999998e15, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.0000000000000002e16, "1.0000000000000002e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e21, "1e+21"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
      {9007199254740992.0, "9007199254740992.0"},  // 2^53
      {9007199254740994.0, "9007199254740994.0"},  // 2^53 + 2
      {2251799813685249.5, "2251799813685249.5"},  // 2^51 + 1.5
      {1234567890123456.8, "1234567890123456.8"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {5e-5, "0.00005"},
      {0.000123, "0.000123"},
      {2.0e-7, "2e-7"},
      {std::ldexp(1.0, -1074 + 52), "2.2250738585072014e-308"},
      {std::ldexp(1.0, 1023), "8.98846567431158e+307"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value, true), c.text) << c.text;
    // The result can be ignored because a mismatch is already recorded. This call adds the form
    // without the plus.
    matches_reference(c.value);
  }
  EXPECT_EQ(float_text(1e16, false), "1e16");
  EXPECT_EQ(float_text(1e-7, false), "1e-7");
}

// Every power of ten and of two (the boundaries where the digit count and the rounding interval
// change), and each neighbour one unit in the last place away.
TEST(FloatText, PowersOfTenAndTwoAndTheirNeighbours) {
  const auto check = [](double value) {
    for (const double v : {value, std::nextafter(value, 0.0), std::nextafter(value, std::numeric_limits<double>::infinity())}) {
      if (v != 0.0 && std::isfinite(v) && !matches_reference(v)) return false;
    }
    return true;
  };
  // One power lower would round to zero, and one higher would overflow to infinity.
  for (int exponent = -323; exponent <= 308; ++exponent) {
    ASSERT_TRUE(check(std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr))) << "1e" << exponent;
  }
  for (int exponent = -1074; exponent <= 1023; ++exponent) ASSERT_TRUE(check(std::ldexp(1.0, exponent))) << "2^" << exponent;
  for (std::uint64_t n = 1; n <= 20'000; ++n) ASSERT_TRUE(check(static_cast<double>(n)));
}

// Doubles from random bit patterns (every exponent equally likely, subnormals included), then
// random mantissas at every binary exponent, and integers and short decimals near 2^53.
TEST(FloatText, MatchesToCharsOverRandomDoubles) {
  std::mt19937_64 rng(20241217);
  for (int i = 0; i < CORV_FLOAT_TEXT_SAMPLES; ++i) {
    const double value = std::bit_cast<double>(rng());
    // An exponent field of 2047 means infinity or NaN, which reference_text cannot take apart; the
    // loop over biased stops short of it too.
    if (!std::isfinite(value)) continue;
    const std::string expected = reference_text(value, true);
    char buffer[kFloatTextMax];
    const std::string_view written(buffer, static_cast<std::size_t>(write_float_text(buffer, value, true) - buffer));
    ASSERT_EQ(written, expected) << "bits " << std::bit_cast<std::uint64_t>(value);
  }
  for (std::uint64_t biased = 0; biased < 2047; ++biased) {
    for (int i = 0; i < 64; ++i) {
      // Shifts of 12 to 63 leave at most 52 bits, so the mantissa cannot spill into the exponent
      // field.
      const std::uint64_t mantissa = rng() >> (12 + rng() % 52);  // short mantissas too
      ASSERT_TRUE(matches_reference(std::bit_cast<double>(biased << 52 | mantissa)));
    }
  }
  for (int i = 0; i < 100'000; ++i) {
    // Spans 2^53 - 2048 to 2^53 + 2047. Above 2^53 doubles are two apart, so odd integers round in
    // the cast.
    const auto near_2_53 = static_cast<double>((std::uint64_t{1} << 53) + rng() % 4096 - 2048);
    ASSERT_TRUE(matches_reference(near_2_53));
    ASSERT_TRUE(matches_reference(static_cast<double>(rng() % 100'000'000) / kPowersOfTen[rng() % 12]));
  }
}

TEST(DecimalDigits, IntegersMatchToChars) {
  const auto expect_same = [](auto value) {
    char expected[32];
    char written[32];
    const std::string_view want(expected, static_cast<std::size_t>(std::to_chars(expected, expected + 32, value).ptr - expected));
    const char* end = nullptr;
    // The argument's type picks the writer, so the casts at the call sites decide which one is
    // tested.
    if constexpr (std::is_signed_v<decltype(value)>) end = write_signed(written, value);
    else end = write_unsigned(written, value);
    EXPECT_EQ(std::string_view(written, static_cast<std::size_t>(end - written)), want);
    return std::string_view(written, static_cast<std::size_t>(end - written)) == want;
  };
  // Every digit count at its boundaries.
  for (const std::uint64_t power : kPowersOfTen) {
    for (const std::uint64_t v : {power - 1, power, power + 1}) {
      expect_same(v);
      expect_same(static_cast<std::int64_t>(v));
      expect_same(-static_cast<std::int64_t>(v));
    }
  }
  expect_same(std::numeric_limits<std::uint64_t>::max());
  expect_same(std::numeric_limits<std::int64_t>::max());
  // Its magnitude, 2^63, does not fit in int64, so this value cannot be negated in its own type.
  expect_same(std::numeric_limits<std::int64_t>::min());
  std::mt19937_64 rng(9);
  for (int i = 0; i < 1'000'000; ++i) {
    // Unshifted 64-bit values mostly have 19 or 20 digits; the random shift brings in the short
    // ones.
    const std::uint64_t v = rng() >> (rng() % 64);
    // ~v read as signed is -v - 1, so 5 also tests -6.
    ASSERT_TRUE(expect_same(v) && expect_same(static_cast<std::int64_t>(v)) && expect_same(static_cast<std::int64_t>(~v)));
  }
}

}  // namespace
}  // namespace corv::json::detail
