/*
 * Trims and parses the text of single cells without allocating. Trimming narrows a view from both
 * ends, one UTF-8 white-space character at a time, and returns a view into the caller's bytes. The
 * number and time parsers accept a cell only as a whole and return nullopt otherwise; they do no
 * trimming, so surrounding spaces make them fail. Times are checked field by field before the
 * calendar arithmetic runs.
 */
#include "fcsv/cell_text.h"

namespace corv::fcsv {
namespace {

using Bytes = const unsigned char*;

// Length of the white-space character starting at `p` (before `end`), or 0.
std::size_t leading_space(Bytes p, Bytes end) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  // Reads a byte at once, so the range must not be empty; the trimming loops ensure that.
  const unsigned c = p[0];
  if (c < 0x80) return (c == 0x20 || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  if (c == 0xC2 && n >= 2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  if (c == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
  if (c == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
  if (c != 0xE2) return 0;
  if (p[1] == 0x80) {
    const unsigned d = p[2];
    // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width space U+200B is not
    // trimmed.
    return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
  }
  return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
}

// Length of the white-space character ending just before `end` (after `begin`), or 0.
std::size_t trailing_space(Bytes begin, Bytes end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (end[-1] < 0x80) return leading_space(end - 1, end);
  // The exact length matters: a plain space followed by a stray continuation byte yields 1, not 2,
  // and so is not cut.
  if (n >= 2 && leading_space(end - 2, end) == 2) return 2;
  if (n >= 3 && leading_space(end - 3, end) == 3) return 3;
  return 0;
}

bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era 4,
  // yoe 369 and doy 306, so doe is 135080 and 584388 + 135080 - 719468 gives 0.
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int mp = (month + 9) % 12;
  const int doy = (153 * mp + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146'097 + doe - 719'468;
}

std::optional<std::int64_t> fraction_micros(std::string_view fraction) {
  if (fraction.empty()) return std::nullopt;
  std::int64_t micros = 0;
  std::int64_t scale = 100'000;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    micros += (c - '0') * scale;
    // Reaches 0 after six digits, so further digits are checked but truncated: "5" gives 500000
    // and "1234567" gives 123456.
    scale /= 10;
  }
  return micros;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  auto begin = reinterpret_cast<Bytes>(text.data());
  auto end = begin + text.size();
  while (begin < end) {
    const std::size_t n = leading_space(begin, end);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = trailing_space(begin, end);
    if (n == 0) break;
    end -= n;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `value` cannot wrap: 18446744073709551615 is accepted, and the
    // same number ending in 6 is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int64_t> parse_device_time_micros(std::string_view text) {
  // Guards the fixed positions read below.
  if (text.size() < 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before days_in_month uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t micros = 0;
  if (text.size() > 19) {
    // Only a fraction may follow the seconds, so a zone suffix such as "Z" is rejected.
    if (text[19] != '.') return std::nullopt;
    const auto fraction = fraction_micros(text.substr(20));
    if (!fraction) return std::nullopt;
    micros = *fraction;
  }
  const std::int64_t seconds = days_from_civil(year, month, day) * 86'400 + hour * 3'600 + minute * 60 + second;
  // The fraction counts forward before 1970 too: 1969-12-31T23:59:59.5 is -1 second plus 500000,
  // or -500000.
  return seconds * 1'000'000 + micros;
}

}  // namespace corv::fcsv
