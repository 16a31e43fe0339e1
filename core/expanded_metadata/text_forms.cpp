/*
 * Turns written times, coordinates, depths and heights into numbers, and writes times back in one
 * canonical form. Times become milliseconds since 1970-01-01 UTC: a text is split into a date and
 * a time of day, each is range-checked, and the day count and the milliseconds are added.
 * Canonical input is read strictly, while source input is tried against several shapes in a fixed
 * order. Coordinates, depths and heights are stripped of letters, units and words until plain
 * decimals remain. Failures come back as a message inside the result, and no state is kept between
 * calls.
 */
#include "core/expanded_metadata/text_forms.h"

#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include "fcsv/cell_text.h"

namespace corv::expanded_metadata {
namespace {

// Every day counts 24 hours of 3600 seconds; there are no leap seconds, and parse_time refuses a
// written second of 60.
constexpr std::int64_t kMillisPerDay = 86'400'000;

// Copies the message into a string, so the error owns its text.
std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers that need at least one digit check the length themselves.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Bytes outside A to Z pass through unchanged, so multi-byte UTF-8 characters stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lowers the letters of the text but not those of the suffix, so the suffix must be given in lower
// case.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  // A stray continuation byte (0x80 to 0xBF) counts as one byte, so the splitter still moves
  // forward on malformed text.
  return lead >= 0xC0 ? 2 : 1;
}

// The white-space separated tokens of a text, kept without allocating: the first kKept of them, the
// last one and how many there are.
struct Tokens {
  // A coordinate has at most three numbers and one hemisphere letter, so tokens past the fifth
  // matter just through the count and the last token.
  static constexpr std::size_t kKept = 5;
  std::array<std::string_view, kKept> first{};
  std::string_view last;
  std::size_t count = 0;

