/*
 * Reads decimal text through std::from_chars, which ignores the locale, and adds what that call
 * leaves out: a leading "+", a whole-text check and a value for numbers beyond the type's range.
 * The two public readers share one template. When the range is exceeded, it asks
 * leading_exponent() which end was passed.
 */
#include "core/json/decimal_text.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace corv::json {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

template <class T>
std::optional<T> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a "-" itself, so without this check "+-5" would be read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // Also holds for out-of-range numbers, where from_chars still reports the end of the match:
  // "1e999x" is refused here.
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // from_chars leaves value unchanged in this case. "1e999" has leading exponent 999 and becomes
    // infinity, "1e-999" has -999 and becomes zero.
    value = leading_exponent(text) >= 0 ? std::numeric_limits<T>::infinity() : T(0);
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" and negative underflow keep a negative zero.
  return negative ? -value : value;
}

}  // namespace

std::optional<double> read_decimal_double(std::string_view text) { return read_decimal<double>(text); }
std::optional<float> read_decimal_float(std::string_view text) { return read_decimal<float>(text); }

long long leading_exponent(std::string_view number) {
  std::size_t i = !number.empty() && (number.front() == '-' || number.front() == '+') ? 1 : 0;
  const std::size_t int_start = i;
  while (i < number.size() && is_digit(number[i])) ++i;
  const long long position = static_cast<long long>(i - int_start) - 1;  // exponent of the digit at int_start
  long long first = std::numeric_limits<long long>::min();
  for (std::size_t k = int_start; k < i; ++k) {
    if (number[k] != '0') {
      // For "0012" position is 3 and the first nonzero digit is at offset 2, giving 1.
      first = position - static_cast<long long>(k - int_start);
      break;
    }
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    long long frac = -1;
    for (; i < number.size() && is_digit(number[i]); ++i, --frac) {
      if (first == std::numeric_limits<long long>::min() && number[i] != '0') first = frac;
    }
  }
  if (first == std::numeric_limits<long long>::min()) return -1;  // zero never overflows
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    // The cap keeps exponent * 10 far from overflow however many digits follow.
    for (; i < number.size() && is_digit(number[i]); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  return first + exponent;
}

}  // namespace corv::json
