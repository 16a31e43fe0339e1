#pragma once

// The text forms of the deployment metadata: the strict canonical UTC timestamp and the lenient forms
// accepted in submitted texts for times, coordinates, depths and heights. Pure functions: a text in,
// a value or the refusal's message out (messages carry no field names; callers add the context).
//
// Canonical UTC timestamp: "YYYY-MM-DDTHH:MM:SSZ", or "YYYY-MM-DDTHH:MM:SS.mmmZ" with exactly three
// fraction digits when the milliseconds are not zero; years 1 to 9999. Its numeric form is
// milliseconds since 1970-01-01T00:00:00Z, proleptic Gregorian, without leap seconds.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corv::expanded_metadata {

struct ParsedDate {
  std::int32_t year = 0;
  std::uint32_t month = 0;
  std::uint32_t day = 0;
  bool operator==(const ParsedDate&) const = default;
};

// Hour, minute and second may have been carried past their range by rounding (hour 24 is carried
// into the next day by the callers' arithmetic).
struct ParsedTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t millisecond = 0;
  std::uint32_t fraction_digits = 0;  // as written
  bool operator==(const ParsedTime&) const = default;
};

enum class Axis { latitude, longitude };

template <class T>
using TextResult = std::expected<T, std::string>;

// A canonical timestamp text held in place (at most "YYYY-MM-DDTHH:MM:SS.mmmZ").
struct CanonicalTimestamp {
  std::array<char, 24> bytes{};
  std::size_t size = 0;
  std::string_view text() const { return {bytes.data(), size}; }
};

TextResult<std::int64_t> parse_canonical_timestamp(std::string_view text);
// Refuses years outside 1 to 9999: "UTC timestamp is out of range".
TextResult<std::string> format_canonical_timestamp(std::int64_t millis);
// The same text and refusal, written without allocating.
TextResult<CanonicalTimestamp> canonical_timestamp(std::int64_t millis);
// The lenient submitted forms, tried in order: "Mon D, YYYY H:MM:SS", a spreadsheet day serial
// (20000 < value < 80000, 1900 date system), "YYYY-MM-DD", and a date with a time after "T" or a
// space, in UTC ("Z"), with a "+HH:MM"/"-HH:MM" offset, or bare.
TextResult<std::int64_t> parse_source_timestamp(std::string_view text);

TextResult<ParsedDate> parse_date(std::string_view text);
TextResult<ParsedTime> parse_time(std::string_view text, bool seconds_required, bool strict_hour);
TextResult<double> parse_plain_decimal(std::string_view text);
TextResult<double> parse_unsigned_decimal(std::string_view text);
TextResult<std::int32_t> parse_degrees(std::string_view text);
TextResult<double> parse_coordinate(std::string_view text, Axis axis);
TextResult<double> parse_depth(std::string_view text);
TextResult<double> parse_height(std::string_view text);

// Days since 1970-01-01 of a Gregorian date (any year).
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day);
// Length of a month, February by the Gregorian leap rule.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month);

}  // namespace corv::expanded_metadata