  void add(std::string_view token) {
    // Counting goes on when the array is full, which lets parse_coordinate refuse long texts.
    if (count < kKept) first[count] = token;
    last = token;
    ++count;
  }
};

// Splits at runs of Unicode white space; no empty tokens.
Tokens split_white_space(std::string_view text) {
  Tokens tokens;
  // npos means that no token is open; otherwise this is the offset where the open one began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A sequence cut off by the end of the text is shortened to what is left, so the index cannot
    // run past the end.
    const std::size_t length = std::min(sequence_length(lead), text.size() - i);
    // ASCII white space is the space and TAB to CR; beyond ASCII the trimming rule decides.
    const bool space = lead < 0x80 ? lead == ' ' || (lead >= '\t' && lead <= '\r')
                                   : fcsv::trim_white_space(text.substr(i, length)).empty();
    if (space && start != std::string_view::npos) {
      tokens.add(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // A token that reaches the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) tokens.add(text.substr(start));
  return tokens;
}

// A text without white space comes back as one token as long as the text itself. "a " gives a
// shorter token and " " gives none, so both count as having white space; an empty text does not.
bool has_white_space(std::string_view text) {
  const Tokens tokens = split_white_space(text);
  return !(tokens.count == 1 && tokens.first[0].size() == text.size()) && !text.empty();
}

// `text` cut at `separator` into at most N parts (the last one holds the rest), and the number of
// separators met, counting past N - 1.
template <std::size_t N>
struct Parts {
  std::array<std::string_view, N> parts{};
  std::size_t count = 0;  // parts that would result from cutting at every separator
};

// Cutting "a:b:c:d" at each colon with N = 3 keeps a, b and c and gives count 4, so a caller sees
// that there were too many parts. When max_cuts stops the cutting, the last part holds the uncut
// rest. The count is at least 1, even for an empty text.
template <std::size_t N>
Parts<N> cut_at(std::string_view text, char separator, std::size_t max_cuts) {
  Parts<N> out;
  for (;;) {
    const std::size_t at = out.count < max_cuts ? text.find(separator) : std::string_view::npos;
    if (out.count < N) out.parts[out.count] = text.substr(0, at);
    ++out.count;
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A decimal integer with an optional leading "+" (and "-" when `allow_minus`), at least one digit.
std::optional<std::int64_t> parse_small_integer(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // 18 digits always fit in 64 bits, so the loop below cannot overflow.
  if (text.empty() || !all_digits(text) || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return negative ? -value : value;
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// C++ division rounds toward zero, but times before 1970 need rounding down. For -1 millisecond
// this gives day -1 and leaves 86399999 ms of that day, which is 23:59:59.999 on 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The year is wide and signed so that canonical_timestamp can check its range before writing four
// digits.
struct Civil {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Undoes days_from_civil. Days are counted from 1 March of year 0 in eras of 400 years (146097
// days). Day 0 becomes 719468, which is era 4 with day 135080 in it, then year 369 of the era and
// day 306 of a year starting in March, so 1970-01-01.
Civil civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // The added and subtracted terms take out the leap days, so that dividing by 365 does not slip
  // into the next year near its end.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March on repeat in runs of five that total 153 days (31, 30, 31, 30, 31), so this
  // formula finds the month without a table.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so the calendar
  // year is one higher.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The range checks of a date, in order: year, month, day.
TextResult<ParsedDate> check_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  // The order matters, as days_in_month needs a valid month. 2023-02-29 passes the first two
  // checks and fails on the day.
  if (year < 1 || year > 9999) return fail("year is out of range");
  if (month < 1 || month > 12) return fail("month is out of range");
  if (day < 1 || day > days_in_month(year, static_cast<std::uint32_t>(month))) return fail("day is out of range");
  return ParsedDate{static_cast<std::int32_t>(year), static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day)};
}

std::int64_t day_number(const ParsedDate& date) { return days_from_civil(date.year, date.month, date.day); }

// The hour may be 24 after parse_time has rounded up 23:59:59.9996; the sum is then a whole day
// and lands on the next midnight when added to the date.
std::int64_t time_of_day_millis(const ParsedTime& time) {
  return static_cast<std::int64_t>(time.hour) * 3'600'000 + static_cast<std::int64_t>(time.minute) * 60'000 +
         static_cast<std::int64_t>(time.second) * 1'000 + time.millisecond;
}

std::optional<std::uint32_t> month_abbreviation(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // With both texts three letters long, the suffix comparison below is an equality test; full
  // month names do not match.
  if (text.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (ends_with_ignoring_case(text, kMonths[i])) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

// "Mon D, YYYY H:MM:SS": none when the text does not have this shape.
std::optional<TextResult<std::int64_t>> parse_friendly(std::string_view text) {
  // Cut at the first space, up to three times.
  const auto cut = cut_at<4>(text, ' ', 3);
  // Returning none lets parse_source_timestamp try its other shapes. The fourth part holds
  // everything after the third space, so white space in it means the text has another shape.
  if (cut.count != 4 || has_white_space(cut.parts[3])) return std::nullopt;
  const auto& parts = cut.parts;
  const auto month = month_abbreviation(parts[0]);
  const std::string_view day = parts[1];
  if (!month || day.size() < 2 || day.size() > 3 || day.back() != ',' || !all_digits(day.substr(0, day.size() - 1))) {
    return std::nullopt;
  }
  if (parts[2].size() != 4 || !all_digits(parts[2])) return std::nullopt;
  // The digit checks above guarantee that these integers parse. From here on the shape is settled
  // and a bad value is a final error: "Feb 30, 2024 1:00:00" answers that the day is out of range.
  auto date = check_date(*parse_small_integer(parts[2], false), *month, *parse_small_integer(day.substr(0, day.size() - 1), false));
  if (!date) return std::unexpected(date.error());
  auto time = parse_time(parts[3], true, false);
  if (!time) return std::unexpected(time.error());
  return day_number(*date) * kMillisPerDay + time_of_day_millis(*time);
}

// A spreadsheet day serial of the 1900 date system: none when the text is not one.
std::optional<std::int64_t> parse_serial(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Signs and exponents are ruled out here, before the number is converted.
  if (whole.empty() || !all_digits(whole)) return std::nullopt;
  if (dot != std::string_view::npos && (fraction.empty() || !all_digits(fraction))) return std::nullopt;
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // Numbers outside this range are not taken as serials, so "2024" goes on to the later shapes and
  // is refused there for want of a separator.
  if (parsed.ec != std::errc() || !(value > 20000.0 && value < 80000.0)) return std::nullopt;
  // Serial 25569 is 1970-01-01, so 25569.5 gives 43200000. Rounding is needed because most
  // fractions of a day have no exact double, and a bare cast would cut off up to a millisecond.
  return static_cast<std::int64_t>(std::round((value - 25569.0) * static_cast<double>(kMillisPerDay)));
}

// Looks at the length and the dashes alone. A text such as "2024-1x-01" therefore counts as a date
// and gets a message about its month.
bool is_date_shape(std::string_view text) { return text.size() == 10 && text[4] == '-' && text[7] == '-'; }

// "+HH:MM" / "-HH:MM" in minutes east of UTC.
TextResult<std::int64_t> parse_offset(std::string_view offset) {
  // The caller has made sure of six characters, with a sign first and a colon in the fourth place,
  // so these cuts stay inside the text.
  const std::string_view hours = offset.substr(1, 2);
  const std::string_view minutes = offset.substr(4, 2);
  if (!all_digits(hours)) return fail("timezone hour must use two digits");
  if (!all_digits(minutes)) return fail("timezone minute must use two digits");
  const std::int64_t h = (hours[0] - '0') * 10 + (hours[1] - '0');
  const std::int64_t m = (minutes[0] - '0') * 10 + (minutes[1] - '0');
  if (h > 23 || m > 59) return fail("timezone offset is out of range");
  // "-05:30" gives -330; the sign covers the minutes as well as the hours.
  return (offset[0] == '-' ? -1 : 1) * (h * 60 + m);
}

TextResult<std::int64_t> parse_date_and_time(std::string_view text) {
  // T is looked for first, and a space serves when there is none.
  std::size_t separator = text.find('T');
  if (separator == std::string_view::npos) separator = text.find(' ');
  if (separator == std::string_view::npos) return fail("expected date-time separator");
  auto date = parse_date(text.substr(0, separator));
  if (!date) return std::unexpected(date.error());
  std::string_view rest = text.substr(separator + 1);
  std::int64_t offset_minutes = 0;
  // An uppercase Z, an offset or neither may end the text; with neither, the time is taken as UTC.
  // The length of at least 7 leaves one character or more for the time before a six-character
  // offset.
  if (!rest.empty() && rest.back() == 'Z') {
    rest.remove_suffix(1);
  } else if (rest.size() >= 7 && (rest[rest.size() - 6] == '+' || rest[rest.size() - 6] == '-') &&
             rest[rest.size() - 3] == ':') {
    auto offset = parse_offset(rest.substr(rest.size() - 6));
    if (!offset) return std::unexpected(offset.error());
    offset_minutes = *offset;
    rest.remove_suffix(6);
  }
  auto time = parse_time(rest, false, false);
  if (!time) return std::unexpected(time.error());
  // The offset says how far local time is ahead of UTC, so it is subtracted: 02:00+02:00 is
  // midnight UTC.
  return day_number(*date) * kMillisPerDay + time_of_day_millis(*time) - offset_minutes * 60'000;
}

// Optional sign (when `signed_form`), digits, optionally "." and digits.
TextResult<double> parse_decimal(std::string_view text, bool signed_form) {
  const std::string_view shape_message =
      signed_form ? "number must use plain decimal notation" : "number must use unsigned plain decimal notation";
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  if (signed_form && !body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::size_t dot = body.find('.');
  const std::string_view whole = body.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : body.substr(dot + 1);
  // Digits are required on both sides of a dot, so ".5" and "5." are refused, and so are
  // exponents, "inf" and "nan".
  if (whole.empty() || !all_digits(whole) || (dot != std::string_view::npos && (fraction.empty() || !all_digits(fraction)))) {
    return fail(shape_message);
  }
  double value = 0;
  const auto parsed = std::from_chars(body.data(), body.data() + body.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Too large for a float, or so small that it reads as zero.
    const std::size_t first_significant = whole.find_first_not_of('0');
    // from_chars reports too large and too small with the same code. If the whole part has a digit
    // other than 0 the number is too large; otherwise it lies below one and was too small.
    if (first_significant != std::string_view::npos) return fail("number must be finite");
    value = 0.0;
  } else if (parsed.ec != std::errc()) {
    return fail(shape_message);
  }
  if (!std::isfinite(value)) return fail("number must be finite");
  // "-0" gives negative zero, which compares equal to zero in the callers' range checks.
  return negative ? -value : value;
}

bool is_hemisphere_letter(std::string_view token) {
  if (token.size() != 1) return false;
  const char c = ascii_lower(token[0]);
  return c == 'n' || c == 's' || c == 'e' || c == 'w';
}

// Degrees with minutes (and seconds) as absolute decimal degrees.
TextResult<double> parse_sexagesimal(std::span<const std::string_view> tokens) {
  // Expects two or three tokens from parse_coordinate. "12 30 36" is 12 + 30/60 + 36/3600 = 12.51.
  auto degrees = parse_degrees(tokens[0]);
  if (!degrees) return std::unexpected(degrees.error());
  // The sign is dropped here and put back by parse_coordinate from the text, because "-0" read as
  // an integer has none: "-0 30" must end as -0.5.
  const double whole = std::fabs(static_cast<double>(*degrees));
  // Minutes may have a fraction when they come last, as in "12 30.5"; when seconds follow they
  // must be whole.
  if (tokens.size() == 2) {
    auto minutes = parse_unsigned_decimal(tokens[1]);
    if (!minutes) return std::unexpected(minutes.error());
    if (!(*minutes >= 0.0 && *minutes < 60.0)) return fail("minutes are out of range");
    return whole + *minutes / 60.0;
  }
  if (!all_digits(tokens[1])) return fail("integer must use digits");
  std::uint32_t minutes = 0;
  const auto parsed = std::from_chars(tokens[1].data(), tokens[1].data() + tokens[1].size(), minutes);
  // The token is known to be digits, so this catches a number too long for 32 bits.
  if (parsed.ec != std::errc()) return fail("integer is invalid");
  auto seconds = parse_unsigned_decimal(tokens[2]);
  if (!seconds) return std::unexpected(seconds.error());
  if (minutes >= 60 || !(*seconds >= 0.0 && *seconds < 60.0)) return fail("minutes or seconds are out of range");
  return whole + minutes / 60.0 + *seconds / 3600.0;
}

}  // namespace

std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) {
  static constexpr std::array<std::uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  // An invalid month has 0 days, so no day fits in it and the table is not read out of bounds.
  return month >= 1 && month <= 12 ? kDays[month - 1] : 0;
}

// The year is taken to start in March, which puts the leap day at its very end. For 1970-01-01 the
// shifted year is 1969: era 4, year 369 of it, day 306, so 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

TextResult<ParsedDate> parse_date(std::string_view text) {
  if (!is_date_shape(text)) return fail("date must use YYYY-MM-DD");
  // A minus is let through so that a negative year is reported as out of range by check_date
  // instead of as invalid.
  const auto year = parse_small_integer(text.substr(0, 4), true);
  if (!year) return fail("year is invalid");
  const auto month = parse_small_integer(text.substr(5, 2), false);
  if (!month) return fail("month is invalid");
  const auto day = parse_small_integer(text.substr(8, 2), false);
  if (!day) return fail("day is invalid");
  return check_date(*year, *month, *day);
}

// Reads a time of day, rounding finer fractions to milliseconds. The carry may reach the hour, so
// the result can have hour 24, which time_of_day_millis turns into the next day.
TextResult<ParsedTime> parse_time(std::string_view text, bool seconds_required, bool strict_hour) {
  const auto cut = cut_at<3>(text, ':', std::string_view::npos);
  const auto& parts = cut.parts;
  if (cut.count != 2 && cut.count != 3) {
    return fail(strict_hour ? "time must use HH:MM or HH:MM:SS" : "time must use H:MM, HH:MM, H:MM:SS, or HH:MM:SS");
  }
  if (cut.count == 2 && seconds_required) return fail("time must include seconds");
  const std::string_view hour = parts[0];
  if (strict_hour && (hour.size() != 2 || !all_digits(hour))) return fail("hour must use two digits");
  if (!strict_hour && (hour.empty() || hour.size() > 2 || !all_digits(hour))) return fail("hour must use one or two digits");
  const std::string_view minute = parts[1];
  if (minute.size() != 2 || !all_digits(minute)) return fail("minute must use two digits");

  ParsedTime time;
  // The length and digit checks above make sure that these dereferences have a value.
  time.hour = static_cast<std::uint32_t>(*parse_small_integer(hour, false));
  time.minute = static_cast<std::uint32_t>(*parse_small_integer(minute, false));
  if (cut.count == 3) {
    const std::size_t dot = parts[2].find('.');
    const std::string_view whole = parts[2].substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : parts[2].substr(dot + 1);
    if (whole.size() != 2 || !all_digits(whole)) return fail("second must use two digits");
    time.second = static_cast<std::uint32_t>(*parse_small_integer(whole, false));
    // Checked before rounding, since a carried 60 could not be told from a written one afterwards.
    if (time.second >= 60) return fail("time is out of range");
    if (!all_digits(fraction)) return fail("fractional seconds must use digits");
    // Kept so that parse_canonical_timestamp can refuse more than three digits after the rounding
    // here has hidden them.
    time.fraction_digits = static_cast<std::uint32_t>(fraction.size());
    // Missing digits count as 0, so .5 is 500 ms and .05 is 50 ms.
    for (std::size_t i = 0; i < 3; ++i) {
      time.millisecond = time.millisecond * 10 + (i < fraction.size() ? static_cast<std::uint32_t>(fraction[i] - '0') : 0);
    }
    // The fourth digit alone decides the rounding: .1235 gives 124 and .9995 gives 1000, which is
    // carried into the seconds below.
    if (fraction.size() > 3 && fraction[3] >= '5') ++time.millisecond;
  }
  // The hour and minute as written are judged after the carry. Without these copies "10:60" would
  // turn into 11:00 and pass, while the valid "23:59:59.9996" would fail on hour 24.
  const std::uint32_t written_hour = time.hour;
  const std::uint32_t written_minute = time.minute;
  if (time.millisecond == 1000) {
    time.millisecond = 0;
    ++time.second;
  }
  if (time.second == 60) {
    time.second = 0;
    ++time.minute;
  }
  if (time.minute == 60) {
    time.minute = 0;
    ++time.hour;
  }
  if (written_hour > 23 || written_minute > 59) return fail("time is out of range");
  return time;
}

// Accepts one strict spelling: uppercase T and Z, a two-digit hour and written seconds. With at
// most three fraction digits nothing is rounded, so an accepted time stays on its written date.
TextResult<std::int64_t> parse_canonical_timestamp(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return fail("canonical timestamp must end with uppercase Z");
  const std::string_view body = text.substr(0, text.size() - 1);
  const std::size_t separator = body.find('T');
  if (separator == std::string_view::npos) return fail("canonical timestamp must use RFC 3339 date-time form");
  auto date = parse_date(body.substr(0, separator));
  if (!date) return std::unexpected(date.error());
  auto time = parse_time(body.substr(separator + 1), true, true);
  if (!time) return std::unexpected(time.error());
  if (time->fraction_digits > 3) return fail("canonical timestamp fractional seconds may not exceed millisecond precision");
  return day_number(*date) * kMillisPerDay + time_of_day_millis(*time);
}

TextResult<CanonicalTimestamp> canonical_timestamp(std::int64_t millis) {
  const std::int64_t days = floor_div(millis, kMillisPerDay);
  const std::int64_t of_day = millis - days * kMillisPerDay;
  const Civil date = civil_from_days(days);
  // An offset or a rounded time can push a valid date over the edge: 0001-01-01 00:00+01:00 falls
  // in year 0 and is refused here.
  if (date.year < 1 || date.year > 9999) return fail("UTC timestamp is out of range");
  const auto fraction = static_cast<std::uint32_t>(of_day % 1000);
  const auto seconds = static_cast<std::uint32_t>(of_day / 1000);
  CanonicalTimestamp out;
  char* p = out.bytes.data();
  // Writes a fixed number of digits from right to left, with leading zeros, and then moves p past
  // them.
  const auto digits = [&p](std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
    p += count;
  };
  digits(static_cast<std::uint32_t>(date.year), 4);
  *p++ = '-';
  digits(date.month, 2);
  *p++ = '-';
  digits(date.day, 2);
  *p++ = 'T';
  digits(seconds / 3600, 2);
  *p++ = ':';
  digits(seconds / 60 % 60, 2);
  *p++ = ':';
  digits(seconds % 60, 2);
  // A zero fraction is left out and another one has three digits, so an instant has a single
  // spelling, 20 or 24 bytes long.
  if (fraction != 0) {
    *p++ = '.';
    digits(fraction, 3);
  }
  *p++ = 'Z';
  out.size = static_cast<std::size_t>(p - out.bytes.data());
  return out;
}

TextResult<std::string> format_canonical_timestamp(std::int64_t millis) {
  auto formatted = canonical_timestamp(millis);
  if (!formatted) return std::unexpected(std::move(formatted.error()));
  return std::string(formatted->text());
}

// The first shape that fits decides. The friendly form and the serial answer none when they do not
// fit; once the friendly form fits, its error is returned without trying the rest. A bare date
// means midnight UTC.
TextResult<std::int64_t> parse_source_timestamp(std::string_view text) {
  if (auto friendly = parse_friendly(text)) return *friendly;
  if (auto serial = parse_serial(text)) return *serial;
  if (is_date_shape(text)) {
    auto date = parse_date(text);
    if (!date) return std::unexpected(date.error());
    return day_number(*date) * kMillisPerDay;
  }
  return parse_date_and_time(text);
}

TextResult<double> parse_plain_decimal(std::string_view text) { return parse_decimal(text, true); }

// Minutes and seconds use this form, as the sign of a coordinate belongs to its degrees.
TextResult<double> parse_unsigned_decimal(std::string_view text) { return parse_decimal(text, false); }

TextResult<std::int32_t> parse_degrees(std::string_view text) {
  if (text.empty()) return fail("degrees are empty");
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (!all_digits(digits)) return fail("degrees must be an integer");
  std::int32_t value = 0;
  // from_chars reads a minus but not a plus, so the plus is skipped. Numbers beyond 32 bits fail
  // below, and the bounds on degrees are left to parse_coordinate.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  const auto parsed = std::from_chars(first, text.data() + text.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() || digits.empty()) {
    return fail("degrees are invalid");
  }
  return value;
}

TextResult<double> parse_coordinate(std::string_view text, Axis axis) {
  const Tokens all = split_white_space(text);
  if (all.count == 0) return fail("coordinate is empty");
  // The numeric tokens are all.first[begin, end): a hemisphere letter may stand first or last.
  std::size_t begin = 0;
  std::size_t end = all.count;
  std::optional<char> hemisphere;
  if (is_hemisphere_letter(all.first[0])) {
    hemisphere = ascii_lower(all.first[0][0]);
    begin = 1;
  }
  // A lone letter is both first and last token; the begin < end test keeps it from being counted
  // as two hemispheres.
  if (begin < end && is_hemisphere_letter(all.last)) {
    if (hemisphere) return fail("coordinate has more than one hemisphere");
    hemisphere = ascii_lower(all.last[0]);
    --end;
  }
  // This check must come before the span is made: with more than five tokens the range would reach
  // past those kept.
  if (begin == end || end - begin > 3) return fail("coordinate has too many numeric tokens");
  const std::span<const std::string_view> tokens(all.first.data() + begin, end - begin);
  double value = 0;
  if (tokens.size() == 1) {
    auto plain = parse_plain_decimal(tokens[0]);
    if (!plain) return std::unexpected(plain.error());
    value = *plain;
  } else {
    auto parsed = parse_sexagesimal(tokens);
    if (!parsed) return std::unexpected(parsed.error());
    // The sign is read from the text because the parsed degrees may be zero.
    value = tokens[0].starts_with('-') ? -*parsed : *parsed;
  }
  if (hemisphere) {
    // Stays 0 when the letter belongs to the other axis, such as E on a latitude, and is refused
    // below.
    double sign = 0;
    if (axis == Axis::latitude && (*hemisphere == 'n' || *hemisphere == 's')) sign = *hemisphere == 'n' ? 1 : -1;
    if (axis == Axis::longitude && (*hemisphere == 'e' || *hemisphere == 'w')) sign = *hemisphere == 'e' ? 1 : -1;
    if (sign == 0) return fail("hemisphere does not match coordinate axis");
    const bool explicit_sign = tokens[0].starts_with('+') || tokens[0].starts_with('-');
    // A written sign must agree with the letter: "-12.5 S" is -12.5 and "-12.5 N" is refused.
    // Unsigned numbers take their sign from the letter, so "12.5 S" is also -12.5.
    if (explicit_sign && value != 0.0 && (value < 0) != (sign < 0)) return fail("coordinate sign conflicts with hemisphere");
    value = std::fabs(value) * sign;
  }
  const double limit = axis == Axis::latitude ? 90.0 : 180.0;
  if (!(value >= -limit && value <= limit)) return fail("geographic coordinate is out of range");
  return value;
}

TextResult<double> parse_depth(std::string_view text) {
  std::string_view rest = fcsv::trim_white_space(text);
  // At most one ending is removed, in any letter case, so "12 below depth" keeps "below" and is
  // refused as a number.
  for (std::string_view ending : {" m depth", " depth", " m below", " below"}) {
    if (ends_with_ignoring_case(rest, ending)) {
      // "12  m  depth" is 12 as much as "12 m depth" is.
      rest = fcsv::trim_white_space(rest.substr(0, rest.size() - ending.size()));
      break;
    }
  }
  // Takes off the unit when it still stands last, as in "12m", or in "12  m  depth" once its
  // ending is gone.
  if (!rest.empty() && (rest.back() == 'm' || rest.back() == 'M')) rest = fcsv::trim_white_space(rest.substr(0, rest.size() - 1));
  auto value = parse_plain_decimal(rest);
  if (!value) return value;
  if (*value < 0.0) return fail("depth magnitude must be non-negative");
  return value;
}

TextResult<double> parse_height(std::string_view text) {
  // The lowered copy serves the word search alone; the number is read from the original text.
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  for (std::string_view word : {"depth", "height", "above", "below"}) {
    if (lowered.find(word) != std::string::npos) return fail("directional words are not accepted for attachment height");
  }
  std::string_view rest = fcsv::trim_white_space(text);
  if (!rest.empty() && (rest.back() == 'm' || rest.back() == 'M')) rest = fcsv::trim_white_space(rest.substr(0, rest.size() - 1));
  // Unlike a depth, a height may be negative: "-2 m" gives -2.
  return parse_plain_decimal(rest);
}

}  // namespace corv::expanded_metadata
