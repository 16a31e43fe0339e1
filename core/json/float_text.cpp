#include "core/json/float_text.h"

#define FMT_USE_FULL_CACHE_DRAGONBOX 1  // the whole table of powers of ten (about 10 KB): no multiply to rebuild one
#include <fmt/format.h>  // built header-only: the shortest-digits search is inlined here

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/json/decimal_digits.h"

namespace corv::json::detail {
namespace {

// The shortest decimal digits that read back to finite, positive `value`, closest to it (ties to
// an even last digit): value ≈ significand × 10^exponent, the significand without trailing zeros.
struct ShortestDigits {
  std::uint64_t significand;
  int exponent;
};

ShortestDigits shortest_digits(double value) {
  const auto decimal = fmt::detail::dragonbox::to_decimal(value);
  return {decimal.significand, decimal.exponent};
}

// Writes "e", the sign and the decimal exponent 1..324 at `out`; returns the end.
char* write_exponent(char* out, int exponent, bool plus_sign) {
  *out++ = 'e';
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  } else if (plus_sign) {
    *out++ = '+';
  }
  const auto magnitude = static_cast<std::uint64_t>(exponent);
  const int count = magnitude < 10 ? 1 : magnitude < 100 ? 2 : 3;
  write_digits(out, magnitude, count);
  return out + count;
}

}  // namespace

char* write_float_text(char* out, double value, bool plus_sign) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const ShortestDigits digits = shortest_digits(value);
  const std::uint64_t significand = digits.significand;
  const int count = digit_count(significand);
  const int first = digits.exponent + count - 1;  // the decimal exponent of the first digit

  if (first >= -5 && first <= 15) {
    if (digits.exponent >= 0) {  // whole: the digits, zeros up to the point, ".0"
      write_digits(out, significand, count);
      out += count;
      std::memset(out, '0', 16);
      out += digits.exponent;
      std::memcpy(out, ".0", 2);
      return out + 2;
    }
    if (first >= 0) {  // the point inside the digits
      const int fraction_count = -digits.exponent;
      const std::uint64_t scale = kPowersOfTen[fraction_count];
      const std::uint64_t whole = significand / scale;
      write_digits(out, whole, first + 1);
      out += first + 1;
      *out++ = '.';
      write_digits(out, significand - whole * scale, fraction_count);
      return out + fraction_count;
    }
    // below one: "0.", zeros after the point, the digits
    std::memcpy(out, "0.000000", 8);
    out += 1 - first;
    write_digits(out, significand, count);
    return out + count;
  }
  if (count == 1) {
    *out++ = static_cast<char>('0' + significand);
  } else {
    const std::uint64_t scale = kPowersOfTen[count - 1];
    const std::uint64_t lead = significand / scale;
    *out++ = static_cast<char>('0' + lead);
    *out++ = '.';
    write_digits(out, significand - lead * scale, count - 1);
    out += count - 1;
  }
  return write_exponent(out, first, plus_sign);
}

void append_float_text(std::string& out, double value, bool plus_sign) {
  char text[kFloatTextMax];
  out.append(text, static_cast<std::size_t>(write_float_text(text, value, plus_sign) - text));
}

}  // namespace corv::json::detail
