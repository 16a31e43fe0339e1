// The text forms as data: each text with the value it gives or the exact refusal.

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "core/expanded_metadata/text_forms.h"

namespace corv::expanded_metadata {
namespace {

// What a timestamp text gives: a canonical text, or an error message.
struct TimeCase {
  // Also streamed into the expectations, to name the failing row.
  std::string_view text;
  std::string_view expected;  // canonical text, or the message
  // Read by the canonical test, which checks that the refusal comes from the parser and not from
  // the formatting that follows.
  bool refused = false;
};

// Turns the parsed UTC milliseconds back into text, or passes on the error of whichever step
// failed. A row therefore needs one string only, and texts that mean the same instant can be
// compared by their common form.
std::string canonical_of(const TextResult<std::int64_t>& millis) {
  if (!millis) return millis.error();
  auto text = format_canonical_timestamp(*millis);
  return text ? *text : text.error();
}

TEST(CanonicalTimestamp, ReadsOnlyTheStrictFormAndWritesOneTextPerInstant) {
  // A fraction is padded on the right to three digits, so .5 becomes .500, while .000 and a bare
  // point disappear. The final Z is checked before the separator: `2024-03-10 14:30` lacks both
  // the T and the Z, and the message is about the Z. Second 60 is refused.
  const TimeCase cases[] = {
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"2023-02-29T23:59:59Z", "day is out of range", true},
      {"2024-03-10T14:30:00.5Z", "2024-03-10T14:30:00.500Z"},
      {"2024-03-10T14:30:00.000Z", "2024-03-10T14:30:00Z"},
      {"2024-03-10T14:30:00.123Z", "2024-03-10T14:30:00.123Z"},
      {"2024-03-10T14:30:00.Z", "2024-03-10T14:30:00Z"},
      {"2024-03-10T14:30:00.1234Z", "canonical timestamp fractional seconds may not exceed millisecond precision", true},
      {"2024-03-10T14:30:00z", "canonical timestamp must end with uppercase Z", true},
      {"2024-03-10 14:30:00Z", "canonical timestamp must use RFC 3339 date-time form", true},
      {"2024-03-10 14:30", "canonical timestamp must end with uppercase Z", true},
      {"", "canonical timestamp must end with uppercase Z", true},
      {"2024-03-10T4:30:00Z", "hour must use two digits", true},
      {"2024-03-10T14:30Z", "time must include seconds", true},
      {"2024-03-10T14:30:00:00Z", "time must use HH:MM or HH:MM:SS", true},
      {"2024-03-10T24:00:00Z", "time is out of range", true},
      {"2024-03-10T23:60:00Z", "time is out of range", true},
      {"2024-03-10T23:59:60Z", "time is out of range", true},
      {"2024-03-10T23:5:00Z", "minute must use two digits", true},
      {"2024-03-10T23:59:5Z", "second must use two digits", true},
      {"2024-03-10T23:59:59.5aZ", "fractional seconds must use digits", true},
      {"2024-3-10T14:30:00Z", "date must use YYYY-MM-DD", true},
      {"20x4-03-10T14:30:00Z", "year is invalid", true},
      {"2024-0x-10T14:30:00Z", "month is invalid", true},
      {"2024-03-1xT14:30:00Z", "day is invalid", true},
      {"0000-03-10T14:30:00Z", "year is out of range", true},
      {"2024-13-10T14:30:00Z", "month is out of range", true},
      {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999Z"},
      {"0001-01-01T00:00:00.001Z", "0001-01-01T00:00:00.001Z"},
      {"2000-02-29T09:08:07.010Z", "2000-02-29T09:08:07.010Z"},
      {"2024-03-10T14:30:00:00:00Z", "time must use HH:MM or HH:MM:SS", true},
  };
  for (const TimeCase& c : cases) {
    const auto millis = parse_canonical_timestamp(c.text);
    EXPECT_EQ(millis.has_value(), !c.refused) << c.text;
    EXPECT_EQ(canonical_of(millis), c.expected) << c.text;
  }
  // One and a half seconds after the epoch is 1500 milliseconds; one second before it is -1000, so
  // earlier instants simply count down below zero.
  EXPECT_EQ(parse_canonical_timestamp("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(parse_canonical_timestamp("1969-12-31T23:59:59Z"), -1000);
  // One millisecond before 0001-01-01T00:00:00Z. The next line takes the first millisecond after
  // 9999-12-31T23:59:59.999Z, so together they pin both ends of the range that can be written.
  EXPECT_EQ(format_canonical_timestamp(-62135596800001).error(), "UTC timestamp is out of range");
  EXPECT_EQ(format_canonical_timestamp(253402300800000).error(), "UTC timestamp is out of range");
}

// The parser tries one form after another, and a text that fits none gets the message of the
// general date-time form. That is why `yesterday` is refused for its separator.
TEST(SourceTimestamp, AcceptsTheLenientFormsInOrder) {
  // An offset is subtracted to reach UTC: 14:30-05:00 is 19:30. Fractions are rounded to
  // milliseconds, so 59.9996 carries through minute, hour and day into the next year, while
  // 59.9994 stays at .999. Bare numbers count days, with 45292.5 at noon, but 20000 and 80000 are
  // not taken as such. The month-name form needs both its comma and its seconds.
  const TimeCase cases[] = {
      {"2024-03-10 14:30", "2024-03-10T14:30:00Z"},
      {"2024-03-10T14:30:00Z", "2024-03-10T14:30:00Z"},
      {"2024-03-10T4:30", "2024-03-10T04:30:00Z"},
      {"2024-03-10 14:30-05:00", "2024-03-10T19:30:00Z"},
      {"2024-03-10 14:30:15+01:30", "2024-03-10T13:00:15Z"},
      {"2024-03-10 14:30+24:00", "timezone offset is out of range", true},
      {"2024-03-10 14:30+05:60", "timezone offset is out of range", true},
      {"2024-03-10 14:30+x5:00", "timezone hour must use two digits", true},
      {"2024-03-10 14:30+05:x0", "timezone minute must use two digits", true},
      {"2024-12-31 23:59:59.9996", "2025-01-01T00:00:00Z"},
      {"2024-12-31 23:59:59.9994", "2024-12-31T23:59:59.999Z"},
      {"45292", "2024-01-01T00:00:00Z"},
      {"45292.5", "2024-01-01T12:00:00Z"},
      {"20000", "expected date-time separator", true},
      {"80000", "expected date-time separator", true},
      {"jan 5, 2024 9:05:00", "2024-01-05T09:05:00Z"},
      {"DEC 31, 2023 23:59:59.5", "2023-12-31T23:59:59.500Z"},
      {"jan 5, 2024 9:05", "time must include seconds", true},
      {"feb 30, 2024 9:05:00", "day is out of range", true},
      {"jan 5 2024 9:05:00", "date must use YYYY-MM-DD", true},
      {"2024-03-10", "2024-03-10T00:00:00Z"},
      {"2024-02-30", "day is out of range", true},
      {"2024-03-10T", "time must use H:MM, HH:MM, H:MM:SS, or HH:MM:SS", true},
      {"2024-03-10 123:00", "hour must use one or two digits", true},
      {"yesterday", "expected date-time separator", true},
      {"0001-01-01T00:00:00+00:01", "UTC timestamp is out of range", true},
      {"jan 5, 2024 9:05:00 extra", "date must use YYYY-MM-DD", true},
      {"jan  5, 2024 9:05:00", "date must use YYYY-MM-DD", true},
      {"2024-03-10 1:2:3:4", "time must use H:MM, HH:MM, H:MM:SS, or HH:MM:SS", true},
  };
  for (const TimeCase& c : cases) {
    const auto millis = parse_source_timestamp(c.text);
    EXPECT_EQ(canonical_of(millis), c.expected) << c.text;
  }
}

TEST(DateAndTime, ReadPartsWithTheirOwnMessages) {
  // 2000 is a leap year and 1900 is not, by the century rule.
  EXPECT_EQ(parse_date("2000-02-29"), (ParsedDate{2000, 2, 29}));
  EXPECT_EQ(parse_date("1900-02-29").error(), "day is out of range");
  // A part may start with a plus sign, which takes up one of its places: `+999` fills the four of
  // the year and `+1` the two of the month. A minus sign is refused.
  EXPECT_EQ(parse_date("+999-01-01"), (ParsedDate{999, 1, 1}));
  EXPECT_EQ(parse_date("2024-+1-01"), (ParsedDate{2024, 1, 1}));
  EXPECT_EQ(parse_date("2024-01--1").error(), "day is invalid");
  EXPECT_EQ(parse_time("9:05", false, false), (ParsedTime{9, 5, 0, 0, 0}));
  // The fraction .9996 rounds to 1000 milliseconds and carries up to hour 24. That hour is left as
  // it is here; moving on to the next day happens when date and time are joined, as the source
  // timestamps show. The last field is the number of fraction digits read, 4 in this case.
  EXPECT_EQ(parse_time("23:59:59.9996", true, true), (ParsedTime{24, 0, 0, 0, 4}));
  // 12.5 milliseconds round up to 13.
  EXPECT_EQ(parse_time("10:00:00.0125", true, true), (ParsedTime{10, 0, 0, 13, 4}));
  EXPECT_EQ(parse_time("10", true, false).error(), "time must use H:MM, HH:MM, H:MM:SS, or HH:MM:SS");
}

// What a number text gives: a value, or an error message.
struct NumberCase {
  // Only a view. The long digit strings in the tables are temporaries that live until the
  // check_numbers call ends, so the cases must not be kept beyond it.
  std::string_view text;
  // The type held decides what is checked: a double expects success, a text expects a refusal with
  // exactly that message.
  std::variant<double, std::string_view> expected;
};

// Accepts any callable whose result has a number or an error text, so functions and lambdas share
// one loop. A failed ASSERT leaves only this helper: the rest of that table is skipped, but the
// caller goes on with the next one.
template <class Parse>
void check_numbers(std::string_view what, Parse parse, std::initializer_list<NumberCase> cases) {
  for (const NumberCase& c : cases) {
    const auto got = parse(c.text);
    if (const double* value = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << what << " " << c.text << ": " << got.error();
      // The tolerance absorbs the rounding of sums such as degrees plus minutes over 60. It also
      // means that 0.0 and -0.0 count as equal here.
      EXPECT_NEAR(*got, *value, 1e-12) << what << " " << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << what << " " << c.text << " gave " << *got;
      EXPECT_EQ(got.error(), std::get<std::string_view>(c.expected)) << what << " " << c.text;
    }
  }
}

TEST(Numbers, PlainDecimalsDegreesCoordinatesDepthsAndHeights) {
  // Digits are needed on both sides of the point. 400 nines overflow a double and are refused as
  // not finite, whereas a fraction too small for a double quietly becomes 0.
  check_numbers("plain", parse_plain_decimal,
                {{"45", 45.0}, {"-0.5", -0.5}, {"+12.25", 12.25}, {"1e3", "number must use plain decimal notation"},
                 {".5", "number must use plain decimal notation"}, {"5.", "number must use plain decimal notation"},
                 {"1,000", "number must use plain decimal notation"}, {" 5", "number must use plain decimal notation"},
                 {std::string(400, '9'), "number must be finite"}, {"0." + std::string(400, '0') + "1", 0.0}});
  check_numbers("unsigned", parse_unsigned_decimal,
                {{"7.5", 7.5}, {"-1", "number must use unsigned plain decimal notation"}});
  // Repacks the result of parse_degrees as a double, so that the common helper can check it;
  // errors pass through unchanged.
  check_numbers("degrees", [](std::string_view t) -> TextResult<double> {
                  auto degrees = parse_degrees(t);
                  if (!degrees) return std::unexpected(degrees.error());
                  return *degrees;
                },
                {{"-45", -45.0}, {"+7", 7.0}, {"", "degrees are empty"}, {"4.5", "degrees must be an integer"},
                 {"99999999999", "degrees are invalid"}});
  // Fixes the axis, because the helper calls its parser with the text alone.
  const auto latitude = [](std::string_view t) { return parse_coordinate(t, Axis::latitude); };
  const auto longitude = [](std::string_view t) { return parse_coordinate(t, Axis::longitude); };
  // Minutes count sixtieths and seconds 3600ths: 45 30 36 is 45 + 0.5 + 0.01 = 45.51. The sign is
  // kept apart from the degrees, or -0 30 would lose it and give 0.5. A minus together with S is
  // negated once only; a plus with S is a conflict. Hemisphere letters are counted before numbers,
  // so N 1 2 3 4 S is refused for its second letter.
  check_numbers("latitude", latitude,
                {{"45 30 N", 45.5}, {"-45 30", -45.5}, {"45 S", -45.0}, {"s 45", -45.0}, {"-45 S", -45.0},
                 {"45 30 36", 45.51}, {"-0 30", -0.5}, {" 12.5 ", 12.5}, {"90", 90.0},
                 {"+45 S", "coordinate sign conflicts with hemisphere"},
                 {"N 45 N", "coordinate has more than one hemisphere"},
                 {"91", "geographic coordinate is out of range"}, {"45 60", "minutes are out of range"},
                 {"45 30 60", "minutes or seconds are out of range"}, {"45 60 0", "minutes or seconds are out of range"},
                 {"45 3.5 1", "integer must use digits"}, {"45 99999999999 1", "integer is invalid"},
                 {"45 E", "hemisphere does not match coordinate axis"}, {"", "coordinate is empty"},
                 {"N", "coordinate has too many numeric tokens"}, {"1 2 3 4", "coordinate has too many numeric tokens"},
                 {"45.5 30", "degrees must be an integer"}, {"45\u00a030\u2003N", 45.5}, {"N\t45 30 36", 45.51},
                 {"N 1 2 3 4 S", "coordinate has more than one hemisphere"},
                 {"N 1 2 3 4", "coordinate has too many numeric tokens"},
                 {"1 2 3 4 5 6 7", "coordinate has too many numeric tokens"}, {"N S", "coordinate has more than one hemisphere"}});
  // W makes the value negative. The limit of 180 is itself allowed, and N does not fit this axis.
  check_numbers("longitude", longitude,
                {{"120 15 W", -120.25}, {"180", 180.0}, {"-180.5", "geographic coordinate is out of range"},
                 {"45 N", "hemisphere does not match coordinate axis"}});
  // The unit and the words depth and below are dropped in either case, with or without a space
  // before the m. -0 is accepted because it is not less than zero, while -3 is refused.
  check_numbers("depth", parse_depth,
                {{"12 m depth", 12.0}, {"12 below", 12.0}, {"12m", 12.0}, {"12 M Depth", 12.0}, {"12 m", 12.0},
                 {" 2 m ", 2.0}, {"-0", -0.0}, {"-3", "depth magnitude must be non-negative"},
                 {"12 ft", "number must use plain decimal notation"}, {"", "number must use plain decimal notation"}});
  // Unlike a depth, a height may be negative. Directional words are refused with their own message
  // instead of being dropped, so `2 m above` gives no value although its number is readable.
  check_numbers("height", parse_height,
                {{"1.5m", 1.5}, {"2 m", 2.0}, {"-0.5", -0.5},
                 {"2 m above", "directional words are not accepted for attachment height"},
                 {"Height 2", "directional words are not accepted for attachment height"},
                 {"2 cm", "number must use plain decimal notation"}});
}

}  // namespace
}  // namespace corv::expanded_metadata
