// Reading the texts of receiver-log cells.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corv::fcsv {

// `text` without leading and trailing Unicode white space (U+0009…U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000…U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). `text` must be UTF-8.
std::string_view trim_white_space(std::string_view text);

// A count: an optional "+" and one or more ASCII digits whose value fits 64 bits; absent otherwise.
std::optional<std::uint64_t> parse_count(std::string_view text);

// A UTC device time "YYYY-MM-DD HH:MM:SS" (or with "T" as separator), optionally followed by "." and
// one or more digits, as microseconds since the Unix epoch. Fraction digits past the sixth are
// ignored, not rounded. Absent for anything else: other lengths of the fields, a date that is not in
// the Gregorian calendar, hour > 23, minute or second > 59, a lone ".", a zone suffix, any
// surrounding character.
std::optional<std::int64_t> parse_device_time_micros(std::string_view text);

}  // namespace corv::fcsv
